// Entries as handles that cannot stand for another entry, names as stored, and messages that name
// the file and the entry with a code for each kind of damage and refusal.
#include "lmolefio.hpp"

#include "support/cfb_image.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using lmolefio::Entry;
using lmolefio::errc;
using lmolefio::File;
using lmolefio::Update;
using olet::CfbBuilder;
using olet::patternBytes;

// /a (a stream), /b (a stream), /S (a storage) holding /S/x.
void writeSample(const std::string &path) {
  // The sizes 5000, 100 and 300 differ so that a later check can tell by size which stream stands
  // at a path. The first is above the 4096-byte cutoff for the mini stream, the other two below
  // it.
  lmolefio::Writer w = lmolefio::Writer::create(path);
  w.create_stream("/a", patternBytes(5000, 1));
  w.create_stream("/b", patternBytes(100, 2));
  // The storage comes before /S/x, since the writer refuses a stream whose parent is missing.
  w.create_storage("/S");
  w.create_stream("/S/x", patternBytes(300, 3));
  w.commit();
}

// Every operation that takes an Entry, tried with a handle that is not good any more: each is
// refused as stale and nothing changes.
void expectStale(Update &u, const Entry &handle) {
  std::error_code ec;
  std::vector<uint8_t> buffer(10);
  // The other arguments are good ones, so the handle is what the refusal is about.
  u.write(handle, 0, "new", 3, ec);
  EXPECT_EQ(ec, errc::stale_entry) << "write";
  EXPECT_EQ(u.read(handle, 0, buffer.data(), buffer.size(), ec), 0u);
  EXPECT_EQ(ec, errc::stale_entry) << "read";
  u.read_all(handle, ec);
  EXPECT_EQ(ec, errc::stale_entry) << "read_all";
  u.resize(handle, 0, ec);
  EXPECT_EQ(ec, errc::stale_entry) << "resize";
  u.replace(handle, std::string("x"), ec);
  EXPECT_EQ(ec, errc::stale_entry) << "replace";
  u.set_meta(handle, lmolefio::EntryMeta{}, ec);
  EXPECT_EQ(ec, errc::stale_entry) << "set_meta";
  // The handle may have stood for a stream or for a storage, and the same code is expected from
  // calls that suit one kind alone. Staleness therefore has to be found before the entry's kind is
  // looked at.
  u.children(handle, ec);
  EXPECT_EQ(ec, errc::stale_entry) << "children";
  // The throwing form must carry the same code and also say which file it concerns, both as a
  // field and at the head of the message.
  try {
    u.write(handle, 0, "new", 3);
    ADD_FAILURE() << "no throw";
  } catch (const lmolefio::error &e) {
    EXPECT_EQ(e.code(), errc::stale_entry);
    EXPECT_EQ(e.file(), u.file_name());
    EXPECT_NE(std::string(e.what()).find(u.file_name() + ": "), std::string::npos) << e.what();
  }
}

