/*
 * make_sample - writes the bundled example file, sample.doc, through the library's writer.
 *
 *   make_sample OUT
 *
 * The file looks like a small word-processing document: a WordDocument stream and its 1Table at
 * the root, a summary information property set, and one embedded object in ObjectPool\_1 whose
 * \x03META stream holds a picture (a placeable metafile of one filled rectangle) and whose
 * \x03PIC stream holds the picture's descriptor. Every byte is made here, so the same program
 * always writes the same file. Exit status 0 on success, 1 when the file cannot be written, 2 for
 * bad usage.
 */
#include <stdio.h>
#include <string.h>

#include "lmolefio.h"
#include "lmolefio_host.h"

/* Little-endian byte builder over a fixed buffer. */
typedef struct Bytes {
  unsigned char data[8192];
  size_t size;
} Bytes;

static void put8(Bytes *b, unsigned v) {
  b->data[b->size++] = (unsigned char)v;
}
static void put16(Bytes *b, unsigned v) {
  put8(b, v & 0xFF);
  put8(b, (v >> 8) & 0xFF);
}
static void put32(Bytes *b, unsigned long v) {
  put16(b, (unsigned)(v & 0xFFFF));
  put16(b, (unsigned)((v >> 16) & 0xFFFF));
}
static void putText(Bytes *b, const char *text, size_t length) {
  memcpy(b->data + b->size, text, length);
  b->size += length;
}
static void padTo(Bytes *b, size_t size, unsigned fill) {
  while (b->size < size) {
    put8(b, fill);
  }
}

/* A placeable metafile (96 units to the inch, one inch by two thirds): a window, a solid brush,
 * one rectangle. */
static void metafile(Bytes *b) {
  const size_t start = b->size;
  unsigned checksum = 0;
  size_t i;
  put32(b, 0x9AC6CDD7ul); /* placeable key */
  put16(b, 0);            /* handle */
  put16(b, 0);            /* bounding box: left, top, right, bottom */
  put16(b, 0);
  put16(b, 96);
  put16(b, 64);
  put16(b, 96); /* units per inch */
  put32(b, 0);  /* reserved */
  for (i = 0; i < 10; ++i) {
    checksum ^= (unsigned)(b->data[start + 2 * i] | (b->data[start + 2 * i + 1] << 8));
  }
  put16(b, checksum);

  put16(b, 1);      /* in memory */
  put16(b, 9);      /* header words */
  put16(b, 0x0300); /* version */
  put32(b, 40);     /* file size in words */
  put16(b, 1);      /* objects */
  put32(b, 7);      /* largest record in words */
  put16(b, 0);      /* unused */
  put32(b, 5);      /* SETWINDOWORG y, x */
  put16(b, 0x020B);
  put16(b, 0);
  put16(b, 0);
  put32(b, 5); /* SETWINDOWEXT y, x */
  put16(b, 0x020C);
  put16(b, 64);
  put16(b, 96);
  put32(b, 7); /* CREATEBRUSHINDIRECT solid, colour, hatch */
  put16(b, 0x02FC);
  put16(b, 0);
  put32(b, 0x00C07020ul);
  put16(b, 0);
  put32(b, 4); /* SELECTOBJECT 0 */
  put16(b, 0x012D);
  put16(b, 0);
  put32(b, 7); /* RECTANGLE bottom, right, top, left */
  put16(b, 0x041B);
  put16(b, 56);
  put16(b, 88);
  put16(b, 8);
  put16(b, 8);
  put32(b, 3); /* end of file */
  put16(b, 0x0000);
}

/* \x03META: an 8-byte header (its own length, mapping mode, extent in hundredths of a
 * millimetre) and then the picture. */
static void metaStream(Bytes *b) {
  put16(b, 8);
  put16(b, 8); /* anisotropic */
  put16(b, 2540);
  put16(b, 1693);
  metafile(b);
}

/* \x03PIC: a 76-byte picture descriptor and a little more. */
static void picStream(Bytes *b) {
  put32(b, 96);   /* descriptor and data */
  put16(b, 0x44); /* header bytes */
  put16(b, 8);    /* mapping mode */
  put16(b, 2540);
  put16(b, 1693);
  put16(b, 0); /* metafile handle */
  padTo(b, 28, 0);
  put16(b, 1440); /* goal size in twips */
  put16(b, 960);
  put16(b, 1000); /* scale, in tenths of a percent */
  put16(b, 1000);
  padTo(b, 76, 0);
  padTo(b, 96, 0xA5);
}

