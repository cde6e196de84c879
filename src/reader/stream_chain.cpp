// The one open stream of a context: its chain table, positioning and reading.
#include "format/compound_file.h"
#include "reader/document.h"

#include <climits>

namespace {

void setChainAt(OLEDocument *document, int32_t index, int32_t value) {
  if (index < kChainLowEntries)
    document->chainLow[index] = value;
  else
    document->chainHigh[index - kChainLowEntries] = value;
}

bool isChainEnd(int32_t s) {
  return s == cfb::ENDOFCHAIN || s == cfb::FATSECT;
}

// The next link of a stream's chain, from the mini FAT or the FAT.
bool nextLink(const OLEDocument *document, int32_t s, int32_t *next) {
  if (document->inMiniStream == 1) {
    if (s < 0 || s >= miniFatEntryCount(document))
      return false;
    *next = document->miniFat[s];
    return true;
  }
  int32_t ok = 0;
  *next = lookupNext(document, s, &ok);
  return ok != 0;
}

// The mini stream container's sector list, walked once per context. Only as many sectors as the
// mini FAT can address are needed; where the chain breaks the list keeps the sectors reached, so
// that positions beyond them fail as a walk from the container's start would.
bool resolveMiniContainer(OLEDocument *document) {
  if (document->miniContainerResolved == 1)
    return true;
  const int32_t need =
      (miniFatEntryCount(document) + document->miniPerSector - 1) / document->miniPerSector;
  if (need > 0) {
    int32_t *list = static_cast<int32_t *>(docAlloc(document, static_cast<uint32_t>(need) * 4));
    if (list == nullptr)
      return false;
    int32_t s = document->miniStreamStart;
    int32_t count = 0;
    list[count++] = s;
    while (count < need) {
      int32_t ok = 0;
      s = lookupNext(document, s, &ok);
      if (ok == 0)
        break;
      list[count++] = s;
    }
    document->miniContainer = list;
    document->miniContainerCount = count;
  }
  document->miniContainerResolved = 1;
  return true;
}

} // namespace

int32_t chainAt(const OLEDocument *document, int32_t index) {
  if (index < kChainLowEntries)
    return document->chainLow[index];
  return document->chainHigh[index - kChainLowEntries];
}

void releaseChain(OLEDocument *document) {
  docFree(document, document->chainLow);
  docFree(document, document->chainHigh);
  document->chainLow = nullptr;
  document->chainHigh = nullptr;
  document->chainEntries = 0;
}

int32_t iOLEcheckLink(OLEDocument *document, int32_t from, int32_t to) {
  if (to > from)
    return 0;
  if (to == from)
    return 1;
  for (int32_t i = 0; i < document->loopCount; ++i)
    if (document->loopTargets[i] == to)
      return 1;
  if (document->loopCount < 128)
    document->loopTargets[document->loopCount++] = to;
  return 0;
}

int16_t iOLEopenByIndex(int16_t index, OLEDocument *document) {
  releaseChain(document); // one chain table per context
  if (index < 0 || index >= document->dirEntryCount)
    return kOpenFailed;
  const OLEDirEntry &entry = document->dirEntries[index];
  document->streamSize = entry.size;
  if (entry.type != cfb::kTypeStream)
    return kOpenFailed;
  if (document->streamSize < document->miniStreamCutoff) {
    document->inMiniStream = 1;
    if (document->miniStreamStart == -1 || !resolveMiniContainer(document))
      return kOpenFailed;
  } else {
    document->inMiniStream = 0;
  }

  // Counting walk. The loop list catches the usual cycles; the bound catches every other one,
  // since no chain can hold more distinct sectors than its table has entries.
  const int32_t bound =
      document->inMiniStream == 1 ? miniFatEntryCount(document) : fatEntryCount(document);
  document->loopCount = 0;
  int32_t n = 0;
  for (int32_t s = entry.startSector; !isChainEnd(s);) {
    int32_t next = 0;
    if (!nextLink(document, s, &next) || iOLEcheckLink(document, s, next) == 1 || n == bound)
      return kOpenFailed;
    ++n;
    s = next;
  }

  const int32_t entries = n + 1;
  if (entries < kChainLowEntries) {
    document->chainLow = static_cast<int32_t *>(docAlloc(document, 4u * entries));
    if (document->chainLow == nullptr)
      return kOpenFailed;
  } else {
    document->chainLow = static_cast<int32_t *>(docAlloc(document, 4u * kChainLowEntries));
    if (document->chainLow == nullptr)
      return kOpenFailed;
    // With exactly kChainLowEntries entries the terminator fits in the first part.
    if (entries > kChainLowEntries) {
      document->chainHigh =
          static_cast<int32_t *>(docAlloc(document, 4u * (entries - kChainLowEntries)));
      if (document->chainHigh == nullptr)
        return kOpenFailed;
    }
  }

  int32_t i = 0;
  for (int32_t s = entry.startSector; !isChainEnd(s) && i < n; ++i) {
    setChainAt(document, i, s);
    if (!nextLink(document, s, &s))
      return kOpenFailed;
  }
  setChainAt(document, n, cfb::ENDOFCHAIN);
  document->chainEntries = entries;
  return kOpenOk;
}

