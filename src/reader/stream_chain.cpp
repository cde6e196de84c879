// The one open stream of a context: its chain table, positioning and reading.
#include "format/compound_file.h"
#include "reader/document.h"
#include "reader/file_model.h"

#include <algorithm>
#include <climits>

namespace {

// How many of values[0 .. count) hold first, first + 1, ... from the start: a block of entries
// compared at once while every one matches, then entry by entry where one does not.
template <typename T> int32_t countAscending(const T *values, int64_t first, int32_t count) {
  constexpr int32_t kBlock = 16;
  int32_t k = 0;
  for (; k + kBlock <= count; k += kBlock) {
    uint32_t differ = 0;
    for (int32_t j = 0; j < kBlock; ++j)
      differ |= static_cast<uint32_t>(values[k + j]) ^ static_cast<uint32_t>(first + k + j);
    if (differ != 0)
      break;
  }
  while (k < count && static_cast<uint32_t>(values[k]) == static_cast<uint32_t>(first + k))
    ++k;
  return k;
}

bool isChainEnd(int32_t s) {
  return s == cfb::ENDOFCHAIN || s == cfb::FATSECT;
}

// The next link of a stream's chain, from the mini FAT or the FAT.
template <bool Mini> bool nextLink(OLEDocument *document, int32_t s, int32_t *next) {
  if (Mini) {
    if (s < 0 || s >= miniFatEntryCount(document->file))
      return false;
    *next = document->file.miniFat[s];
    return true;
  }
  int32_t ok = 0;
  *next = lookupNext(document, s, &ok);
  return ok != 0;
}

// How many sectors from s on (at most `limit`) each link to the sector after them: their entries
// lie side by side, so they are read without each waiting on the one before, where a
// link-by-link walk waits for every entry it follows.
template <bool Mini> int32_t forwardRun(OLEDocument *document, int32_t s, int32_t limit) {
  const int32_t entries = Mini ? miniFatEntryCount(document->file) : fatEntryCount(document->file);
  if (s < 0 || s >= entries)
    return 0;
  const int32_t reach = std::min(limit, entries - s);
  if (Mini)
    return countAscending(document->file.miniFat + s, int64_t{s} + 1, reach);
  // As far as the FAT sector of s goes: the walk goes on into the next one link by link.
  const uint32_t *span = nullptr;
  uint32_t count = 0;
  if (modelFatSpan(document->modelLink.model, static_cast<uint32_t>(s), &span, &count) !=
      Status::Ok)
    return 0;
  return countAscending(span, int64_t{s} + 1, std::min(reach, static_cast<int32_t>(count)));
}

// Stores sectors s, s + 1, ... as entries n, n + 1, ... of the chain table, `count` of them but
// none at `capacity` or beyond.
void storeRun(OLEDocument *document, int32_t n, int32_t s, int32_t count, int32_t capacity) {
  const int32_t end = std::min(n + count, capacity);
  for (int32_t i = n; i < end && i < kChainLowEntries; ++i)
    document->stream.chainLow[i] = s + (i - n);
  for (int32_t i = std::max(n, kChainLowEntries); i < end; ++i)
    document->stream.chainHigh[i - kChainLowEntries] = s + (i - n);
}

// Gathers the runs of adjacent sectors a walk stores in the chain table (below capacity) and keeps
// the first long ones in the stream's state.
class RunNotes {
public:
  RunNotes(OLEOpenStream &stream, int32_t capacity) : stream_(stream), capacity_(capacity) {
    stream_.knownRunCount = 0;
  }
  // Entries n to n + count - 1 hold sectors s to s + count - 1.
  void add(int32_t n, int32_t s, int32_t count) {
    if (count_ > 0 && n == entry_ + count_ && s == sector_ + count_) {
      count_ += count;
      return;
    }
    flush();
    entry_ = n;
    sector_ = s;
    count_ = count;
  }
  void flush() {
    constexpr int32_t kLongRun = 64;
    constexpr int32_t kRoom =
        static_cast<int32_t>(sizeof stream_.knownRuns / sizeof *stream_.knownRuns);
    const int32_t held = std::min(count_, capacity_ - entry_);
    if (held >= kLongRun && stream_.knownRunCount < kRoom)
      stream_.knownRuns[stream_.knownRunCount++] = {entry_, held, sector_};
    count_ = 0;
  }

private:
  OLEOpenStream &stream_;
  int32_t capacity_;
  int32_t entry_ = 0;
  int32_t sector_ = 0;
  int32_t count_ = 0;
};

// Whether the first n units of the chain from start (which a walk found to be units the table
// covers) hold one sector twice: Brent's cycle search, which keeps two positions only, then the
// place where the repetition begins.
template <bool Mini> bool chainRepeats(OLEDocument *document, int32_t start, int32_t n) {
  // The unit after s, or -1 where the chain ends or leaves the table.
  const auto step = [&](int32_t s) {
    int32_t next = -1;
    return s >= 0 && nextLink<Mini>(document, s, &next) ? next : -1;
  };
  int64_t power = 1;
  int64_t length = 1;
  int32_t tortoise = start;
  int32_t hare = step(start);
  for (int64_t steps = 0; tortoise != hare; ++steps) {
    if (hare < 0 || steps > 2 * int64_t{n} + 2)
      return false; // the chain ends, or repeats only past its first n units
    if (power == length) {
      tortoise = hare;
      power *= 2;
      length = 0;
    }
    hare = step(hare);
    ++length;
  }
  // The cycle is `length` long; it begins `first` units in.
  tortoise = hare = start;
  for (int64_t k = 0; k < length; ++k)
    hare = step(hare);
  int64_t first = 0;
  while (tortoise != hare && first < n) {
    tortoise = step(tortoise);
    hare = step(hare);
    ++first;
  }
  return first + length < n;
}

// Walks a chain from `start`, checking every link, and stores its first `capacity` units in the
// chain table; it stops after `most` units without looking at the last one's link, so that what
// follows the units a stream's size needs does not cost the stream. The number of units, or -1
// for a chain that cannot be opened. The loop list catches the usual cycles; the bound catches
// every other one, since no chain can hold more distinct sectors than its table has entries.
template <bool Mini>
int32_t walkChain(OLEDocument *document, int32_t start, int32_t bound, int32_t capacity,
                  int32_t most) {
  document->stream.loopCount = 0;
  RunNotes notes(document->stream, capacity);
  const int32_t entries = Mini ? miniFatEntryCount(document->file) : fatEntryCount(document->file);
  int32_t n = 0;
  for (int32_t s = start; !isChainEnd(s) && n < most;) {
    // Forward links record nothing and need no link check: a run of them is taken at once.
    const int32_t run = s < 0 || s >= entries ? 0 : forwardRun<Mini>(document, s, most - 1 - n);
    storeRun(document, n, s, run, capacity);
    notes.add(n, s, run);
    n += run;
    s += run;
    // Every unit is one the table covers, the last one too.
    if (s < 0 || s >= entries || n == bound)
      return -1;
    storeRun(document, n, s, 1, capacity);
    notes.add(n, s, 1);
    ++n;
    if (n == most)
      break;
    int32_t next = 0;
    if (!nextLink<Mini>(document, s, &next) ||
        (next <= s && iOLEcheckLink(document->stream, s, next) == 1))
      return -1;
    s = next;
  }
  notes.flush();
  // The loop list catches a cycle on its second turn; the walk stops at the units the size needs,
  // where a cycle may have made one turn only, and past 128 targets the list holds no more. A
  // chain with a backward link is looked at again for a sector met twice among those units.
  if (document->stream.loopCount > 0 && chainRepeats<Mini>(document, start, n))
    return -1;
  return n;
}

int32_t walkChain(OLEDocument *document, int32_t start, int32_t bound, int32_t capacity,
                  int32_t most) {
  return document->stream.inMiniStream == 1
             ? walkChain<true>(document, start, bound, capacity, most)
             : walkChain<false>(document, start, bound, capacity, most);
}

// Allocates the chain table for `entries` entries: one part below kChainLowEntries, else a first
// part of exactly kChainLowEntries and the rest in a second (requested only when the first was
// given). False when a request fails; what was given stays held until the stream is closed.
bool allocChain(OLEDocument *document, int32_t entries) {
  const bool split = entries >= kChainLowEntries;
  const int32_t low = split ? kChainLowEntries : entries;
  document->stream.chainLow =
      static_cast<int32_t *>(docAlloc(document, 4u * static_cast<uint32_t>(low)));
  if (document->stream.chainLow == nullptr)
    return false;
  // With exactly kChainLowEntries entries the terminator fits in the first part.
  if (entries > kChainLowEntries) {
    document->stream.chainHigh = static_cast<int32_t *>(
        docAlloc(document, 4u * static_cast<uint32_t>(entries - kChainLowEntries)));
    if (document->stream.chainHigh == nullptr)
      return false;
  }
  return true;
}

// The mini stream container's sector list, from the model's container once per context: as many
// sectors as the mini FAT can address, those its chain reaches, so that positions beyond them
// have no place in the file.
bool resolveMiniContainer(OLEDocument *document) {
  if (document->file.miniContainerResolved == 1)
    return true;
  FileModel *model = document->modelLink.model;
  if (model == nullptr || modelResolveContainer(model) != Status::Ok)
    return false;
  const RunList &runs = model->containerRuns;
  if (runs.units > 0) {
    int32_t *list =
        static_cast<int32_t *>(docAlloc(document, static_cast<uint32_t>(runs.units) * 4));
    if (list == nullptr)
      return false;
    int32_t count = 0;
    for (uint32_t r = 0; r < runs.count; ++r)
      for (uint32_t k = 0; k < runs.runs[r].count; ++k)
        list[count++] = static_cast<int32_t>(runs.runs[r].start + k);
    document->file.miniContainer = list;
    document->file.miniContainerCount = count;
  }
  document->file.miniContainerResolved = 1;
  return true;
}

} // namespace

