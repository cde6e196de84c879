// The logic of the two fuzz targets, kept apart from libFuzzer so that the test suite can run the
// saved regression inputs through exactly the same steps.
#ifndef LMOLEFIO_FUZZ_DRIVERS_H
#define LMOLEFIO_FUZZ_DRIVERS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace olefuzz {

// Opens the bytes as a compound file and does everything a host can do with it: the snapshot,
// every listing, the type of every entry, every lookup, seeks and reads in patterns taken from
// the input, the stream I/O object, picture extraction of both kinds, a clone, every slot of the
// extended interface, and the same bytes again in the writer's read mode with every entry opened
// by path. Bytes 8 to 23 of the input (the header's class id, which no reader looks at) steer the
// patterns.
//
// Returns an empty string when every check held, otherwise what went wrong: a broken invariant
// of a result, a block not given back, data read that differs from an independent decoding.
std::string exerciseRead(const uint8_t *data, size_t size);

// Decodes a sequence of writer operations from the bytes (create storages and streams by path,
// append pieces, end entries, refused calls), checks every result against a model, closes the
// file and reads it back through the reader, the writer's read mode and an independent decoder.
// Returns an empty string when everything matched the model.
std::string exerciseWrite(const uint8_t *data, size_t size);

// Checks the bytes as a compound file and tests what the findings promise: the I/O object opened
// and closed once and never written, a well-formed list (kinds known, messages ended, the
// truncation mark only last), every block given back, and, when there is no finding, a file the
// reader opens with every stream reading to its size.
std::string exerciseCheck(const uint8_t *data, size_t size);

// Maps and recovers the bytes as a compound file through the extended table and tests what the
// results promise: every sector and mini sector in exactly one run, owners that are entries of
// the file, every recovered byte inside the file, a stream's bytes in its own sectors and
// recovered space in sectors no chain owns, every block given back.
std::string exerciseMap(const uint8_t *data, size_t size);

// Reads the bytes as a property set stream through the extended table and checks the list it
// hands out (records in order, every string and byte run inside its block), that the slot and the
// decoder agree on what is a set, and that setting one value rewrites a set whose other
// properties read back with the same bytes (a set with a damaged section is refused instead).
std::string exerciseProps(const uint8_t *data, size_t size);

// Decodes a sequence of changes in place (create, write at any offset, resize, remove, move,
// metadata, commit) on a base file the input picks, checks every result against a model, and
// after every commit reads the file through the reader and the checker against the model; the
// update context's own view of every stream is compared with the model after every step, and a
// close without commit must leave what the last commit wrote.
std::string exerciseUpdate(const uint8_t *data, size_t size);

} // namespace olefuzz

#endif
