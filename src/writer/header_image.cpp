/*
 * Serialises the header fields in on-disk order, each at its format width, through the out buffer.
 * One status runs through the whole sequence: once a put fails, the remaining puts are skipped and
 * that status is returned, so the order of the arrays and loops below is the byte layout itself.
 */
#include "writer/header_image.h"

#include "writer/out_buffer.h"

int32_t OLEHeaderImage::write(OLEOutBuffer *out) const {
  int32_t status = out->putBytes(magic, static_cast<int32_t>(sizeof magic));
  for (uint32_t word : clsid)
    if (status == 0)
      status = out->putU32(word);
  // These fields are held as 32-bit values but take two bytes each on disk; reserved1 is cut to
  // its low half to fit.
  const uint32_t halves[] = {minorVersion, majorVersion,    byteOrderMark,
                             sectorShift,  miniSectorShift, reserved1 & 0xFFFFu};
  for (uint32_t half : halves)
    if (status == 0)
      status = out->putU16(half);
  const uint32_t words[] = {reserved2,
                            static_cast<uint32_t>(dirSectorCount),
                            static_cast<uint32_t>(fatSectorCount),
                            static_cast<uint32_t>(firstDirSector),
                            transactionSignature,
                            static_cast<uint32_t>(miniStreamCutoff),
                            static_cast<uint32_t>(firstMiniFatSector),
                            static_cast<uint32_t>(miniFatSectorCount),
                            static_cast<uint32_t>(firstDifatSector),
                            static_cast<uint32_t>(difatSectorCount)};
  for (uint32_t word : words)
    if (status == 0)
      status = out->putU32(word);
  for (int32_t entry : difat)
    if (status == 0)
      status = out->putU32(static_cast<uint32_t>(entry));
  // With a sector shift of 12 this pads 4096 - 512 = 3584 bytes, so that sector 0 starts on a
  // sector boundary.
  if (status == 0 && sectorShift > cfb::kSectorShiftV3)
    status = out->putZeros((1 << sectorShift) - cfb::kHeaderSize);
  return status;
}