int32_t chainAt(const OLEOpenStream &stream, int32_t index) {
  if (index < kChainLowEntries)
    return stream.chainLow[index];
  return stream.chainHigh[index - kChainLowEntries];
}

namespace {

// Entry i of the chain table, from a run the open noted when it lies in one (*run: that run's
// last entry, else -1), else from the table.
inline int32_t chainSector(const OLEOpenStream &stream, int32_t i, int32_t *runEnd) {
  for (int32_t r = 0; r < stream.knownRunCount; ++r) {
    const OLEOpenStream::KnownRun &run = stream.knownRuns[r];
    if (i >= run.entry && i < run.entry + run.count) {
      *runEnd = run.entry + run.count - 1;
      return run.sector + (i - run.entry);
    }
  }
  *runEnd = -1;
  return chainAt(stream, i);
}

} // namespace

void releaseChain(OLEDocument *document) {
  docFree(document, document->stream.chainLow);
  docFree(document, document->stream.chainHigh);
  document->stream.chainLow = nullptr;
  document->stream.chainHigh = nullptr;
  document->stream.chainEntries = 0;
  document->stream.knownRunCount = 0;
}

namespace {

void setChainEnd(OLEDocument *document, int32_t n) {
  if (n < kChainLowEntries)
    document->stream.chainLow[n] = cfb::ENDOFCHAIN;
  else
    document->stream.chainHigh[n - kChainLowEntries] = cfb::ENDOFCHAIN;
  document->stream.chainEntries = n + 1;
}

// The open stream's unit: its sector, or its mini sector.
uint32_t unitShift(const OLEDocument *document) {
  return document->stream.inMiniStream == 1 ? document->file.miniSectorShift
                                            : document->file.sectorShift;
}

// The file offset where unit i of the open stream begins (i below the terminator's entry): its
// sector's, or its mini sector's inside the container. False for a mini sector past the part of
// the container that could be reached. The offset may be out of the host's range (a container
// sector read as a special value): the caller checks where it lands.
inline bool unitStart(const OLEDocument *document, int32_t i, int64_t *at) {
  int32_t runEnd = 0;
  const int32_t e = chainSector(document->stream, i, &runEnd);
  const int64_t sectorSize = int64_t{1} << document->file.sectorShift;
  if (document->stream.inMiniStream != 1) {
    *at = (static_cast<int64_t>(e) + 1) * sectorSize;
    return true;
  }
  const uint32_t perSectorShift = document->file.sectorShift - document->file.miniSectorShift;
  const int32_t k = e >> perSectorShift;
  if (e < 0 || k >= document->file.miniContainerCount)
    return false;
  const int32_t within = e & ((int32_t{1} << perSectorShift) - 1);
  *at = (static_cast<int64_t>(document->file.miniContainer[k]) + 1) * sectorSize +
        (static_cast<int64_t>(within) << document->file.miniSectorShift);
  return true;
}

// How many chain table entries from entry `from` on (at most `most`) hold first, first + 1, ...:
// compared a part of the table at a time, without a test of which part per entry.
int32_t consecutiveEntries(const OLEOpenStream &stream, int32_t from, int32_t first, int32_t most) {
  int32_t k = 0;
  while (k < most) {
    const int32_t at = from + k;
    const bool low = at < kChainLowEntries;
    const int32_t *part = low ? stream.chainLow + at : stream.chainHigh + (at - kChainLowEntries);
    const int32_t span = low ? std::min(most - k, kChainLowEntries - at) : most - k;
    const int32_t j = countAscending(part, int64_t{first} + k, span);
    k += j;
    if (j < span)
      break;
  }
  return k;
}

// How many of the units after unit i (at most `most`) go on with the run that unit i starts, at
// file offset `start`: each begins where the one before it ends, at an offset the host's seek
// could reach. Sector streams compare sector numbers; mini streams place every mini sector.
int32_t adjacentUnits(const OLEDocument *document, int32_t i, int64_t start, int32_t most) {
  most = std::min(most, document->stream.chainEntries - 2 - i); // units with a sector after unit i
  if (document->stream.inMiniStream != 1) {
    int32_t runEnd = 0;
    const int32_t e = chainSector(document->stream, i, &runEnd);
    // Sector e + 1 + k begins at (e + 2 + k) << shift, which must not pass INT32_MAX.
    most = std::min(most, (INT32_MAX >> document->file.sectorShift) - 1 - e);
    // A run the open noted needs no look at the table.
    const int32_t known = runEnd < 0 ? 0 : std::min(most, runEnd - i);
    if (known == most)
      return known;
    return known + consecutiveEntries(document->stream, i + 1 + known, e + 1 + known, most - known);
  }
  // The next mini sector of the same container sector follows at once; across a container
  // sector boundary the container decides.
  const int32_t perSectorMask =
      (int32_t{1} << (document->file.sectorShift - document->file.miniSectorShift)) - 1;
  const int64_t unit = int64_t{1} << document->file.miniSectorShift;
  int32_t e = chainAt(document->stream, i);
  int32_t k = 0;
  for (int64_t end = start + unit; k < most; ++k, end += unit) {
    const int32_t f = chainAt(document->stream, i + 1 + k);
    if (f != e + 1 || (f & perSectorMask) == 0) {
      int64_t next = 0;
      if (!unitStart(document, i + 1 + k, &next) || next != end || next > INT32_MAX)
        break;
    }
    e = f;
  }
  return k;
}

} // namespace