TEST(CppHandles, AnEntryRemovedMovedOrReplacedIsStaleNeverAnotherStream) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("file.cfb");
  const struct {
    const char *what;
    const char *handle; // taken before the change
    std::function<void(Update &)> change;
    // The file's streams afterwards, as paths and sizes, for nothing else to have changed.
    std::vector<std::pair<const char *, uint64_t>> after;
  } cases[] = {
      {"remove", "/a", [](Update &u) { u.remove("/a"); }, {{"/b", 100}, {"/S/x", 300}}},
      {"remove the storage it is in",
       "/S/x",
       [](Update &u) { u.remove("/S"); },
       {{"/a", 5000}, {"/b", 100}}},
      {"remove the storage", "/S", [](Update &u) { u.remove("/S"); }, {{"/a", 5000}, {"/b", 100}}},
      {"move",
       "/a",
       [](Update &u) { u.move("/a", "/S/a2"); },
       {{"/S/a2", 5000}, {"/b", 100}, {"/S/x", 300}}},
      {"rename",
       "/b",
       [](Update &u) { u.move("/b", "/c"); },
       {{"/a", 5000}, {"/c", 100}, {"/S/x", 300}}},
      {"remove, then a new stream in its slot",
       "/a",
       [](Update &u) {
         // The index is noted before the removal, as the path finds nothing afterwards.
         const int32_t old = u.find("/a").index;
         u.remove("/a");
         const Entry made = u.create_stream("/new", patternBytes(40, 4));
         // With the slot reused, the old handle's index points at /new. A handle checked by index
         // alone would write into that stream, so this case needs the index to be the same.
         EXPECT_EQ(made.index, old) << "the slot was not reused: the case tests nothing";
       },
       {{"/new", 40}, {"/b", 100}, {"/S/x", 300}}},
      {"remove, commit, a new stream in its slot",
       "/a",
       [](Update &u) {
         // The same reuse with a commit in between, so the mark that makes a handle stale has to
         // outlast the commit.
         u.remove("/a");
         u.commit();
         u.create_stream("/new", patternBytes(40, 4));
       },
       {{"/new", 40}, {"/b", 100}, {"/S/x", 300}}},
      {"remove and make it again",
       "/b",
       [](Update &u) {
         // The path exists again, so looking the handle up by path would wrongly succeed. The new
         // size of 7 against the old 100 shows which stream is there.
         u.remove("/b");
         u.create_stream("/b", patternBytes(7, 5));
       },
       {{"/a", 5000}, {"/b", 7}, {"/S/x", 300}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The file is written anew for each case, because the case before has committed its change to
    // it.
    writeSample(path);
    Update u = Update::open(path);
    // Taken before the change and kept through it and the commit; expectStale then tries it at
    // both points.
    const Entry handle = u.find(c.handle);
    c.change(u);
    expectStale(u, handle);
    u.commit();
    expectStale(u, handle); // and after the commit
    const File file = File::open(path);
    size_t streams = 0;
    // The count together with the sizes by path rules out a stream too many as well as one missing
    // or altered by the refused calls.
    for (const lmolefio::WalkEntry &item : file.walk())
      streams += item.entry.is_stream();
    EXPECT_EQ(streams, c.after.size());
    for (const auto &[at, size] : c.after)
      EXPECT_EQ(file.find(at).size, size) << at;
  }
}

TEST(CppHandles, GoodHandlesLastAcrossCommitsAndOthersChanges) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("file.cfb");
  writeSample(path);
  Update u = Update::open(path);
  const Entry a = u.find("/a");
  const Entry x = u.find("/S/x");
  // A commit with nothing changed; the handles taken before it are used below and must still work.
  u.commit();
  u.remove("/b");                          // another entry's change
  u.move("/S", "/T");                      // x moves along with its storage, itself unchanged
  u.create_stream("/c", std::string("c")); // perhaps in /b's slot
  // Three bytes over the start of the stream, so its size stays 5000.
  u.write(a, 0, "AAA", 3);
  // The handle was found as /S/x and the stream is now /T/x; it follows the entry, not the path.
  u.replace(x, std::string("replaced"));
  EXPECT_EQ(u.read_all(a).size(), 5000u);
  EXPECT_EQ(u.read_all("/T/x"), (std::vector<uint8_t>{'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'}));
  // A handle from another Update, or from a File, of the same file names nothing here.
  std::error_code ec;
  const File file = File::open(path);
  // The handle comes from a File, so although it names /a of the same file on disk, the Update
  // refuses it. The next two checks try an Update's handle on a File, and one File's handle on
  // another File.
  u.write(file.find("/a"), 0, "z", 1, ec);
  EXPECT_EQ(ec, errc::stale_entry);
  file.open_stream(a, ec);
  EXPECT_EQ(ec, errc::stale_entry);
  const File other = File::open(path);
  other.open_stream(file.find("/a"), ec);
  EXPECT_EQ(ec, errc::stale_entry);
  u.commit();
  const File back = File::open(path);
  EXPECT_EQ(back.read_all("/a")[0], 'A');
  EXPECT_FALSE(back.exists("/b"));
}

