// Changing a compound file in place. An update context holds the committed state's tables and
// directory, applies changes to copies of them, and commits by switching the header: every sector
// the committed state uses stays untouched until the new header is on disk, so a crash at any
// write leaves either the old state or the new one.
//
// Rules that make that hold:
// - A regular sector is allocated only when the committed state does not use it (its FAT entry is
//   free, or it lies past the end of the file or of the FAT). Sectors this change frees are free in
//   the new FAT but are not handed out again before a commit.
// - A committed sector that would change (a stream's data sector, a sector of the directory, of the
//   mini FAT, of the mini stream, of the FAT or DIFAT) is copied to a fresh sector first and the
//   chain relinked to the copy.
// - Mini sectors and directory entries may be reused at once: the sector that holds them is itself
//   copied before it changes.
// Commit: everything but the header goes to fresh sectors, then flush, the 512-byte header in one
// write, flush.
//
// Memory comes from the C++ runtime heap; OLEERR_NOMEMORY when it gives nothing.
#ifndef LMOLEFIO_UPDATE_UPDATE_H
#define LMOLEFIO_UPDATE_UPDATE_H

#include "lmolefio_ext.h"
#include "reader/file_model.h"
#include "update/dir_records.h"
#include "update/sibling_tree.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The rooms: update_load.cpp (opening, the committed state), allocation.cpp (the FAT and which
// sectors a change may take), stream_data.cpp (streams' bytes, the mini stream), entries.cpp
// (directory entries: create, remove, move, metadata), sibling_tree.* (the children's trees),
// commit.cpp (the tables to fresh sectors, the header).
namespace update {

// A running 64-bit digest of bytes given in pieces of any size (the same value for any split).
struct Digest {
  uint64_t value = 0x9E3779B97F4A7C15ull;
  uint64_t length = 0;
  uint64_t tail = 0; // the bytes of a word not yet whole
  void add(const uint8_t *bytes, size_t n);
  uint64_t final() const;
};

// The file as a commit would leave it, for reading only: the file as it stands with a new header
// laid over its first 512 bytes.
struct PendingView {
  OLEIo64 io; // first, so that the model's pointer is the view's
  OLEIo64 *base;
  uint8_t header[512] = {};
  int64_t position = 0;
  explicit PendingView(OLEIo64 *over);
};

} // namespace update

struct OLEUpdate {
public:
  // Opens the file behind io for change: takes io's hold on the file (its lock slot, when it has
  // one), waiting up to waitMs milliseconds (-1: as long as it takes), and refuses a file whose
  // check finds damage a change would spread (refusal.h). 0, OLEERR_BADARG (null, or io without
  // read, write, seek, size or flush), OLEERR_LOCKED, OLEERR_IOOPEN (the hold could not be
  // taken), OLEERR_DAMAGED (why names the finding), OLEERR_CORRUPT (not a compound file this
  // library reads), OLEERR_NOMEMORY. why (may be null with size 0) says why for a refusal.
  static int32_t open(OLEIo64 *io, int32_t waitMs, OLEUpdate **out, char *why, size_t size);
  // Drops what no commit wrote: the file is cut back to its committed length, and the hold is
  // given back.
  ~OLEUpdate();
  OLEUpdate(const OLEUpdate &) = delete;
  OLEUpdate &operator=(const OLEUpdate &) = delete;

  int32_t entryCount() const { return dir_.count(); }
  // True for a storage or the root.
  bool storageAt(int32_t index) const { return dir_.storage(index); }
  int32_t entryInfo(int32_t index, OLEEntryInfo *info) const;
  int32_t findChild(int32_t storage, const uint16_t *units, size_t count, int32_t *index);
  int32_t listChildren(int32_t storage, std::vector<int32_t> *out);
  int32_t create(int32_t parent, const uint16_t *units, size_t count, int32_t type, int32_t *index);
  int32_t read(int32_t index, uint64_t offset, void *buffer, int32_t length, int32_t *got);
  int32_t write(int32_t index, uint64_t offset, const void *buffer, int32_t length);
  int32_t setSize(int32_t index, uint64_t size);
  int32_t remove(int32_t parent, int32_t index);
  int32_t move(int32_t oldParent, int32_t index, int32_t parent, const uint16_t *units,
               size_t count);
  int32_t setMeta(int32_t index, const OLEEntryMeta &meta, int32_t fields);
  int32_t commit();
  // True while a change is held that no commit has written.
  bool changed() const { return changed_; }
  // Set by the interface after a failed commit: the context is then only closed.
  bool broken = false;
  // Why the last operation that failed was refused, in words ("" when it gave no reason).
  const std::string &message() const { return message_; }
  // Says that the stream at index will hold size bytes: OLEERR_TOOLARGE at once, before anything
  // is written, when the file cannot hold them; 0 otherwise (nothing changes).
  int32_t reserve(int32_t index, uint64_t size);

private:
  // A stream whose bytes this change has touched or read: a small one as bytes, a large one as its
  // chain. Small streams live in the mini stream once committed; until then, in `bytes`.
  struct Stream {
    bool small = false;
    bool dirty = false;   // small: bytes to place at commit
    bool changed = false; // written or resized by this change
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chain;
    // A large stream written from its start on, piece after piece: the digest of its bytes, which
    // the read-back before the commit compares.
    bool sequential = false;
    update::Digest digest;
  };