int32_t iOLEcheckLink(OLEOpenStream &stream, int32_t from, int32_t to) {
  if (to > from)
    return 0;
  if (to == from)
    return 1;
  for (int32_t i = 0; i < stream.loopCount; ++i)
    if (stream.loopTargets[i] == to)
      return 1;
  if (stream.loopCount < 128)
    stream.loopTargets[stream.loopCount++] = to;
  return 0;
}

int16_t iOLEopenByIndex(int16_t index, OLEDocument *document) {
  releaseChain(document); // one chain table per context
  if (index < 0 || index >= document->file.dirEntryCount)
    return kOpenFailed;
  const OLEDirEntry &entry = document->file.dirEntries[index];
  document->stream.streamSize = entry.size;
  if (entry.type != cfb::kTypeStream || entry.beyondReach)
    return kOpenFailed;
  if (static_cast<uint32_t>(document->stream.streamSize) < document->file.miniStreamCutoff) {
    document->stream.inMiniStream = 1;
    if (document->file.miniStreamStart == -1 || !resolveMiniContainer(document))
      return kOpenFailed;
  } else {
    document->stream.inMiniStream = 0;
  }
  const int32_t bound = document->stream.inMiniStream == 1 ? miniFatEntryCount(document->file)
                                                           : fatEntryCount(document->file);
#if defined(__GNUC__)
  // Streams opened one after another seldom lie near each other in the mini FAT, so the first
  // entries the walk and the positioning need are usually not in the cache: ask for them while
  // the table is being allocated.
  if (document->stream.inMiniStream == 1 && entry.startSector >= 0 && entry.startSector < bound) {
    __builtin_prefetch(document->file.miniFat + entry.startSector);
    const int32_t k =
        entry.startSector >> (document->file.sectorShift - document->file.miniSectorShift);
    if (k < document->file.miniContainerCount)
      __builtin_prefetch(document->file.miniContainer + k);
  }
#endif

  // The size says how many units the chain should have. When no valid chain rules that out (it
  // is within the bound, so the table is never larger than the one it is walked through), the
  // table is made for it first and filled by the same walk that checks the chain: one walk
  // instead of two, and the very requests the counted table would make.
  const uint32_t shift = document->stream.inMiniStream == 1 ? document->file.miniSectorShift
                                                            : document->file.sectorShift;
  const int64_t expected =
      document->stream.streamSize < 0
          ? -1
          : (static_cast<int64_t>(document->stream.streamSize) + (int64_t{1} << shift) - 1) >>
                shift;
  int32_t n = -1;
  if (expected >= 0 && expected <= bound) {
    const int32_t units = static_cast<int32_t>(expected);
    if (!allocChain(document, units + 1))
      return kOpenFailed;
    n = walkChain(document, entry.startSector, bound, units, units);
    if (n == units) {
      setChainEnd(document, n);
      return kOpenOk;
    }
    // A chain of another length than its size (or none that opens): the table is made afresh
    // for the chain as it is, as if none had been made before the walk.
    releaseChain(document);
    if (n < 0)
      return kOpenFailed;
  } else {
    n = walkChain(document, entry.startSector, bound, 0, INT32_MAX);
    if (n < 0)
      return kOpenFailed;
  }
  if (!allocChain(document, n + 1) || walkChain(document, entry.startSector, bound, n, n) != n)
    return kOpenFailed;
  setChainEnd(document, n);
  return kOpenOk;
}