int32_t OLE_CALL lOLEseek(OLEDocument *document, int32_t lOffset, int32_t iFromWhere) {
  if (document == nullptr || document->chainLow == nullptr)
    return -1;
  int64_t p = 0;
  switch (iFromWhere) {
  case 0:
    p = lOffset;
    break;
  case 1:
    p = static_cast<int64_t>(document->position) + lOffset;
    break;
  case 2:
    p = static_cast<int64_t>(document->streamSize) + lOffset;
    break;
  default:
    return -1;
  }
  if (p < 0)
    p = 0;
  if (p > document->streamSize)
    p = document->streamSize;
  document->position = static_cast<int32_t>(p);
  if (document->streamSize == 0)
    return 0; // no sector to place the I/O object in

  const int32_t unit =
      document->inMiniStream == 1 ? document->miniSectorSize : document->sectorSize;
  int32_t q = document->position;
  int32_t past = 0;
  int32_t i = q / unit;
  if (i >= document->chainEntries - 1) {
    // Only the end of a stream that fills its last unit maps onto the terminator: to the byte
    // just past that unit. Any other position there has no sector.
    const bool endOfFullUnit =
        i == document->chainEntries - 1 && q % unit == 0 && q == document->streamSize && q > 0;
    if (!endOfFullUnit)
      return -1;
    q -= 1;
    past = 1;
    i = q / unit;
  }
  const int32_t e = chainAt(document, i);
  int32_t sector = e;
  int32_t byteOffset = q % unit;
  if (document->inMiniStream == 1) {
    const int32_t k = e / document->miniPerSector;
    if (e < 0 || k >= document->miniContainerCount)
      return -1;
    sector = document->miniContainer[k];
    byteOffset = (e % document->miniPerSector) * document->miniSectorSize + q % unit;
  }
  int32_t target = 0;
  if (!sectorOffset(document, sector, byteOffset + past, &target))
    return -1;
  if (document->io->seek(document->io, target, 0) == 0)
    return -1;
  return lOLEtell(document);
}

int32_t OLE_CALL lOLEtell(OLEDocument *document) {
  return document == nullptr ? -1 : document->position;
}

int32_t OLE_CALL lOLEread(OLEDocument *document, void *buffer, uint32_t length) {
  if (document == nullptr || buffer == nullptr || document->chainLow == nullptr)
    return 0;
  if (document->position < 0 || document->position > document->streamSize)
    return 0;
  const uint32_t available = static_cast<uint32_t>(document->streamSize - document->position);
  if (length > available)
    length = available;
  const int32_t unit =
      document->inMiniStream == 1 ? document->miniSectorSize : document->sectorSize;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t piece = static_cast<uint32_t>(unit - document->position % unit);
  int32_t total = 0;
  while (length > 0) {
    if (lOLEseek(document, document->position, 0) == -1)
      break;
    if (piece > length)
      piece = length;
    const int32_t got = document->io->read(document->io, out + total, static_cast<int32_t>(piece));
    if (got != static_cast<int32_t>(piece))
      break;
    total += static_cast<int32_t>(piece);
    document->position += static_cast<int32_t>(piece);
    length -= piece;
    piece = static_cast<uint32_t>(unit);
  }
  return total;
}

int32_t OLE_CALL iOLEcloseStream(OLEDocument *document, const char *) {
  if (document == nullptr)
    return 0;
  if (document->chainLow != nullptr) {
    releaseChain(document);
    return 1;
  }
  if (document->writeEntry != nullptr) {
    document->writeEntry = nullptr;
    return 1;
  }
  return 0;
}
