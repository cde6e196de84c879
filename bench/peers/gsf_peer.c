/*
 * The benchmark workloads through libgsf's compound file reader and writer, timed inside the
 * process; prints one JSON line in lmolefio_bench's format.
 *
 *   gsf_peer [--check] r1|r2|r3 FILE | r4 FILE OUT | w1 OUT [BYTES] | w2 OUT [N] [STORAGES] |
 *            w3 OUT [N] | w5 OUT [BYTES] [N]
 *
 * w5: a version 4 file (4096-byte sectors) of one stream of BYTES (default 4 GiB), then N (8)
 * streams of 100..3000 bytes, all from the same 64 KiB run, as lmolefio_bench's w5.
 */
#include <gsf/gsf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Runs one named workload against a compound file and measures the wall time from opening or
   creating it to releasing it. The read branches recurse through storages, while the write
   branches build their input before starting the clock, so pattern generation is not measured. All
   branches leave their totals in the shared counters, which the single printf at the end of main
   reports. Checksums, when requested, are computed inside the timed span and so add to the
   reported seconds. Library errors go through a helper that exits, so no result line is printed
   for a failed run. */
static int check;
static uint32_t crcTable[256];
static uint64_t bytes, items;
static uint32_t sum;

/* Builds the byte table for the reflected CRC-32 polynomial. It must run before the first
   crcUpdate, which would otherwise look up zeros. */
static void initCrc(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crcTable[i] = c;
  }
}

/* Inverts on entry and on exit, so a result can be passed back in to continue over the next piece.
   A new stream starts from 0. */
static uint32_t crcUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char *what, GError *err) {
  fprintf(stderr, "gsf_peer: %s: %s\n", what, err != NULL ? err->message : "failed");
  exit(1);
}

/* The j * 131 term repeats every 256 bytes; j >> 9 shifts the values by one for each 512-byte
   block, so blocks differ. With index 0, byte 0 is 0 and byte 512 is 1. */
static void fillPattern(unsigned char *p, size_t n, uint32_t index) {
  for (size_t j = 0; j < n; ++j)
    p[j] = (unsigned char)(j * 131u + index * 7u + (j >> 9));
}

/* Gives a repeatable size from 100 to 3000. The product wraps at 32 bits before the shift: i = 0
   gives 100, and i = 1 gives 10368889 % 2901 = 715, hence 815. */
static uint32_t smallSize(uint32_t i) {
  return 100 + (i * 2654435761u >> 8) % 2901;
}

/* Reads (or, listing, only counts) every stream below a storage. */
static void walk(GsfInfile *storage, int list) {
  int n = gsf_infile_num_children(storage);
  for (int k = 0; k < n; ++k) {
    GsfInput *child = gsf_infile_child_by_index(storage, k);
    if (child == NULL)
      fail("child", NULL);
    /* A negative child count marks a stream, even when the object is an infile by type. A storage
       with no children gives 0 and still counts as a storage. */
    int below = GSF_IS_INFILE(child) ? gsf_infile_num_children(GSF_INFILE(child)) : -1;
    if (below >= 0) {
      /* Storages count as items only when listing; a reading walk counts streams alone. */
      if (list)
        ++items;
      walk(GSF_INFILE(child), list);
    } else if (list) {
      ++items;
      bytes += (uint64_t)gsf_input_size(child);
    } else {
      uint32_t crc = 0;
      gsf_off_t left = gsf_input_size(child);
      while (left > 0) {
        /* gsf_input_read gives NULL when it cannot supply the full amount, so the last request is
           cut to what is left. */
        size_t piece = left < 65536 ? (size_t)left : 65536;
        const guint8 *data = gsf_input_read(child, piece, NULL);
        if (data == NULL)
          fail("read", NULL);
        /* The data belongs to the input and lasts only until its next read, so it is summed at
           once. */
        if (check)
          crc = crcUpdate(crc, data, piece);
        left -= (gsf_off_t)piece;
        bytes += piece;
      }
      /* Adding the stream CRCs modulo 2^32 makes the result independent of the order in which
         children are visited. */
      sum += crc;
      ++items;
    }
    g_object_unref(child);
  }
}

/* The caller receives two references, the returned file and *input, and must drop both. */
static GsfInfile *openFile(const char *path, GsfInput **input) {
  GError *err = NULL;
  *input = gsf_input_stdio_new(path, &err);
  if (*input == NULL)
    fail(path, err);
  GsfInfile *ole = gsf_infile_msole_new(*input, &err);
  if (ole == NULL)
    fail(path, err);
  return ole;
}

static GsfOutfile *createFile(const char *path, GsfOutput **output) {
  GError *err = NULL;
  *output = gsf_output_stdio_new(path, &err);
  if (*output == NULL)
    fail(path, err);
  return gsf_outfile_msole_new(*output);
}