int32_t OLE_CALL lOLEseek(OLEDocument *document, int32_t lOffset, int32_t iFromWhere) {
  if (document == nullptr || document->stream.chainLow == nullptr)
    return -1;
  int64_t p = 0;
  switch (iFromWhere) {
  case 0:
    p = lOffset;
    break;
  case 1:
    p = static_cast<int64_t>(document->stream.position) + lOffset;
    break;
  case 2:
    p = static_cast<int64_t>(document->stream.streamSize) + lOffset;
    break;
  default:
    return -1;
  }
  if (p < 0)
    p = 0;
  if (p > document->stream.streamSize)
    p = document->stream.streamSize;
  document->stream.position = static_cast<int32_t>(p);
  if (document->stream.streamSize == 0)
    return 0; // no sector to place the I/O object in

  const uint32_t shift = unitShift(document);
  const int32_t mask = (int32_t{1} << shift) - 1;
  int32_t q = document->stream.position;
  int32_t past = 0;
  if ((q >> shift) >= document->stream.chainEntries - 1) {
    // Only the end of a stream that fills its last unit maps onto the terminator: to the byte
    // just past that unit. Any other position there has no sector.
    const bool endOfFullUnit = (q >> shift) == document->stream.chainEntries - 1 &&
                               (q & mask) == 0 && q == document->stream.streamSize && q > 0;
    if (!endOfFullUnit)
      return -1;
    q -= 1;
    past = 1;
  }
  int64_t target = 0;
  if (!unitStart(document, q >> shift, &target))
    return -1;
  target += (q & mask) + past;
  if (target < 0 || target > INT32_MAX)
    return -1;
  if (document->io->seek(document->io, static_cast<int32_t>(target), 0) == 0)
    return -1;
  return lOLEtell(document);
}