  OLEUpdate() : tree_(dir_) {}

  uint32_t get16(const uint8_t *p) const { return dir_.get16(p); }
  uint32_t get32(const uint8_t *p) const { return dir_.get32(p); }
  void put16(uint8_t *p, uint32_t v) const { dir_.put16(p, v); }
  void put32(uint8_t *p, uint32_t v) const { dir_.put32(p, v); }

  // --- loading (update_load.cpp) ---
  int32_t begin(int32_t waitMs);
  int32_t load();
  bool readAt(uint64_t pos, void *buffer, size_t length);
  bool writeAt(uint64_t pos, const void *buffer, size_t length);
  bool readSectorBytes(uint32_t sector, size_t offset, void *buffer, size_t length);
  uint64_t sectorPos(uint32_t sector) const {
    return (static_cast<uint64_t>(sector) + 1) << shift_;
  }

  // --- fields of the directory's records (entries.cpp) ---
  uint64_t entrySize(int32_t index) const;
  void setEntrySize(int32_t index, uint64_t size);
  // A record the change rewrites: its size as the model reads it, stored again.
  void touch(int32_t index);
  uint32_t link(int32_t index, int field) const { return dir_.link(index, field); }
  void setLink(int32_t index, int field, uint32_t value) { dir_.setLink(index, field, value); }
  int32_t freeEntry(int32_t *index);

  // --- allocation (allocation.cpp) ---
  void scanFree();
  // The chain from start, ending after `most` sectors (a stream owns what its size needs: the
  // stored links past them may lead into another's sectors).
  int32_t walkChain(uint32_t start, std::vector<uint32_t> *chain, uint64_t most = UINT64_MAX) const;
  uint32_t committed(uint32_t sector) const;
  bool fresh(uint32_t sector) const;
  void setFat(uint32_t sector, uint32_t value);
  void markDifat(size_t fatIndex);
  int32_t allocate(uint32_t *sector);
  bool takeable(uint32_t sector) const;
  int32_t take(uint32_t sector, uint32_t *out);
  // OLEERR_TOOLARGE (with the message) when `sectors` sectors more than this change has taken
  // would carry the file past what its version holds.
  int32_t roomFor(uint64_t sectors);
  int32_t tooLarge();
  int32_t growFat();
  // Puts a fresh copy in place of chain[i], relinked; start is where the chain's first sector is
  // recorded.
  int32_t relocate(std::vector<uint32_t> &chain, size_t i, uint32_t *start);
  int32_t append(std::vector<uint32_t> &chain, uint32_t *start, uint32_t *sector);
  void freeChain(const std::vector<uint32_t> &chain, size_t from);

  // --- streams (stream_data.cpp) ---
  int32_t stream(int32_t index, Stream **out);
  // Sectors that s needs beyond those it has to hold size bytes in sectors of its own.
  uint64_t sectorsToHold(const Stream &s, uint64_t size) const;
  // stream for a live stream entry; OLEERR_BADARG for any other index.
  int32_t streamAt(int32_t index, Stream **out);
  // Frees the mini chain of a committed small stream of size bytes: the units that size needs
  // and no more (none for an empty stream, whatever its start says).
  void freeMini(uint32_t start, uint64_t size);
  void dropStream(int32_t index);
  int32_t writeLarge(int32_t index, Stream &s, uint64_t offset, const uint8_t *data, size_t length);
  int32_t readMini(uint32_t start, uint64_t size, std::vector<uint8_t> *out);
  int32_t miniImage(uint32_t containerIndex, uint8_t **image);
  int32_t placeSmall(int32_t index, Stream &s);
  int32_t placeSmallStreams();