/* Closes before dropping the reference, so that a failure while finishing the output ends the run
   instead of going unnoticed. */
static void closeOut(GsfOutput *o) {
  if (!gsf_output_close(o))
    fail("close", NULL);
  g_object_unref(o);
}

int main(int argc, char **argv) {
  int a = 1;
  if (a < argc && strcmp(argv[a], "--check") == 0) {
    check = 1;
    ++a;
  }
  if (argc - a < 2) {
    fprintf(stderr, "usage: gsf_peer [--check] WORKLOAD FILE ...\n");
    return 2;
  }
  const char *workload = argv[a], *path = argv[a + 1];
  /* Positions are counted from a, so a leading --check does not shift the optional arguments. */
  const char *extra1 = argc - a > 2 ? argv[a + 2] : NULL;
  const char *extra2 = argc - a > 3 ? argv[a + 3] : NULL;
  gsf_init();
  initCrc();
  double t0 = 0, t1 = 0;
  if (!strcmp(workload, "r1") || !strcmp(workload, "r2") || !strcmp(workload, "r3")) {
    t0 = now();
    GsfInput *input;
    GsfInfile *ole = openFile(path, &input);
    walk(ole, !strcmp(workload, "r3"));
    g_object_unref(ole);
    g_object_unref(input);
    t1 = now();
  } else if (!strcmp(workload, "r4") && extra1 != NULL) {
    t0 = now();
    GsfInput *input;
    GsfInfile *ole = openFile(path, &input);
    GsfInput *obj = gsf_infile_child_by_name(ole, "_1");
    /* A missing "_1" leaves meta NULL as well, so one test covers both lookups. */
    GsfInput *meta = obj != NULL ? gsf_infile_child_by_name(GSF_INFILE(obj), "\003META") : NULL;
    if (meta == NULL)
      fail("no META stream", NULL);
    const guint8 *h = gsf_input_read(meta, 2, NULL);
    /* gsf_input_seek reports failure as TRUE. */
    if (h == NULL || gsf_input_seek(meta, h[0] + 256 * h[1], G_SEEK_SET))
      fail("META header", NULL);
    FILE *f = fopen(extra1, "wb");
    if (f == NULL)
      fail(extra1, NULL);
    uint32_t crc = 0;
    /* The first two bytes are a little-endian offset from the start of the stream: 16 and 1 give
       272. After the seek, only the bytes from there to the end remain to be copied. */
    for (gsf_off_t left = gsf_input_remaining(meta); left > 0;) {
      size_t piece = left < 10240 ? (size_t)left : 10240;
      const guint8 *data = gsf_input_read(meta, piece, NULL);
      if (data == NULL || fwrite(data, 1, piece, f) != piece)
        fail("copy", NULL);
      if (check)
        crc = crcUpdate(crc, data, piece);
      left -= (gsf_off_t)piece;
      bytes += piece;
    }
    fclose(f);
    sum = crc;
    items = 1;
    g_object_unref(meta);
    g_object_unref(obj);
    g_object_unref(ole);
    g_object_unref(input);
    t1 = now();
  } else if (!strcmp(workload, "w1")) {
    uint64_t total = extra1 != NULL ? strtoull(extra1, NULL, 10) : 256u * 1024 * 1024;
    unsigned char *run = malloc(65536);
    fillPattern(run, 65536, 0);
    t0 = now();
    GsfOutput *output;
    GsfOutfile *ole = createFile(path, &output);
    GsfOutput *s = gsf_outfile_new_child(ole, "Data", FALSE);
    uint32_t crc = 0;
    /* Each piece restarts at the beginning of run. A total of 100000 is written as 65536 and then
       34464 bytes; a total of 0 leaves the stream empty. */
    for (uint64_t done = 0; done < total;) {
      size_t n = total - done < 65536 ? (size_t)(total - done) : 65536;
      if (!gsf_output_write(s, n, run))
        fail("write", NULL);
      if (check)
        crc = crcUpdate(crc, run, n);
      done += n;
    }
    /* The stream is closed before its container, which can then write out a complete directory. */
    closeOut(s);
    closeOut(GSF_OUTPUT(ole)); /* closes its sink too */
    g_object_unref(output);
    t1 = now();
    bytes = total;
    items = 1;
    sum = crc;
    free(run);
  } else if (!strcmp(workload, "w5")) {
    /* The cast comes before the shift because 4 << 30 does not fit in a 32-bit int. */
    uint64_t total = extra1 != NULL ? strtoull(extra1, NULL, 10) : (uint64_t)4 << 30;
    uint32_t small = extra2 != NULL ? (uint32_t)strtoul(extra2, NULL, 10) : 8;
    unsigned char *run = malloc(65536);
    fillPattern(run, 65536, 0);
    t0 = now();
    GError *err = NULL;
    GsfOutput *output = gsf_output_stdio_new(path, &err);
    if (output == NULL)
      fail(path, err);
    /* createFile would take the default sector size, so the container is made here with 4096-byte
       sectors and 64-byte small blocks. */
    GsfOutfile *ole = gsf_outfile_msole_new_full(output, 4096, 64);
    GsfOutput *s = gsf_outfile_new_child(ole, "Data", FALSE);
    uint32_t crc = 0;
    for (uint64_t done = 0; done < total;) {
      size_t n = total - done < 65536 ? (size_t)(total - done) : 65536;
      if (!gsf_output_write(s, n, run))
        fail("write", NULL);
      if (check)
        crc = crcUpdate(crc, run, n);
      done += n;
    }
    closeOut(s);
    bytes = total;
    char name[32];
    for (uint32_t i = 0; i < small; ++i) {
      snprintf(name, sizeof name, "s%u", i);
      GsfOutput *t = gsf_outfile_new_child(ole, name, FALSE);
      if (!gsf_output_write(t, smallSize(i), run))
        fail("write", NULL);
      closeOut(t);
      /* Each small stream's CRC starts from 0 and is added to the large stream's, the same sum a
         checked walk forms. */
      if (check)
        crc += crcUpdate(0, run, smallSize(i));
      bytes += smallSize(i);
    }
    closeOut(GSF_OUTPUT(ole)); /* closes its sink too */
    g_object_unref(output);
    t1 = now();
    items = 1 + small;
    sum = crc;
    free(run);
  } else if (!strcmp(workload, "w2") || !strcmp(workload, "w3")) {
    const int w3 = !strcmp(workload, "w3");
    uint32_t n = extra1 != NULL ? (uint32_t)strtoul(extra1, NULL, 10) : 20000;
    uint32_t storages = w3 ? 1 : (extra2 != NULL ? (uint32_t)strtoul(extra2, NULL, 10) : 20);
    /* at holds running offsets: stream i occupies at[i] up to at[i + 1], and at[n] is the total.
       For w2 it begins 0, 100, 915; for w3 it rises by 64. */
    uint64_t *at = calloc(n + 1, sizeof *at);
    for (uint32_t i = 0; i < n; ++i)
      at[i + 1] = at[i] + (w3 ? 64 : smallSize(i));
    /* The extra byte keeps the request above zero when n is 0. */
    unsigned char *data = malloc(at[n] + 1);
    for (uint32_t i = 0; i < n; ++i)
      fillPattern(data + at[i], at[i + 1] - at[i], i + 1);
    GsfOutput **dirs = calloc(storages, sizeof *dirs);
    char name[64];
    t0 = now();
    GsfOutput *output;
    GsfOutfile *ole = createFile(path, &output);
    for (uint32_t s = 0; s < storages; ++s) {
      if (w3)
        snprintf(name, sizeof name, "Entries");
      else
        snprintf(name, sizeof name, "Storage%02u", s);
      dirs[s] = gsf_outfile_new_child(ole, name, TRUE);
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (w3)
        snprintf(name, sizeof name, "e%06u", i);
      else
        snprintf(name, sizeof name, "s%06u", i);
      /* Streams are dealt out in turn: with 20 storages, stream 21 goes into storage 1. */
      GsfOutput *s = gsf_outfile_new_child(GSF_OUTFILE(dirs[i % storages]), name, FALSE);
      if (!gsf_output_write(s, at[i + 1] - at[i], data + at[i]))
        fail("write", NULL);
      closeOut(s);
      if (check)
        sum += crcUpdate(0, data + at[i], at[i + 1] - at[i]);
    }
    /* The storages stay open until every stream is written, and must be closed before the root. */
    for (uint32_t s = 0; s < storages; ++s)
      closeOut(dirs[s]);
    closeOut(GSF_OUTPUT(ole)); /* closes its sink too */
    g_object_unref(output);
    t1 = now();
    bytes = at[n];
    /* w3 leaves its one storage out of the item count, while w2 includes its storages. */
    items = w3 ? n : n + storages;
    free(dirs);
    free(data);
    free(at);
  } else {
    fprintf(stderr, "gsf_peer: unknown workload %s\n", workload);
    return 2;
  }
  printf("{\"impl\":\"gsf\",\"workload\":\"%s\",\"seconds\":%.6f,\"bytes\":%llu,\"items\":%llu,"
         "\"check\":\"%08x\"}\n",
         workload, t1 - t0, (unsigned long long)bytes, (unsigned long long)items, sum);
  gsf_shutdown();
  return 0;
}
