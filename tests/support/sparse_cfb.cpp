/*
 * Writes a compound file with 4096-byte sectors whose large streams are mostly holes, so that a
 * huge file needs few bytes written. The sectors are counted first, because the size of the FAT
 * fixes where everything after it lies: FAT, DIFAT, directory, mini FAT, mini stream container,
 * then the large streams. The tables are built in memory, and only then is the file created, set
 * to its full length and filled in by offset. The start sectors stored in the layout on the way
 * feed both the directory entries and the later data writes. One pattern function serves the
 * writer and the byte lookup, so a reader can be checked without a copy of the data.
 */
#include "support/sparse_cfb.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace olet {

namespace {

constexpr uint32_t kShift = 12;
constexpr uint32_t kSector = 1u << kShift;
// A table sector holds 1024 four-byte entries.
constexpr uint32_t kPerSector = kSector / 4;
constexpr uint32_t kEnd = 0xFFFFFFFEu;
// Doubles as the "no entry" value in the directory's sibling and child links.
constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kFatMark = 0xFFFFFFFDu;
constexpr uint32_t kDifatMark = 0xFFFFFFFCu;

// The stream index and the offset both enter the value, so bytes from another stream or a wrong
// sector are likely to show. The products wrap modulo 2^64, which is well defined for unsigned
// types.
uint8_t patternAt(size_t index, uint64_t offset) {
  const uint64_t x =
      (offset * 0x9E3779B97F4A7C15ull) ^ (uint64_t{index + 1} * 0xD6E8FEB86659FD93ull);
  return static_cast<uint8_t>((x >> 29) ^ (offset >> 12) ^ offset);
}

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The header takes the space of one sector, so sector 0 starts at 4096 and sector 2 at 12288.
// Widening comes before the shift, since 32 bits would overflow from 4 GiB on.
uint64_t sectorOffset(uint32_t sector) {
  return (uint64_t{sector} + 1) << kShift;
}

bool writeAt(int fd, const void *bytes, size_t length, uint64_t offset, std::string *error) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // pwrite may store less than asked, so the loop goes on from where it stopped.
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n <= 0) {
      *error = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The format's sibling order over ASCII names.
bool before(const std::string &a, const std::string &b) {
  // Length decides before letters do, so "Z" comes before "aa". Equal names give false, as
  // std::sort requires of a strict order.
  if (a.size() != b.size())
    return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    const int x = std::toupper(static_cast<unsigned char>(a[i]));
    const int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x < y;
  }
  return false;
}

// Expects a zeroed buffer, which supplies the name's terminator, and a name of at most 31
// characters. The stored name length is in bytes and counts the terminator: "Root Entry" gives 2 *
// 11 = 22.
void putEntry(std::vector<uint8_t> &dir, size_t index, const std::string &name, uint8_t type,
              uint32_t left, uint32_t right, uint32_t child, uint32_t start, uint64_t size) {
  const size_t at = index * 128;
  for (size_t i = 0; i < name.size(); ++i)
    put16(dir, at + 2 * i, static_cast<unsigned char>(name[i]));
  put16(dir, at + 64, static_cast<uint32_t>(2 * (name.size() + 1)));
  dir[at + 66] = type;
  dir[at + 67] = 1; // black
  put32(dir, at + 68, left);
  put32(dir, at + 72, right);
  put32(dir, at + 76, child);
  put32(dir, at + 116, start);
  put32(dir, at + 120, static_cast<uint32_t>(size));
  put32(dir, at + 124, static_cast<uint32_t>(size >> 32));
}

} // namespace

// The index is the position in the same vector that was given to the writer. Small streams are
// patterned throughout, while a large one reads as zero outside its pieces.
uint8_t sparseByte(const std::vector<SparseStream> &streams, size_t index, uint64_t offset) {
  const SparseStream &s = streams[index];
  if (s.size < 4096)
    return patternAt(index, offset);
  for (uint64_t piece : s.pieces)
    if (offset >= piece && offset < piece + kSparsePiece)
      return patternAt(index, offset);
  return 0;
}

