// The on-disk compound file format, as declarations only. Reader and writer both take every field
// offset, size and sentinel from here.
//
// Header (bytes 0..511 of the file; a 4096-byte sector file pads the header sector to 4096):
//   offset size field
//        0    8 signature D0 CF 11 E0 A1 B1 1A E1 (the reader checks the first four bytes)
//        8   16 header CLSID
//       24    2 minor version                 26  2 major version (3: 512-byte, 4: 4096-byte)
//       28    2 byte order mark (FE FF stored little-endian)
//       30    2 sector shift (9 or 12)        32  2 mini sector shift (6)
//       34    6 reserved                      40  4 number of directory sectors
//       44    4 number of FAT sectors         48  4 first directory sector
//       52    4 transaction signature         56  4 mini stream cutoff (4096)
//       60    4 first mini FAT sector         64  4 number of mini FAT sectors
//       68    4 first DIFAT sector            72  4 number of DIFAT sectors
//       76  436 the first 109 FAT sector numbers
//
// Directory entry (128 bytes):
//   offset size field
//        0   64 name, UTF-16 units ending in a zero unit
//       64    2 name length in bytes, the zero unit included (0: unused entry)
//       66    1 object type            67  1 color (0 red, 1 black)
//       68    4 left sibling           72  4 right sibling          76  4 child
//       80   16 CLSID                  96  4 state bits
//      100    8 creation time         108  8 modification time
//      116    4 starting sector       120  4 size, low 32 bits     124  4 size, high 32 bits
//
// Sector N begins at byte (N + 1) << sectorShift: the header occupies the place of sector -1.
#ifndef LMOLEFIO_FORMAT_COMPOUND_FILE_H
#define LMOLEFIO_FORMAT_COMPOUND_FILE_H

#include <cstdint>

namespace cfb {

// Special sector numbers.
constexpr int32_t FREESECT = -1;
constexpr int32_t ENDOFCHAIN = -2;
constexpr int32_t FATSECT = -3;
constexpr int32_t DIFSECT = -4;
constexpr int32_t MAXREGSECT_NEGATIVE = -4; // a start sector below this is corrupt

// Directory link meaning "none".
constexpr int32_t NOSTREAM = -1;

// Signature: the reader compares only the first kSignatureChecked bytes.
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr int kSignatureChecked = 4;

// Header geometry.
constexpr int kHeaderSize = 512;
constexpr int kHeaderDifatEntries = 109;
constexpr uint16_t kByteOrderMark = 0xFFFE;

// Header field offsets.
constexpr int kHdrClsid = 8;
constexpr int kHdrMinorVersion = 24;
constexpr int kHdrMajorVersion = 26;
constexpr int kHdrByteOrder = 28;
constexpr int kHdrSectorShift = 30;
constexpr int kHdrMiniSectorShift = 32;
constexpr int kHdrReserved = 34;
constexpr int kHdrDirSectorCount = 40;
constexpr int kHdrFatSectorCount = 44;
constexpr int kHdrFirstDirSector = 48;
constexpr int kHdrTransactionSignature = 52;
constexpr int kHdrMiniStreamCutoff = 56;
constexpr int kHdrFirstMiniFatSector = 60;
constexpr int kHdrMiniFatSectorCount = 64;
constexpr int kHdrFirstDifatSector = 68;
constexpr int kHdrDifatSectorCount = 72;
constexpr int kHdrDifat = 76;

// Sector shifts the reader accepts, and the writer's fixed geometry.
constexpr uint32_t kSectorShiftV3 = 9;
constexpr uint32_t kSectorShiftV4 = 12;
constexpr uint32_t kMiniSectorShift = 6;
constexpr int32_t kMiniStreamCutoff = 4096;
constexpr uint16_t kMinorVersionWritten = 0x21;
constexpr uint16_t kMajorVersion3 = 3;
constexpr uint16_t kMajorVersion4 = 4;
// The minor version written in version 4 files (version 3 files keep kMinorVersionWritten).
constexpr uint16_t kMinorVersionV4 = 0x3E;

// Directory entries.
constexpr int kDirEntrySize = 128;
constexpr int kDirNameBytes = 64;
constexpr int kDirMaxNameUnits = 31; // characters, the terminating unit not counted
constexpr int kDirNameLength = 64;
constexpr int kDirType = 66;
constexpr int kDirColor = 67;
constexpr int kDirLeft = 68;
constexpr int kDirRight = 72;
constexpr int kDirChild = 76;
constexpr int kDirClsid = 80;
constexpr int kDirStateBits = 96;
constexpr int kDirCreationTime = 100;
constexpr int kDirModifiedTime = 108;
constexpr int kDirStartSector = 116;
constexpr int kDirSizeLow = 120;
constexpr int kDirSizeHigh = 124;

// Entry types and colors.
constexpr uint8_t kTypeEmpty = 0;
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;
constexpr uint8_t kColorRed = 0;
constexpr uint8_t kColorBlack = 1;

// Limits of this library: table indices and the directory count are 16-bit signed quantities.
constexpr int32_t kMaxTableSectors = 32767;
constexpr int32_t kMaxDirEntries = 32767;

} // namespace cfb

#endif