TEST(CppHandles, WriterEntriesNameWhatTheWriterMade) {
  lmolefio::Writer w = lmolefio::Writer::create_in_memory();
  const Entry s = w.create_storage("/S");
  const Entry d = w.create_stream("/S/data", std::string("12345"));
  EXPECT_EQ(s.name, "S");
  EXPECT_TRUE(s.is_storage());
  // The size is known from the entry the writer returns, before any commit.
  EXPECT_EQ(d.size, 5u);
  EXPECT_TRUE(d.is_stream());
  lmolefio::EntryMeta meta;
  meta.class_id[0] = 0x42;
  meta.state_bits = 7;
  // One time is given as a time_point and the other as a raw FILETIME, so both ways of setting a
  // time are covered.
  meta.created = lmolefio::time_point(std::chrono::hours(48));
  meta.modified_filetime = 123456789;
  w.set_meta(s, meta);
  lmolefio::EntryMeta later;
  later.state_bits = 9;
  // The mask picks the state bits out of an otherwise default EntryMeta. Without it, the class id
  // and the times set just before would be overwritten with zeros.
  w.set_meta(s, later, lmolefio::meta_field::state_bits); // the rest stays as set
  // Here meta is full but the mask lets the modification time through alone, so the creation time
  // stays 0 and reads back as no time at all.
  w.set_meta("/S/data", meta, lmolefio::meta_field::modified);
  lmolefio::Writer other = lmolefio::Writer::create_in_memory();
  std::error_code ec;
  // s was made by w, so another writer must refuse it, even though it is a valid handle where it
  // came from.
  other.set_meta(s, meta, ec);
  EXPECT_EQ(ec, errc::stale_entry);
  w.commit();
  const File file = File::open_bytes(w.bytes());
  const Entry back = file.find("/S");
  EXPECT_EQ(back.class_id[0], 0x42);
  EXPECT_EQ(back.state_bits, 9u);
  EXPECT_EQ(back.created, lmolefio::time_point(std::chrono::hours(48)));
  EXPECT_EQ(back.modified_filetime, 123456789u);
  const Entry data = file.find("/S/data");
  EXPECT_EQ(data.modified_filetime, 123456789u);
  EXPECT_EQ(data.created_filetime, 0u);
  EXPECT_FALSE(data.created);
  // What an entry holds, copied exactly, FILETIMEs as stored.
  const lmolefio::EntryMeta copied = lmolefio::EntryMeta::of(back);
  EXPECT_EQ(copied.created_filetime, back.created_filetime);
  EXPECT_EQ(copied.state_bits, 9u);
}