  // --- commit (commit.cpp) ---
  int32_t placeTable(std::vector<uint32_t> &chain, const uint8_t *data, size_t bytes,
                     const std::vector<uint8_t> &old, uint32_t *start);
  int32_t settleFat();
  void difatImage(size_t j, uint8_t *out) const;
  bool writePending();
  void makeHeader(uint8_t *header) const;
  // Cuts off what the change appended, after a commit that wrote no header.
  void abandon();

  // --- the read-back before the commit (verify.cpp) ---
  int32_t verifyPending(const uint8_t *header);
  int32_t comparePending(FileModel *pending);
  int32_t checkOwnership(FileModel *pending);
  int32_t compareCopiedMini(FileModel *pending);
  // The first `units` units of a committed chain, as runs.
  int32_t committedChain(bool mini, uint32_t start,
                         std::vector<std::pair<uint32_t, uint32_t>> *runs,
                         uint64_t units = UINT64_MAX);
  int32_t mismatch(const char *what);
  int32_t placeAll();
  void settle(const uint8_t *header);

  OLEIo64 *io_ = nullptr;
  OLEAllocator heap_{};                       // the runtime heap, for the file model
  FileModel *model_ = nullptr;                // the committed state as the model read it
  std::unique_ptr<update::PendingView> view_; // what model_ reads through after a commit
  uint32_t shift_ = 9;
  size_t ss_ = 512;        // sector size
  size_t perSector_ = 128; // 32-bit entries in a sector
  uint64_t cutoff_ = 4096;
  uint8_t header_[512] = {};
  uint64_t oldFileSize_ = 0;
  uint64_t oldLimit_ = 0; // sectors below this lie (at least in part) inside the committed file

  std::vector<uint32_t> fat_;
  size_t oldFatSize_ = 0; // entries the committed FAT has
  // Per committed FAT sector: its committed entries, from its first change on (empty before).
  std::vector<std::vector<uint32_t>> oldFat_;
  std::vector<bool> taken_; // per sector: allocated by this change
  // FAT sectors that change and may map sectors to take: the next sector to look at in each.
  std::map<uint32_t, uint32_t> spare_;
  std::vector<uint8_t> mayFree_;    // per FAT sector: it may cover a sector free for this change
  bool guarded_ = false;            // guard_ was filled
  bool rescan_ = false;             // mayFree_ is to be made again (after a commit)
  std::vector<uint8_t> difatDirty_; // per DIFAT sector: its image may have changed
  std::vector<uint8_t> fatDirty_;   // per FAT sector
  std::vector<uint32_t> fatSectors_, oldFatSectors_;
  std::vector<uint32_t> difat_;   // DIFAT sectors in chain order
  std::vector<uint8_t> oldDifat_; // their committed images
  std::vector<uint32_t> oldDifatSectors_;
  uint32_t cursor_ = 0;                // no sector below this can be allocated in this change
  uint64_t top_ = 0;                   // sectors below this are in the file or taken by this change
  uint64_t freeLeft_ = 0;              // fresh sectors inside the committed file not yet taken
  std::unordered_set<uint32_t> guard_; // free in the FAT, but a stored chain reaches them

  std::vector<uint32_t> miniFat_;
  std::vector<uint8_t> oldMiniFatBytes_;
  std::vector<uint8_t> miniFatBytes_; // at commit: the new mini FAT's image
  std::vector<uint32_t> miniFatChain_;
  uint32_t miniFatStart_ = update::kEnd;
  std::vector<uint32_t> miniChain_; // the mini stream's sectors
  uint64_t miniUsed_ = 0;           // mini sectors below this are inside the mini stream

  update::DirRecords dir_;
  std::vector<uint8_t> oldDir_;
  std::vector<uint32_t> dirChain_;
  uint32_t dirStart_ = update::kEnd;
  update::SiblingTree tree_;

  // Sector images to write at commit (all in fresh sectors).
  std::unordered_map<uint32_t, std::vector<uint8_t>> pending_;
  std::map<int32_t, Stream> streams_;
  bool changed_ = false;
  bool opened_ = false;        // open succeeded: the committed length is known
  bool placingTables_ = false; // the commit places its copies (allocate)
  bool held_ = false;          // io's hold on the file was taken
  bool uncertain_ = false;     // a header write was tried and the commit did not end well
  std::string message_;
  uint32_t miniCursor_ = 0;      // at commit: mini sectors below this are placed
  uint64_t miniUsedAtStart_ = 0; // at commit: the mini stream's length in sectors before it
  int32_t freeHint_ = 1;         // no unused directory entry below this
};

#endif
