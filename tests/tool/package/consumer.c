/* A program built against an installed copy of the library: it reads the main stream of the
 * file it is given, writes a small compound file to memory through the host layer and reads it
 * back. */
#include <stdio.h>

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

/* Checks that the headers, the library and the host layer work together, and turns the outcome
   into an exit status: 0 at the end, 1 when a checked step fails, 2 for a wrong argument count.
   One function table, filled at the start, serves both halves of the run. The bytes written
   through one memory object are handed to a second one for reading, and the extended table is then
   tried on that same open document. */
int main(int argc, char **argv) {
  OLEInterface ole;
  OLEAllocator heap;
  OLEIoObject *io;
  OLEDocument *doc;
  OLEHostContext *host;
  OLEIoObject *memory;
  OLEDocument *writer;
  char buffer[4096];
  long total = 0;
  int32_t n;
  size_t written = 0;
  const unsigned char *bytes;
  OLEIoObject *back;
  char note[16] = {0};
  OLEExtInterface ext;
  OLEEntryInfo info;
  int32_t found = -1;
  const char *path[1] = {"Note"};

  if (argc != 2) {
    fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  GetOLEInterface(&ole);
  oleHostHeapAllocatorInit(&heap);
  io = oleHostFileIoNew(argv[1], OLE_HOST_READ, 0);
  doc = io != NULL ? ole.pOLEopen(io, &heap) : NULL;
  if (doc == NULL || !ole.iOLEopenStream(doc, "WordDocument")) {
    fprintf(stderr, "consumer: %s: cannot read WordDocument\n", argv[1]);
    return 1;
  }
  while ((n = ole.lOLEread(doc, buffer, sizeof buffer)) > 0) {
    total += n;
  }
  ole.iOLEcloseStream(doc, "WordDocument");
  ole.iOLEclose(doc);
  oleHostFileIoDelete(io);

  host = oleHostContextNew();
  memory = oleHostMemIoNew(NULL, 0);
  writer = ole.pOLEopenWriter(memory, host, OLE_WRITER_CREATE);
  /* Success looks different from call to call: nonzero from iOLEopenStream, 0 from iOLEopenEntry
     and iOLEwrite, 1 from iOLEclose. The chain keeps the calls in order and stops at the first
     failure. */
  if (writer == NULL || ole.iOLEopenEntry(writer, "Note", OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != 0 ||
      ole.iOLEwrite(writer, "hello", 5) != 0 || ole.iOLEclose(writer) != 1) {
    fprintf(stderr, "consumer: cannot write\n");
    return 1;
  }
  bytes = oleHostMemIoBytes(memory, &written);
  back = oleHostMemIoNew(bytes, written);
  doc = back != NULL ? ole.pOLEopen(back, &heap) : NULL;
  /* Reading at most 15 bytes leaves the last byte of note zero, so printf can take it as a string. */
  if (doc == NULL || !ole.iOLEopenStream(doc, "Note") ||
      ole.lOLEread(doc, note, sizeof note - 1) != 5) {
    fprintf(stderr, "consumer: cannot read back what was written\n");
    return 1;
  }
  ole.iOLEcloseStream(doc, "Note");
  /* The extended table on the same context. */
  if (GetOLEExtInterface(&ext, sizeof ext) != (int32_t)sizeof ext ||
      ext.iOLEextFindPath(doc, path, 1, &found) != 0 ||
      ext.iOLEextEntryInfo(doc, found, &info) != 0 || info.size != 5) {
    fprintf(stderr, "consumer: the extended interface does not see Note\n");
    return 1;
  }
  ole.iOLEclose(doc);
  oleHostMemIoDelete(back);
  oleHostMemIoDelete(memory);
  oleHostContextDelete(host);
  printf("WordDocument %ld bytes; Note %s (%s)\n", total, note, info.name);
  return 0;
}