/* \x05SummaryInformation: a property set with a code page, a title and an author. */
static void summaryStream(Bytes *b) {
  static const unsigned char fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                          0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  static const char title[] = "A sample document";
  static const char author[] = "lmolefio";
  put16(b, 0xFFFE);
  put16(b, 0);
  put32(b, 0x00020006ul);
  padTo(b, 24, 0); /* class id */
  put32(b, 1);
  putText(b, (const char *)fmtid, sizeof fmtid);
  put32(b, 48);
  /* Section: size, count, then (identifier, offset) pairs. */
  put32(b, 88);
  put32(b, 3);
  put32(b, 1); /* code page */
  put32(b, 32);
  put32(b, 2); /* title */
  put32(b, 40);
  put32(b, 4); /* author */
  put32(b, 68);
  put32(b, 2); /* VT_I2 */
  put16(b, 1252);
  put16(b, 0);
  put32(b, 0x1E); /* VT_LPSTR */
  put32(b, sizeof title);
  putText(b, title, sizeof title);
  padTo(b, 48 + 68, 0);
  put32(b, 0x1E);
  put32(b, sizeof author);
  putText(b, author, sizeof author);
  padTo(b, 48 + 88, 0);
}

/* WordDocument: a file information block that starts like the real one, then text; longer than
 * the mini stream cutoff, so it lives in ordinary sectors. */
static void wordStream(Bytes *b) {
  static const char text[] = "This is the sample document of lmolefio. It holds one embedded "
                             "picture, a filled rectangle, in ObjectPool\\_1.\r";
  put16(b, 0xA5EC); /* identification */
  put16(b, 0x00C1); /* version */
  padTo(b, 512, 0);
  while (b->size + sizeof text - 1 <= 5000) {
    putText(b, text, sizeof text - 1);
  }
  padTo(b, 5000, ' ');
}

static void tableStream(Bytes *b) {
  size_t i;
  for (i = 0; i < 64; ++i) {
    put8(b, (unsigned)(i * 37 + 11));
  }
}

static void oleStream(Bytes *b) {
  put32(b, 0x02000001ul); /* version */
  put32(b, 0);            /* flags: embedded */
  padTo(b, 20, 0);
}

static void objInfoStream(Bytes *b) {
  put16(b, 0x0000);
  put16(b, 0x0003);
  put16(b, 0x0004);
}

typedef struct Entry {
  const char *path;
  int32_t type;
  void (*fill)(Bytes *b);
} Entry;

static const Entry kEntries[] = {
    {"WordDocument", OLE_TYPE_STREAM, wordStream},
    {"1Table", OLE_TYPE_STREAM, tableStream},
    {"\005SummaryInformation", OLE_TYPE_STREAM, summaryStream},
    {"ObjectPool", OLE_TYPE_STORAGE, NULL},
    {"ObjectPool\\_1", OLE_TYPE_STORAGE, NULL},
    {"ObjectPool\\_1\\\003META", OLE_TYPE_STREAM, metaStream},
    {"ObjectPool\\_1\\\003PIC", OLE_TYPE_STREAM, picStream},
    {"ObjectPool\\_1\\\001Ole", OLE_TYPE_STREAM, oleStream},
    {"ObjectPool\\_1\\\003ObjInfo", OLE_TYPE_STREAM, objInfoStream},
};

int main(int argc, char **argv) {
  OLEInterface ole;
  OLEHostContext *host;
  OLEIoObject *out;
  OLEDocument *writer;
  static Bytes bytes;
  size_t i;
  int ok = 1;

  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT\n", argc > 0 ? argv[0] : "make_sample");
    return 2;
  }
  GetOLEInterface(&ole);
  host = oleHostContextNew();
  out = oleHostFileIoNew(argv[1], OLE_HOST_WRITE, 0);
  writer = host != NULL && out != NULL ? ole.pOLEopenWriter(out, host, OLE_WRITER_CREATE) : NULL;
  if (writer == NULL) {
    fprintf(stderr, "make_sample: %s: cannot create\n", argv[1]);
    oleHostFileIoDelete(out);
    oleHostContextDelete(host);
    return 1;
  }
  for (i = 0; ok && i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    const Entry *e = &kEntries[i];
    ok = ole.iOLEopenEntry(writer, e->path, e->type, OLE_ENTRY_CREATE) == 0;
    if (ok && e->fill != NULL) {
      bytes.size = 0;
      e->fill(&bytes);
      ok = ole.iOLEwrite(writer, bytes.data, (int32_t)bytes.size) == 0;
    }
  }
  /* Closing lays the file out and writes it; 0 when that failed. */
  if (ole.iOLEclose(writer) != 1) {
    ok = 0;
  }
  oleHostFileIoDelete(out);
  oleHostContextDelete(host);
  if (!ok) {
    fprintf(stderr, "make_sample: %s: cannot write\n", argv[1]);
    return 1;
  }
  return 0;
}