TEST(CppNames, RawNameIsEveryUnitTheStoredLengthCovers) {
  CfbBuilder b;
  olet::DirEntry publisher; // a length of 32 bytes with the name's 0 unit earlier
  // Sixteen units, matching the 32 bytes of the length. The stored length counts the closing 0
  // unit, so raw_name below has 15 units: the three letters and twelve zeros. The name itself ends
  // at the first 0.
  publisher.units = {'E', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  publisher.nameLength = 32;
  const int p = b.addEntry(publisher, CfbBuilder::kRoot, patternBytes(10, 1));
  olet::DirEntry mac; // "R" stored with a length of 2, no 0 unit counted
  mac.units = {'R', 0};
  // Two bytes cover one unit, and here that is the letter and not a closing 0. Dropping the last
  // unit without looking would leave an empty name.
  mac.nameLength = 2;
  const int m = b.addEntry(mac, CfbBuilder::kRoot, patternBytes(10, 2));
  const olet::CfbFile image = b.build();
  const File file = File::open(image.bytes().data(), image.size());
  const Entry e = file.entry(p);
  EXPECT_EQ(e.name, "Esc");
  EXPECT_EQ(e.name_units, u"Esc");
  EXPECT_EQ(e.raw_name, lmolefio::units({'E', 's', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(file.entry(m).raw_name, u"R");
  EXPECT_EQ(file.entry(m).name_units, u"R");
  // An ordinary entry for comparison: its length counts one closing 0, which raw_name leaves out.
  EXPECT_EQ(file.root().raw_name, u"Root Entry");
  // Paths spell the name, not what the length covers.
  EXPECT_EQ(file.find("/Esc").index, p);
}

// A chain that loops, one that links outside the file, and one that ends early: three codes,
// three texts, and the message names the file and the stream.
TEST(CppErrors, EachKindOfDamageHasItsCodeAndNamesFileAndEntry) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  // The 8000 bytes take 16 sectors of 512, and each case rewrites the link of the fourth. A link
  // back to the second sector is a loop, while a free mark in mid-chain counts as a link to no
  // sector and not as an early end.
  const struct {
    const char *what;
    errc code;
    const char *text;
    void (*damage)(olet::CfbFile &, const std::vector<int32_t> &chain);
  } cases[] = {
      {"loop", errc::chain_loop, "returns to a sector it passed",
       [](olet::CfbFile &f, const std::vector<int32_t> &c) { f.setFat(c.at(3), c.at(1)); }},
      {"out of range", errc::chain_out_of_range, "links to no sector",
       [](olet::CfbFile &f, const std::vector<int32_t> &c) { f.setFat(c.at(3), 50000); }},
      {"free link", errc::chain_out_of_range, "links to no sector",
       [](olet::CfbFile &f, const std::vector<int32_t> &c) { f.setFat(c.at(3), cfb::FREESECT); }},
      {"short", errc::stream_damaged, "ends before its size",
       [](olet::CfbFile &f, const std::vector<int32_t> &c) { f.setFat(c.at(3), cfb::ENDOFCHAIN); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CfbBuilder b;
    const int s = b.addStorage(CfbBuilder::kRoot, "Store");
    const int stream = b.addStream(s, "Data", patternBytes(8000, 6));
    olet::CfbFile image = b.build();
    // The chain is read while it is still whole, since the damage is placed by positions in it.
    c.damage(image, image.chain(stream));
    const std::string path = dir.file(std::string(c.what) + ".cfb");
    {
      // The inner block closes the stream, so the bytes are on disk before the file is opened
      // below.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char *>(image.bytes().data()),
                static_cast<std::streamsize>(image.size()));
    }
    // Both ways of opening must report the same damage with the same code and text.
    for (const bool c_interface : {false, true}) {
      SCOPED_TRACE(c_interface ? "22 slots' context" : "64-bit context");
      const File file = File::open(path, File::OpenOptions{c_interface});
      std::error_code ec;
      file.read_all("/Store/Data", ec);
      EXPECT_EQ(ec, c.code);
      EXPECT_NE(ec.message().find(c.text), std::string::npos) << ec.message();
      // Reading by handle must name the entry as fully as reading by path does, so the path in the
      // error has to be found from the handle.
      for (const bool byEntry : {false, true}) {
        try {
          if (byEntry)
            file.read_all(file.find("/Store/Data"));
          else
            file.read_all("/Store/Data");
          ADD_FAILURE() << "no throw";
        } catch (const lmolefio::error &e) {
          EXPECT_EQ(e.code(), c.code);
          EXPECT_EQ(e.file(), path);
          EXPECT_EQ(e.path(), "/Store/Data");
          // The full form is file, path and message, parted by colons. ec holds the message from
          // the call that did not throw.
          EXPECT_EQ(std::string(e.what()), path + ": /Store/Data: " + ec.message());
        }
      }
    }
  }
}

// The slot underneath, as a C host asks it: sound, short, looping and outlying chains, a mini
// stream's among them, and what is no stream.
TEST(CppErrors, StreamChainSlotTellsHowAChainStands) {
  OLEExtInterface ext{};
  // The slot is checked before use, and a missing one ends the test here instead of calling
  // through a null pointer.
  ASSERT_TRUE(OLE_EXT_HAS_SLOT(GetOLEExtInterface(&ext, sizeof ext), iOLEextStreamChain));
  CfbBuilder b;
  const int sound = b.addStream(CfbBuilder::kRoot, "Sound", patternBytes(5000, 1));
  const int cut = b.addStream(CfbBuilder::kRoot, "Cut", patternBytes(5000, 2));
  const int loop = b.addStream(CfbBuilder::kRoot, "Loop", patternBytes(5000, 3));
  const int mini = b.addStream(CfbBuilder::kRoot, "Mini", patternBytes(300, 4));
  olet::CfbFile image = b.build();
  // Of the ten sectors that 5000 bytes need, three are left, so the chain holds 1536 bytes.
  image.setFat(image.chain(cut).at(2), cfb::ENDOFCHAIN);
  // The sixth sector links back to the first.
  image.setFat(image.chain(loop).at(5), image.chain(loop).at(0));
  // A stream of 300 bytes lies in 64-byte mini sectors, five of them, so its links are in the mini
  // FAT. The third now points far outside it.
  image.setMiniFat(image.chain(mini).at(2), 100000);
  const File file = File::open(image.bytes().data(), image.size());
  // A damaged chain is still a successful call with result 0, and the state tells the damage.
  // Index 0 is the root, which has no stream to ask about, and 99 is no entry.
  const struct {
    int index;
    int32_t result, state;
  } cases[] = {{sound, 0, OLE_CHAIN_SOUND}, {cut, 0, OLE_CHAIN_SHORT},
               {loop, 0, OLE_CHAIN_LOOP},   {mini, 0, OLE_CHAIN_OUT_OF_RANGE},
               {0, OLEERR_NOTFOUND, -1},    {99, OLEERR_BADARG, -1}};
  for (const auto &c : cases) {
    // Preset to -1 so that a refused call can be seen to leave the state as it was.
    int32_t state = -1;
    EXPECT_EQ(ext.iOLEextStreamChain(file.native_handle(), c.index, &state), c.result) << c.index;
    EXPECT_EQ(state, c.state) << c.index;
  }
  // The place for the state is required, even for a sound stream.
  EXPECT_EQ(ext.iOLEextStreamChain(file.native_handle(), sound, nullptr), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextStreamChain(nullptr, sound, nullptr), OLEERR_BADARG);
}

TEST(CppErrors, RefusalsSayWhatAndWhyAboutThePathConcerned) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("file.cfb");
  writeSample(path);
  // One Update serves all the cases, which works because a refused operation leaves the file as it
  // was.
  Update u = Update::open(path);
  // The path named is the one at fault, not always the one passed in: creating /S/Q/R/x names
  // /S/Q, the first storage missing. Names match without regard to case, so /S/X clashes with /S/x
  // and /s/deeper/T lies inside /S.
  const struct {
    const char *what;
    std::function<void(Update &)> op;
    errc code;
    const char *about; // the path the error names
  } cases[] = {
      {"a storage into itself", [](Update &x) { x.move("/S", "/S/T"); }, errc::move_into_itself,
       "/S/T"},
      {"into itself, other case", [](Update &x) { x.move("/S", "/s/deeper/T"); },
       errc::move_into_itself, "/s/deeper/T"},
      {"a missing new parent", [](Update &x) { x.move("/a", "/Nowhere/a"); }, errc::not_found,
       "/Nowhere"},
      {"a stream as new parent", [](Update &x) { x.move("/a", "/b/a"); }, errc::not_a_storage,
       "/b"},
      {"a missing source", [](Update &x) { x.move("/zz", "/yy"); }, errc::not_found, "/zz"},
      {"create under a missing storage", [](Update &x) { x.create_stream("/S/Q/R/x"); },
       errc::not_found, "/S/Q"},
      {"create under a stream", [](Update &x) { x.create_storage("/a/x"); }, errc::not_a_storage,
       "/a"},
      {"a name taken", [](Update &x) { x.create_stream("/S/X"); }, errc::already_exists, "/S/X"},
      {"the root removed", [](Update &x) { x.remove("/"); }, errc::root_refused, "/"},
      {"the root moved", [](Update &x) { x.move("/", "/R"); }, errc::root_refused, "/"},
      {"an empty name", [](Update &x) { x.create_stream("/\\x00"); }, errc::invalid_path, "/\\x00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.op(u);
      ADD_FAILURE() << "no throw";
    } catch (const lmolefio::error &e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.path(), c.about);
      EXPECT_EQ(std::string(e.what()), path + ": " + c.about + ": " + e.code().message());
    }
  }
  // The Writer says the same of a parent missing.
  lmolefio::Writer w = lmolefio::Writer::create(dir.file("new.cfb"));
  try {
    w.create_stream("/Q/R/x");
    ADD_FAILURE() << "no throw";
  } catch (const lmolefio::error &e) {
    EXPECT_EQ(e.code(), errc::not_found);
    // The writer names the direct parent, /Q/R, although /Q is missing as well; Update, in the
    // cases above, names the first missing storage.
    EXPECT_EQ(e.path(), "/Q/R");
    EXPECT_EQ(e.file(), dir.file("new.cfb"));
  }
  // Nothing known but the code: the message alone, with no empty name before it.
  EXPECT_EQ(std::string(lmolefio::error(make_error_code(errc::bad_time)).what()),
            make_error_code(errc::bad_time).message());
  // With no file and no path, the entry's index is what is left to name it by.
  EXPECT_EQ(std::string(lmolefio::error(make_error_code(errc::closed), "", "", 3).what()),
            "entry 3: the object is closed");
}

} // namespace
