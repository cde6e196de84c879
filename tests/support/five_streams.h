// A small file with a chain of every kind, for the tests of where things lie and what can be
// taken back (sector map, recovery, salvage): under the root Big (5000 bytes, 10 sectors) and
// Small (100 bytes, 2 mini sectors), and the storage Sub with Inner (700 bytes, 11 mini sectors)
// and Other (4096 bytes, 8 sectors). Each stream holds a pattern of its own (patternBytes, seeds 1
// to 4 in that order), so that bytes read from a wrong place show.
#ifndef LMOLEFIO_TESTS_SUPPORT_FIVE_STREAMS_H
#define LMOLEFIO_TESTS_SUPPORT_FIVE_STREAMS_H

#include "support/cfb_image.h"
#include "support/test_data.h"

namespace olet {

// Directory indices of the five entries.
enum { kBig = 1, kSmall = 2, kSub = 3, kInner = 4, kOther = 5 };

inline CfbBuilder fiveStreams(int sectorShift = 9, ByteOrder order = ByteOrder::Little) {
  CfbBuilder b(sectorShift, order);
  b.addStream(CfbBuilder::kRoot, "Big", patternBytes(5000, 1));
  b.addStream(CfbBuilder::kRoot, "Small", patternBytes(100, 2));
  const int sub = b.addStorage(CfbBuilder::kRoot, "Sub");
  b.addStream(sub, "Inner", patternBytes(700, 3));
  b.addStream(sub, "Other", patternBytes(4096, 4));
  return b;
}

// Inner hung off no tree: Sub's child is Other alone.
inline void hideInner(CfbFile &f) {
  f.setDirField(kSub, cfb::kDirChild, kOther);
  f.setDirField(kOther, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
  f.setDirField(kOther, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
}

} // namespace olet

#endif
