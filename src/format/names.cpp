/*
 * Folds UTF-16 units through a sorted table of runs, orders names by the folded units, and cuts
 * backslash paths into pieces. compareNameUnits lets length decide first and folds only names of
 * equal length. splitPath separates the last name from its storages and PathComponents walks such
 * a storage path from the root. Both cut names at kMaxNameChars, so an overlong name comes out the
 * same from either.
 */
#include "format/names.h"

#include "format/upper_case_table.h"

#include <cstring>

namespace cfb {

uint16_t upperUnitFromTable(uint16_t unit) {
  // The last run that starts at or before unit; runs are sorted and do not overlap.
  size_t low = 0;
  size_t high = sizeof kUpperCaseRuns / sizeof kUpperCaseRuns[0];
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (kUpperCaseRuns[mid].first <= unit)
      low = mid + 1;
    else
      high = mid;
  }
  // low now counts the runs that start at or before unit; at 0 there is none, and low - 1 would
  // wrap.
  if (low == 0)
    return unit;
  const UpperCaseRun &run = kUpperCaseRuns[low - 1];
  // A run may skip units: one from 0x100 with stride 2 folds 0x102 but leaves 0x103 as it is.
  if (unit > run.last || (unit - run.first) % run.stride != 0)
    return unit;
  return static_cast<uint16_t>(unit + run.delta);
}

int compareNameUnits(const uint16_t *a, size_t aCount, const uint16_t *b, size_t bCount) {
  if (aCount != bCount)
    return aCount < bCount ? -1 : 1;
  for (size_t i = 0; i < aCount; ++i) {
    const uint16_t x = upperUnit(a[i]);
    const uint16_t y = upperUnit(b[i]);
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

void splitPath(const char *path, char *storagePath, char *name) {
  storagePath[0] = '\0';
  name[0] = '\0';
  if (path == nullptr)
    return;
  size_t length = 0;
  while (length < kMaxPathChars && path[length] != '\0')
    ++length;
  size_t nameStart = 0;
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == '\\') {
      nameStart = i;
      break;
    }
  }
  if (nameStart > 0) {
    // nameStart is one past the backslash, which is dropped: "A\B\C" has nameStart 4 and gives
    // "A\B" and "C".
    std::memcpy(storagePath, path, nameStart - 1);
    storagePath[nameStart - 1] = '\0';
  }
  size_t nameLength = length - nameStart;
  if (nameLength > kMaxNameChars)
    nameLength = kMaxNameChars;
  std::memcpy(name, path + nameStart, nameLength);
  name[nameLength] = '\0';
}

PathComponents::PathComponents(const char *storagePath)
    : rest_(storagePath), done_(storagePath == nullptr || storagePath[0] == '\0') {
  if (!done_ && rest_[0] == '\\')
    ++rest_;
}

bool PathComponents::next(char *component) {
  if (done_)
    return false;
  const char *end = std::strchr(rest_, '\\');
  const size_t length = end != nullptr ? static_cast<size_t>(end - rest_) : std::strlen(rest_);
  const size_t kept = length > kMaxNameChars ? kMaxNameChars : length;
  std::memcpy(component, rest_, kept);
  component[kept] = '\0';
  // After a trailing backslash rest_ stands on the terminator, so "A\" yields "A" and then one
  // empty component.
  if (end != nullptr)
    rest_ = end + 1;
  else
    done_ = true;
  return true;
}

} // namespace cfb