int32_t OLE_CALL lOLEtell(OLEDocument *document) {
  return document == nullptr ? -1 : document->stream.position;
}

// Reads as a seek and a read per unit would, but with one seek and one read of the host's object
// for each run of units that lie one after another in the file. A run that comes back short
// counts the units it completed, as the piecewise read would have stopped after them.
int32_t OLE_CALL lOLEread(OLEDocument *document, void *buffer, uint32_t length) {
  if (document == nullptr || buffer == nullptr || document->stream.chainLow == nullptr)
    return 0;
  if (document->stream.position < 0 || document->stream.position > document->stream.streamSize)
    return 0;
  const uint32_t available =
      static_cast<uint32_t>(document->stream.streamSize - document->stream.position);
  if (length > available)
    length = available;
  const uint32_t shift = unitShift(document);
  const uint32_t unit = uint32_t{1} << shift;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t total = 0;
  while (length > 0) {
    const int32_t q = document->stream.position;
    const int32_t i = q >> shift;
    int64_t start = 0;
    if (i >= document->stream.chainEntries - 1 || !unitStart(document, i, &start))
      break;
    const int64_t at = start + (q & static_cast<int32_t>(unit - 1));
    if (at < 0 || at > INT32_MAX ||
        document->io->seek(document->io, static_cast<int32_t>(at), 0) == 0)
      break;
    // The first piece runs to the end of its unit; the run goes on with every following unit
    // that begins where the one before it ends (each a place the piecewise read could have
    // sought to).
    const uint32_t first = std::min(unit - (static_cast<uint32_t>(q) & (unit - 1)), length);
    uint32_t run = first;
    if (first < length) {
      const uint32_t further = (length - first + unit - 1) >> shift;
      const int32_t adjacent = adjacentUnits(
          document, i, start, static_cast<int32_t>(std::min<uint32_t>(further, INT32_MAX)));
      if (adjacent > 0)
        run += std::min(length - first, static_cast<uint32_t>(adjacent) << shift);
    }
    const int32_t got = document->io->read(document->io, out + total, static_cast<int32_t>(run));
    uint32_t done = run;
    if (got != static_cast<int32_t>(run)) {
      const uint32_t whole =
          got < 0 || static_cast<uint32_t>(got) > run ? 0u : static_cast<uint32_t>(got);
      done = whole < first ? 0u : first + ((whole - first) & ~(unit - 1));
    }
    total += done;
    document->stream.position += static_cast<int32_t>(done);
    length -= done;
    if (done != run)
      break;
  }
  return static_cast<int32_t>(total);
}

bool closeReadStream(OLEDocument *document) {
  if (document == nullptr || document->stream.chainLow == nullptr)
    return false;
  releaseChain(document);
  return true;
}