bool writeSparseCfb(const std::string &path, const std::vector<SparseStream> &streams,
                    SparseLayout *layout, std::string *error) {
  // The directory is a single sector of 4096 / 128 = 32 entries, and the root takes one.
  if (streams.size() > 31) {
    *error = "too many streams";
    return false;
  }
  // Sectors other than the tables: directory, mini FAT, container, then the large streams.
  uint64_t miniUnits = 0;
  uint64_t dataSectors = 0;
  for (const SparseStream &s : streams) {
    if (s.size < 4096)
      miniUnits += (s.size + 63) / 64;
    else
      dataSectors += (s.size + kSector - 1) / kSector;
  }
  const uint64_t containerSectors = (miniUnits * 64 + kSector - 1) / kSector;
  // Both sectors are reserved even when no stream is small, which keeps the later sector numbers
  // simple to derive.
  const uint64_t others = 2 + containerSectors + dataSectors; // directory, mini FAT
  // FAT and DIFAT sectors cover themselves too.
  uint64_t fat = 1;
  uint64_t difat = 0;
  // The FAT must also map its own sectors and the DIFAT's, so its size is raised until it
  // suffices. With 1024 other sectors, one FAT sector needs (1 + 1024 + 1023) / 1024 = 2, and a
  // second pass with two confirms it.
  for (;;) {
    // The header lists the first 109 FAT sectors; each DIFAT sector lists 1023 more and keeps its
    // last slot for the link. 110 FAT sectors give (1 + 1022) / 1023 = 1.
    difat = fat > 109 ? (fat - 109 + kPerSector - 2) / (kPerSector - 1) : 0;
    const uint64_t need = (fat + difat + others + kPerSector - 1) / kPerSector;
    if (need <= fat)
      break;
    fat = need;
  }
  const uint64_t total = fat + difat + others;
  // Sector numbers must stay below the marker values, and the casts to 32 bits that follow rely on
  // this bound.
  if (total >= 0xFFFFFFF0ull) {
    *error = "too large";
    return false;
  }
  const uint32_t firstDifat = static_cast<uint32_t>(fat);
  const uint32_t dirSector = static_cast<uint32_t>(fat + difat);
  const uint32_t miniFatSector = dirSector + 1;
  const uint32_t firstContainer = dirSector + 2;
  uint32_t next = firstContainer + static_cast<uint32_t>(containerSectors);

  // Starts out free, so the entries past the last real sector need no further care.
  std::vector<uint32_t> table(static_cast<size_t>(fat * kPerSector), kFree);
  for (uint32_t s = 0; s < fat; ++s)
    table[s] = kFatMark;
  for (uint32_t s = 0; s < difat; ++s)
    table[firstDifat + s] = kDifatMark;
  table[dirSector] = kEnd;
  table[miniFatSector] = kEnd;
  for (uint32_t k = 0; k < containerSectors; ++k)
    table[firstContainer + k] = k + 1 == containerSectors ? kEnd : firstContainer + k + 1;

  std::vector<uint8_t> miniFat(kSector, 0xFF);
  std::vector<uint8_t> container(static_cast<size_t>(containerSectors * kSector), 0);
  layout->start.assign(streams.size(), 0);
  uint32_t miniNext = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const SparseStream &s = streams[i];
    if (s.size < 4096) {
      const uint32_t units = static_cast<uint32_t>((s.size + 63) / 64);
      // An empty stream owns no mini sector, so its chain ends at once. One of 100 bytes takes two
      // units, the rest of the second staying zero.
      layout->start[i] = s.size == 0 ? kEnd : miniNext;
      for (uint32_t k = 0; k < units; ++k)
        put32(miniFat, 4 * (miniNext + k), k + 1 == units ? kEnd : miniNext + k + 1);
      for (uint64_t o = 0; o < s.size; ++o)
        container[miniNext * 64 + o] = patternAt(i, o);
      miniNext += units;
      continue;
    }
    const uint32_t sectors = static_cast<uint32_t>((s.size + kSector - 1) / kSector);
    // Each large stream gets one unbroken run of sectors, which lets its pieces be written below
    // at the start offset plus the piece offset.
    layout->start[i] = next;
    for (uint32_t k = 0; k < sectors; ++k)
      table[next + k] = k + 1 == sectors ? kEnd : next + k + 1;
    next += sectors;
  }
  if (miniNext > kPerSector) {
    *error = "too many mini sectors";
    return false;
  }

  // The directory: the root and its children in order, each the right sibling of the one before.
  std::vector<size_t> order(streams.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Only the indices are sorted: stream i keeps directory entry i + 1 whatever its name, and the
  // order shows in the links alone.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return before(streams[a].name, streams[b].name); });
  std::vector<uint8_t> dir(kSector, 0);
  for (size_t slot = 0; slot < kSector / 128; ++slot) {
    put32(dir, slot * 128 + 68, kFree);
    put32(dir, slot * 128 + 72, kFree);
    put32(dir, slot * 128 + 76, kFree);
  }
  // The root entry's start and size describe the container that holds the mini stream, in whole
  // units of 64 bytes.
  putEntry(dir, 0, "Root Entry", 5, kFree, kFree,
           streams.empty() ? kFree : static_cast<uint32_t>(order[0] + 1),
           containerSectors == 0 ? kEnd : firstContainer, miniUnits * 64);
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const uint32_t right = k + 1 < order.size() ? static_cast<uint32_t>(order[k + 1] + 1) : kFree;
    putEntry(dir, i + 1, streams[i].name, 2, kFree, right, kFree, layout->start[i],
             streams[i].size);
  }

  std::vector<uint8_t> header(kSector, 0);
  const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), signature, 8);
  put16(header, 24, 0x3E);
  put16(header, 26, 4);
  put16(header, 28, 0xFFFE);
  put16(header, 30, kShift);
  put16(header, 32, 6);
  put32(header, 40, 1);
  put32(header, 44, static_cast<uint32_t>(fat));
  put32(header, 48, dirSector);
  put32(header, 56, 4096);
  put32(header, 60, miniNext > 0 ? miniFatSector : kEnd);
  put32(header, 64, miniNext > 0 ? 1 : 0);
  put32(header, 68, difat > 0 ? firstDifat : kEnd);
  put32(header, 72, static_cast<uint32_t>(difat));
  // FAT sectors are numbered from 0, so the kth slot simply holds k.
  for (uint32_t k = 0; k < 109; ++k)
    put32(header, 76 + 4 * k, k < fat ? k : kFree);
  std::vector<uint8_t> difatBytes(static_cast<size_t>(difat * kSector), 0xFF);
  for (uint32_t k = 109; k < fat; ++k) {
    // FAT sector 1132 is the first in the second DIFAT sector: 1132 - 109 = 1023 gives d = 1, j =
    // 0.
    const uint32_t d = (k - 109) / (kPerSector - 1);
    const uint32_t j = (k - 109) % (kPerSector - 1);
    put32(difatBytes, d * kSector + 4 * j, k);
  }
  for (uint32_t d = 0; d < difat; ++d)
    put32(difatBytes, d * kSector + 4 * (kPerSector - 1),
          d + 1 == difat ? kEnd : firstDifat + d + 1);
  // Has to precede the conversion to bytes below, which takes the table as it stands.
  if (miniNext == 0)
    table[miniFatSector] = kFree; // unused: no mini stream

  std::vector<uint8_t> fatBytes(table.size() * 4);
  for (size_t k = 0; k < table.size(); ++k)
    put32(fatBytes, 4 * k, table[k]);

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    *error = std::string("cannot create: ") + std::strerror(errno);
    return false;
  }
  const uint64_t size = sectorOffset(static_cast<uint32_t>(total));
  // Setting the length first makes whatever is not written later read as zeros, including the gaps
  // between pieces.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok)
    *error = std::string("cannot size: ") + std::strerror(errno);
  ok = ok && writeAt(fd, header.data(), header.size(), 0, error);
  ok = ok && writeAt(fd, fatBytes.data(), fatBytes.size(), sectorOffset(0), error);
  ok = ok && (difat == 0 ||
              writeAt(fd, difatBytes.data(), difatBytes.size(), sectorOffset(firstDifat), error));
  ok = ok && writeAt(fd, dir.data(), dir.size(), sectorOffset(dirSector), error);
  ok = ok && (miniNext == 0 ||
              writeAt(fd, miniFat.data(), miniFat.size(), sectorOffset(miniFatSector), error));
  ok = ok && (container.empty() ||
              writeAt(fd, container.data(), container.size(), sectorOffset(firstContainer), error));
  for (size_t i = 0; ok && i < streams.size(); ++i) {
    const SparseStream &s = streams[i];
    if (s.size < 4096)
      continue;
    for (uint64_t piece : s.pieces) {
      if (piece >= s.size)
        continue;
      // A piece that runs over the end of its stream is cut there, so it cannot spill into the
      // next stream's sectors.
      const uint64_t length = std::min(kSparsePiece, s.size - piece);
      std::vector<uint8_t> bytes(static_cast<size_t>(length));
      for (uint64_t o = 0; o < length; ++o)
        bytes[o] = patternAt(i, piece + o);
      ok = writeAt(fd, bytes.data(), bytes.size(), sectorOffset(layout->start[i]) + piece, error);
    }
  }
  // close stands first so that the descriptor is released even when a write has failed.
  ok = (::close(fd) == 0) && ok;
  layout->fileSize = size;
  layout->fatSectors = static_cast<uint32_t>(fat);
  layout->difatSectors = static_cast<uint32_t>(difat);
  return ok;
}

} // namespace olet
