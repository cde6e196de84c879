// The C++ interface: files of ours, the sample document and files our writer never makes, read
// through File, Stream and IStream; Writer's output read back; both error forms; moves.
#include "lmolefio.hpp"
#include "lmolefio_host.h"

#include "support/cfb_image.h"
#include "support/sparse_cfb.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using lmolefio::errc;
using lmolefio::File;
using olet::CfbBuilder;
using olet::patternBytes;

// Binary mode keeps the bytes untranslated. A file that can't be opened gives an empty vector and
// no failure, so it is the caller's comparison of bytes or size that notices.
std::vector<uint8_t> fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Each line reads depth, type number, size, path: "1 2 64 /1Table" is a stream (2) of 64 bytes
// directly under the root, while 1 marks a storage and 5 the root. One comparison of the lines
// thus covers order, nesting, types and sizes.
std::vector<std::string> walkLines(const File &file) {
  std::vector<std::string> lines;
  for (const lmolefio::WalkEntry &item : file.walk())
    lines.push_back(std::to_string(item.depth) + " " +
                    std::to_string(static_cast<uint32_t>(item.entry.type)) + " " +
                    std::to_string(item.entry.size) + " " + item.path);
  return lines;
}

// The bytes of a stream through the 22 entry points, for comparison.
std::vector<uint8_t> readThroughTable(const File &file, const std::string &name) {
  // The table's functions work on the context inside the File, reached by native_handle(), so the
  // File has to stay open for the whole call.
  OLEInterface ole;
  GetOLEInterface(&ole);
  std::vector<uint8_t> out;
  // Zero means the stream did not open, and the result is then empty. Callers compare against
  // known bytes or a known size, so this can't pass for success.
  if (!ole.iOLEopenStream(file.native_handle(), name.c_str()))
    return out;
  char buffer[1000];
  int32_t n;
  // The loop stops at zero and at a negative count alike, so an error looks like an early end and
  // shows up as a shorter result. A stream of 5000 bytes needs at least five rounds with this
  // buffer.
  while ((n = ole.lOLEread(file.native_handle(), buffer, sizeof buffer)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  ole.iOLEcloseStream(file.native_handle(), name.c_str());
  return out;
}

TEST(CppRead, SampleDocumentWalkFindAndStreams) {
  const File file = File::open(SAMPLE_DOC);
  EXPECT_EQ(file.version(), 3);
  EXPECT_EQ(file.sector_size(), 512u);
  EXPECT_TRUE(file.header().little_endian);
  EXPECT_EQ(file.header().file_size, fs::file_size(SAMPLE_DOC));
  // The order is part of the expectation: a parent comes before its children, and siblings follow
  // the format's order, shorter names first. That is why 1Table (6 characters) precedes ObjectPool
  // (10) and WordDocument (12). Control characters appear as escapes, so \\x01 in the source is
  // four visible characters in the path.
  EXPECT_EQ(walkLines(file),
            (std::vector<std::string>{
                "0 5 0 /", "1 2 64 /1Table", "1 1 0 /ObjectPool", "2 1 0 /ObjectPool/_1",
                "3 2 20 /ObjectPool/_1/\\x01Ole", "3 2 96 /ObjectPool/_1/\\x03PIC",
                "3 2 110 /ObjectPool/_1/\\x03META", "3 2 6 /ObjectPool/_1/\\x03ObjInfo",
                "1 2 5000 /WordDocument", "1 2 136 /\\x05SummaryInformation"}));
  // Looked up as the format compares names; by path or by a sequence of names.
  const lmolefio::Entry word = file.find("/worddocument");
  // The entry carries the name as stored, not the lower-case spelling it was asked for.
  EXPECT_EQ(word.name, "WordDocument");
  EXPECT_EQ(word.name_units, u"WordDocument");
  EXPECT_TRUE(word.is_stream());
  // A sequence of names holds each name raw, with the control character itself as \003, whereas a
  // path would need it written as an escape.
  EXPECT_EQ(file.find(std::vector<std::string>{"ObjectPool", "_1", "\003META"}).size, 110u);
  // The leading slash may be missing and a trailing one is ignored. Comparing indexes shows that
  // both lookups reach the same entry, not merely one of the same name.
  EXPECT_EQ(file.find("ObjectPool/_1/").index, file.find({"ObjectPool", "_1"}).index);
  EXPECT_TRUE(file.find("/").is_root());
  EXPECT_FALSE(file.exists("/ObjectPool/_2"));

  const std::vector<uint8_t> bytes = file.read_all("/WordDocument");
  EXPECT_EQ(bytes.size(), 5000u);
  // The same bytes through the 22 entry points, on a context they read.
  const File classic = File::open(SAMPLE_DOC, File::OpenOptions{true});
  EXPECT_EQ(bytes, readThroughTable(classic, "WordDocument"));
  EXPECT_EQ(classic.read_all("/WordDocument"), bytes);
  EXPECT_EQ(walkLines(classic), walkLines(file));
  const std::vector<lmolefio::Entry> top = file.children(file.root());
  // The indexing below needs four elements, so a wrong count has to end the test here.
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[1].name, "ObjectPool");
  EXPECT_EQ(file.children(top[1]).at(0).name, "_1");
}

// Files our writer never makes: big-endian, 4096-byte sectors, fragmented chains, names beyond
// ASCII, a sibling chain that is no search tree.
TEST(CppRead, ForeignLayouts) {
  struct Case {
    // The shift is the base-2 logarithm of the sector size: 9 gives 512 bytes and format version
    // 3, 12 gives 4096 bytes and version 4.
    int shift;
    olet::ByteOrder order;
    olet::Tree tree;
    bool fragment;
  };
  // The first case is big-endian but otherwise unfragmented and balanced, so a failure in it alone
  // points to the byte order. The other two fragment their chains, once in each sector size.
  for (const Case c : {Case{9, olet::ByteOrder::Big, olet::Tree::Balanced, false},
                       Case{12, olet::ByteOrder::Little, olet::Tree::RightChainAsGiven, true},
                       Case{9, olet::ByteOrder::Little, olet::Tree::RightChain, true}}) {
    SCOPED_TRACE(c.shift);
    CfbBuilder b(c.shift, c.order);
    b.setTree(c.tree);
    b.setFragment(c.fragment);
    const int dir = b.addStorage(CfbBuilder::kRoot, "Dir");
    // 100 bytes lie under the format's 4096-byte cutoff and are stored in the mini stream, while
    // the 9000 bytes of the next stream take sectors of their own: 18 of 512 bytes or 3 of 4096.
    // Reading both covers both kinds of chain.
    b.addStream(dir, "small", patternBytes(100, 1));
    b.addStream(CfbBuilder::kRoot, "large", patternBytes(9000, 2));
    olet::DirEntry wide;
    // The name has a letter beyond ASCII, a surrogate pair for one character, a high surrogate
    // with no partner, and the terminating zero, which name_units below leaves out.
    wide.units = {0x00DC, 'b', 0xD83D, 0xDE00, 0xD800, 0};
    const int odd = b.addEntry(wide, dir, patternBytes(5, 3));
    b.entry(odd).clsid[0] = 0x42;
    b.entry(odd).stateBits = 7;
    b.entry(odd).modifiedTime = 132000000000000000ull;
    const olet::CfbFile image = b.build();

    const File file = File::open(image.bytes().data(), image.size());
    EXPECT_EQ(file.version(), c.shift == 12 ? 4 : 3);
    EXPECT_EQ(file.header().little_endian, c.order == olet::ByteOrder::Little);
    EXPECT_EQ(file.read_all("/Dir/small"), patternBytes(100, 1));
    EXPECT_EQ(file.read_all("/LARGE"), patternBytes(9000, 2));
    // A pair is one character, a lone surrogate is escaped.
    const lmolefio::Entry e = file.find("/Dir/\xC3\x9C"
                                        "b\xF0\x9F\x98\x80\\uD800");
    // The units come back untouched, the unpaired one included, so this is the lossless form of
    // the name.
    EXPECT_EQ(e.name_units, (lmolefio::units{0x00DC, u'b', 0xD83D, 0xDE00, 0xD800}));
    EXPECT_EQ(e.name, "\xC3\x9C"
                      "b\xF0\x9F\x98\x80\xED\xA0\x80");
    EXPECT_EQ(e.class_id[0], 0x42);
    EXPECT_EQ(e.state_bits, 7u);
    // Only the modified time was set on the entry. An unset time arrives as an empty optional, not
    // as a date in 1601.
    EXPECT_FALSE(e.created);
    ASSERT_TRUE(e.modified);
    EXPECT_EQ(lmolefio::to_filetime(*e.modified), 132000000000000000ull);
    EXPECT_EQ(file.open_stream(e).read_all(), patternBytes(5, 3));
    int seen = 0;
    // The walk has to print the very spelling that find accepted above, so a path taken from a
    // walk can be handed back for a lookup. Each match adds one, and exactly one is expected.
    for (const lmolefio::WalkEntry &item : file.walk())
      seen += item.path == "/Dir/\xC3\x9C"
                           "b\xF0\x9F\x98\x80\\uD800";
    EXPECT_EQ(seen, 1);
  }
}

// Over the caller's 32-bit object: opened and closed as the 22 entry points do, and its context
// one they read.
TEST(CppRead, OverTheCallersIoObject) {
  const std::vector<uint8_t> bytes = fileBytes(SAMPLE_DOC);
  OLEIoObject *io = oleHostMemIoNew(bytes.data(), bytes.size());
  ASSERT_NE(io, nullptr);
  {
    // The inner scope ends the File before the object under it is deleted, since the File reads
    // through that object.
    const File file = File::open(*io);
    EXPECT_EQ(file.header().file_size, bytes.size());
    EXPECT_EQ(file.read_all("/WordDocument"), File::open(SAMPLE_DOC).read_all("/WordDocument"));
    EXPECT_EQ(readThroughTable(file, "1Table").size(), 64u);
  }
  oleHostMemIoDelete(io);
  std::error_code ec;
  OLEIoObject *text = oleHostMemIoNew("text", 4);
  File::open(*text, ec);
  // The refusal carries errc::corrupt on this route, where a text file opened by its path reports
  // errc::not_compound_file. Code that handles both routes has to expect both.
  EXPECT_EQ(ec, errc::corrupt);
  oleHostMemIoDelete(text);
}

// A tree that returns to an entry is walked once through each entry.
TEST(CppRead, WalkCutsCycles) {
  CfbBuilder b;
  b.setTree(olet::Tree::Explicit);
  const int s = b.addStorage(CfbBuilder::kRoot, "S");
  const int x = b.addStream(s, "x", "abc");
  // Explicit leaves the links to the test, so the root's child and the storage's child are set by
  // hand.
  b.entry(CfbBuilder::kRoot).child = s;
  b.entry(s).child = x;
  b.entry(x).left = s; // back up the tree
  const olet::CfbFile image = b.build();
  const File file = File::open(image.bytes().data(), image.size());
  // The left link of x leads back to S. Followed blindly, it would list S again beneath itself
  // without end; each of the three entries may appear once.
  EXPECT_EQ(walkLines(file), (std::vector<std::string>{"0 5 0 /", "1 1 0 /S", "2 2 3 /S/x"}));
}

// A file past 4 GiB (sparse, so it costs no disk): positions are 64-bit from the path to the
// istream adapter.
TEST(CppStream, PastFourGiB) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  // The size is 4 GiB plus 20580 bytes. The 100 at the end leaves the last 4096-byte sector partly
  // filled, so the end of the stream is not the end of a sector.
  const uint64_t big = (uint64_t{1} << 32) + 5 * 4096 + 100;
  const std::vector<olet::SparseStream> streams = {
      {"Big", big, {0, (uint64_t{1} << 32) - 4096, big - 300}}, {"small", 50, {}}};
  std::string why;
  olet::SparseLayout layout;
  ASSERT_TRUE(olet::writeSparseCfb(dir.file("big.cfb"), streams, &layout, &why)) << why;
  const File file = File::open(dir.file("big.cfb"));
  // Version 3 limits a stream to 2 GiB, so a stream of this size belongs in a version 4 file.
  EXPECT_EQ(file.version(), 4);
  EXPECT_EQ(file.header().file_size, layout.fileSize);
  const lmolefio::Entry e = file.find("/Big");
  EXPECT_EQ(e.size, big);
  lmolefio::Stream s = file.open_stream(e);
  EXPECT_EQ(s.size(), big);
  // From 4 GiB minus 10, a read of 20 bytes takes ten on each side of the boundary; a position cut
  // to 32 bits would fetch the second ten from the start of the stream. From big - 1 a single byte
  // is left, and the count has to say so.
  for (const uint64_t at : {uint64_t{0}, (uint64_t{1} << 32) - 10, big - 300, big - 1}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(s.seek(static_cast<int64_t>(at)), at);
    uint8_t piece[20] = {};
    const size_t n = s.read(piece);
    EXPECT_EQ(n, std::min<uint64_t>(20, big - at));
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(piece[i], olet::sparseByte(streams, 0, at + i));
  }
  // A second Stream on the same entry starts with a position of its own, whatever the loop above
  // did to s.
  lmolefio::IStream in(file.open_stream(e));
  in.seekg(static_cast<std::streamoff>(big - 300));
  char tail[300];
  in.read(tail, sizeof tail);
  // The request ends exactly at the last byte, so all 300 bytes are counted.
  EXPECT_EQ(in.gcount(), 300);
  EXPECT_EQ(static_cast<uint8_t>(tail[299]), olet::sparseByte(streams, 0, big - 1));
  EXPECT_EQ(file.read_all("/small").size(), 50u);
  // Over the caller's own 64-bit object, which stays the caller's.
  OLEIo64 *io = oleHostFileIo64New(dir.file("big.cfb").c_str(), OLE_HOST_READ, 0);
  // A null object would be dereferenced in the next block, so the test stops here instead.
  ASSERT_NE(io, nullptr);
  {
    const File theirs = File::open(*io);
    EXPECT_EQ(theirs.find("/Big").size, big);
    EXPECT_EQ(theirs.read_all("/small"), file.read_all("/small"));
  }
  // A successful seek after the File is gone shows that closing it left the caller's object open.
  // Deleting it remains the caller's job.
  EXPECT_EQ(io->seek(io, 0, 0), 0);
  oleHostFileIo64Delete(io);
  // The 22 entry points address 32-bit positions only: such a context is refused this file.
  std::error_code ec;
  // The same path opened without this option a few lines up, so the refusal comes from the option
  // and not from the file.
  File::open(dir.file("big.cfb"), File::OpenOptions{true}, ec);
  EXPECT_EQ(ec, errc::too_large);
}

TEST(CppStream, PositionsSeveralAtOnceAndOwnership) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "A", patternBytes(7000, 4));
  b.addStream(CfbBuilder::kRoot, "B", patternBytes(300, 5));
  const olet::CfbFile image = b.build();
  // They are declared outside the block so that they outlive the File they are opened from. Until
  // assigned, they are streams on nothing.
  lmolefio::Stream a, c;
  {
    File file = File::open(image.bytes().data(), image.size());
    a = file.open_stream("/A");
    lmolefio::Stream bs = file.open_stream("/B");
    c = file.open_stream("/A");
    // Interleaved reads keep their own positions.
    uint8_t one[10], two[10];
    EXPECT_EQ(a.read(one), 10u);
    EXPECT_EQ(bs.read(two), 10u);
    EXPECT_EQ(std::vector<uint8_t>(one, one + 10), std::vector<uint8_t>(patternBytes(10, 4)));
    EXPECT_EQ(std::vector<uint8_t>(two, two + 10), std::vector<uint8_t>(patternBytes(10, 5)));
    // c is open on the same entry as a, and the ten bytes read through a have not moved it.
    EXPECT_EQ(c.tell(), 0u);
    File moved = std::move(file);
    EXPECT_FALSE(file); // NOLINT: the moved-from state is part of the contract
    std::error_code ec;
    // A moved-from File still answers: calls with an error form report errc::closed, and
    // entry_count(), which is called without one, gives 0.
    EXPECT_FALSE(file.find("/A", ec));
    EXPECT_EQ(ec, errc::closed);
    EXPECT_EQ(file.entry_count(), 0);
    EXPECT_TRUE(moved.exists("/B"));
  }
  // The streams keep the file open after its File is gone.
  const std::vector<uint8_t> all = patternBytes(7000, 4);
  // The offset counts from the end: 7000 - 100 = 6900.
  EXPECT_EQ(a.seek(-100, std::ios::end), 6900u);
  // read_all starts at the current position, so it gives the last 100 bytes here and not the whole
  // stream.
  EXPECT_EQ(a.read_all(), std::vector<uint8_t>(all.end() - 100, all.end()));
  EXPECT_EQ(a.seek(4000, std::ios::beg), 4000u);
  EXPECT_EQ(a.seek(-1000, std::ios::cur), 3000u);
  std::vector<uint8_t> piece(5000);
  // At 3000 of 7000 only 4000 bytes remain. The rest of the vector is left alone and its size
  // stays 5000, so the returned count is the one to use.
  EXPECT_EQ(a.read(piece), 4000u); // to the end only
  EXPECT_TRUE(std::equal(all.begin() + 3000, all.end(), piece.begin()));
  EXPECT_EQ(a.seek(50000), 7000u); // past the end is the end
  std::error_code ec;
  // A target before the start is an error, unlike one past the end. The position does not move,
  // and the error form returns it: still 7000.
  EXPECT_EQ(a.seek(-1, std::ios::beg, ec), 7000u);
  EXPECT_EQ(ec, errc::bad_argument);
  // 7000 - 7001 is -1, one byte before the start, so the limit is exact for a seek from the end as
  // well.
  EXPECT_THROW(a.seek(-7001, std::ios::end), lmolefio::error);
  // None of the seeks on a touched c, which reads from 0 even though its File is gone.
  EXPECT_EQ(c.read_all(), all);
  lmolefio::Stream d = std::move(c);
  EXPECT_FALSE(c);
  EXPECT_EQ(d.size(), 7000u);
  uint8_t byte;
  // The read on the moved-from stream reports errc::closed, while d carries on with the open
  // stream.
  c.read(&byte, 1, ec);
  EXPECT_EQ(ec, errc::closed);
}

// A chain that ends before the stream's size: both forms say so, after the bytes there are.
olet::CfbFile damagedFile() {
  CfbBuilder b;
  const int s = b.addStream(CfbBuilder::kRoot, "Cut", patternBytes(5000, 6));
  olet::CfbFile image = b.build();
  // 5000 bytes take ten sectors of 512. Ending the chain at index 3 leaves four of them, so 4 *
  // 512 = 2048 bytes can be read while the entry still claims 5000.
  image.setFat(image.chain(s).at(3), cfb::ENDOFCHAIN);
  return image;
}

TEST(CppStream, DamagedChainIsAnErrorNotAnEnd) {
  const olet::CfbFile image = damagedFile();
  const File file = File::open(image.bytes().data(), image.size());
  std::error_code ec;
  const std::vector<uint8_t> got = file.read_all("/Cut", ec);
  EXPECT_EQ(ec, errc::stream_damaged);
  // The error form hands over the bytes before the damage together with the code. Looking at the
  // bytes alone would take a cut stream for a short one.
  EXPECT_EQ(got, patternBytes(2048, 6));
  try {
    file.read_all("/Cut");
    ADD_FAILURE() << "no throw";
  } catch (const lmolefio::error &e) {
    EXPECT_EQ(e.code(), errc::stream_damaged);
    // The exception keeps the path as the caller gave it, apart from the message, so it need not
    // be parsed out of the text.
    EXPECT_EQ(e.path(), "/Cut");
    EXPECT_NE(std::string(e.what()).find("/Cut: damaged stream"), std::string::npos) << e.what();
  }
}

// The iostream adapter as the standard library's algorithms use it, on a damaged stream (its
// chain ends at 2048 of 5000 bytes) and a sound one: every way of reading gets the bytes there
// are and ends; the end of a sound stream is eofbit alone, damage is badbit with the reason.
TEST(CppStream, IStreamEndsDamageWithBadbitAndNeverThrowsUnasked) {
  const olet::CfbFile damaged = damagedFile();
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Cut", patternBytes(5000, 6));
  const olet::CfbFile sound = b.build();
  const auto bytesOf = [](const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  // How each way reads, and whether it goes through the istream (which then notes the end) or
  // straight through its buffer.
  const struct {
    const char *how;
    // The distinction matters for eofbit: the istream sets it in its own reading functions, which
    // iterators and rdbuf() bypass.
    bool throughStream;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    std::string (*read)(std::istream &);
  } ways[] = {
      {"istreambuf_iterator", false,
       [](std::istream &in) {
         return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
       }},
      {"std::copy", false,
       [](std::istream &in) {
         std::string out;
         std::copy(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
                   std::back_inserter(out));
         return out;
       }},
      {"getline", true,
       [](std::istream &in) {
         std::string out, line;
         // The separator is put back only where one was removed. When the end of the stream closes
         // a line, eof() is set and no separator was there to restore, so the joined text equals
         // the stream byte for byte.
         while (std::getline(in, line, '\x01'))
           out += in.eof() ? line : line + '\x01';
         // The line that met the damage holds what there was of it; the stream is bad.
         return in.bad() ? out + line : out;
       }},
      {"read", true,
       [](std::istream &in) {
         // 8000 is more than the 5000 bytes of the stream, so the read is sure to run into its
         // end. gcount() then cuts the string to what arrived.
         std::string out(8000, '\0');
         in.read(out.data(), 8000);
         out.resize(static_cast<size_t>(in.gcount()));
         return out;
       }},
      {"rdbuf", false,
       [](std::istream &in) {
         std::ostringstream out;
         out << in.rdbuf();
         return out.str();
       }},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.how);
    for (const bool isDamaged : {true, false}) {
      SCOPED_TRACE(isDamaged ? "damaged" : "sound");
      const olet::CfbFile &image = isDamaged ? damaged : sound;
      const File file = File::open(image.bytes().data(), image.size());
      // With 1000 bytes the damage at 2048 falls inside the third filling of the buffer; with
      // 65536 the first filling already meets it. In both cases the bytes before it have to be
      // handed out before the stream ends.
      for (const size_t buffer : {size_t{1000}, size_t{65536}}) {
        lmolefio::IStream in(file.open_stream("/Cut"), buffer);
        const std::string got = way.read(in);
        EXPECT_EQ(bytesOf(got), patternBytes(isDamaged ? 2048 : 5000, 6));
        // Three of the ways never call a reading function of the istream, so nothing in those
        // functions could have noted the damage. The adapter has to put badbit on the stream
        // itself.
        EXPECT_EQ(in.bad(), isDamaged);
        EXPECT_EQ(in.error(),
                  isDamaged ? make_error_code(errc::stream_damaged) : std::error_code());
        // A sound stream ends with eofbit (and failbit where more was wanted), never badbit.
        if (way.throughStream) {
          // This holds for the damaged stream too, where eofbit stands beside badbit. A loop that
          // asks eof() alone can't tell damage from a normal end; bad() or error() can.
          EXPECT_TRUE(in.eof());
        }
      }
    }
  }

  // Asked for, damage comes as std::ios_base::failure carrying the library's code and naming the
  // file's entry; the bytes before it were read.
  const File file = File::open(damaged.bytes().data(), damaged.size());
  lmolefio::IStream in(file.open_stream("/Cut"), 1000);
  // The iterators of the copy below read past the istream's own functions, so the exception has to
  // come up through the buffer itself.
  in.exceptions(std::ios_base::badbit);
  std::string got;
  try {
    std::copy(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(),
              std::back_inserter(got));
    ADD_FAILURE() << "no failure";
  } catch (const std::ios_base::failure &e) {
    EXPECT_EQ(e.code(), errc::stream_damaged);
    EXPECT_NE(std::string(e.what()).find("/Cut: damaged stream"), std::string::npos) << e.what();
  }
  // The failure came after every readable byte had been delivered, none lost in the buffer.
  EXPECT_EQ(got.size(), 2048u);
  lmolefio::IStream reading(file.open_stream("/Cut"));
  reading.exceptions(std::ios_base::badbit);
  std::vector<char> all(5000);
  EXPECT_THROW(reading.read(all.data(), 5000), std::ios_base::failure);
  EXPECT_TRUE(reading.bad());
  // read() fills the caller's memory before it throws, so the first 2048 bytes are usable although
  // the call never returned.
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 2048), patternBytes(2048, 6));
  // Only failbit asked for: a damaged stream's end is no plain failure either.
  lmolefio::IStream failing(file.open_stream("/Cut"));
  failing.exceptions(std::ios_base::failbit);
  EXPECT_THROW(failing.read(all.data(), 5000), std::ios_base::failure);
  EXPECT_TRUE(failing.bad());
}

TEST(CppStream, IStreamReadsSeeksAndTells) {
  CfbBuilder b;
  std::string text;
  for (int i = 0; i < 500; ++i)
    text += "line " + std::to_string(i) + "\n";
  b.addStream(CfbBuilder::kRoot, "Text", text);
  const olet::CfbFile image = b.build();
  const File file = File::open(image.bytes().data(), image.size());
  // The lines are 7 to 9 bytes long with their newline, so many of them are split between two
  // fillings of the 64 bytes.
  lmolefio::IStream in(file.open_stream("/Text"), 64); // a small buffer crosses its edges
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    EXPECT_EQ(line, "line " + std::to_string(count++));
  EXPECT_EQ(count, 500);
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.bad());
  // The last getline found nothing and left failbit set. Without clear() the seek that follows
  // would fail.
  in.clear();
  in.seekg(-8, std::ios::end);
  EXPECT_EQ(static_cast<size_t>(in.tellg()), text.size() - 8);
  std::getline(in, line);
  EXPECT_EQ(line, "ine 499");
  in.seekg(100);
  char buffer[200];
  in.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), text.substr(100, 200));
  // The adapter may have read ahead, and tellg() has to count what was handed out: 100 + 200 =
  // 300, not where the buffer stopped.
  EXPECT_EQ(static_cast<size_t>(in.tellg()), 300u);
  std::ostringstream rest;
  // Copying from the buffer continues at the position that read() left, so only the text from 300
  // on is expected.
  rest << in.rdbuf();
  EXPECT_EQ(rest.str(), text.substr(300));
}

TEST(CppErrors, BothFormsAndTheCategory) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  // The temporary ofstream closes at the end of the statement, so the text is on disk before
  // anything opens the file.
  std::ofstream(dir.file("text")) << "not a compound file, only text of some length";
  std::vector<uint8_t> shortHeader = fileBytes(SAMPLE_DOC);
  // 300 bytes hold the signature but not the whole 512-byte header, which separates
  // errc::header_truncated from errc::not_compound_file.
  shortHeader.resize(300);
  std::vector<uint8_t> badTables = fileBytes(SAMPLE_DOC);
  olet::putLe32(badTables, 48, 0x00FFFFFF); // the directory far past the end of the file
  struct Case {
    std::string what;
    // Each case wraps one call of the error form, and the loop below can treat paths and memory
    // alike. The lambdas refer to the vectors and the folder above, which therefore have to
    // outlive the list.
    std::function<File(std::error_code &)> open;
    std::error_code expected;
  };
  const std::vector<Case> cases = {
      {"missing", [&](std::error_code &ec) { return File::open(dir.file("none"), ec); },
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"folder", [&](std::error_code &ec) { return File::open(dir.path(), ec); },
       std::make_error_code(std::errc::is_a_directory)},
      {"text", [&](std::error_code &ec) { return File::open(dir.file("text"), ec); },
       errc::not_compound_file},
      {"short",
       [&](std::error_code &ec) { return File::open(shortHeader.data(), shortHeader.size(), ec); },
       errc::header_truncated},
      {"tables",
       [&](std::error_code &ec) { return File::open(badTables.data(), badTables.size(), ec); },
       errc::corrupt},
      {"tables, 22 entry points",
       [&](std::error_code &ec) {
         return File::open(badTables.data(), badTables.size(), File::OpenOptions{true}, ec);
       },
       errc::corrupt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The code starts with a value that no case expects, so a call that failed without setting it
    // would be noticed.
    std::error_code ec = make_error_code(errc::bad_state);
    const File file = c.open(ec);
    EXPECT_FALSE(file);
    EXPECT_EQ(ec, c.expected) << ec.message();
  }
  try {
    File::open(dir.file("text"));
    ADD_FAILURE() << "no throw";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), errc::not_compound_file);
    // It is caught as std::system_error, so a caller need not name the library's own type. The
    // text is the path, a colon and the message of the code.
    EXPECT_EQ(std::string(e.what()), dir.file("text") + ": not a compound file");
  }

  const File sample = File::open(SAMPLE_DOC);
  std::error_code ec;
  EXPECT_FALSE(sample.find("/ObjectPool/nothing", ec));
  EXPECT_EQ(ec, errc::not_found);
  EXPECT_EQ(ec.category().name(), std::string("lmolefio"));
  EXPECT_EQ(ec.message(), "no such entry");
  // \\q is no known escape, and the path is refused as malformed before it could count as not
  // found.
  EXPECT_FALSE(sample.find("/a\\q", ec));
  EXPECT_EQ(ec, errc::bad_escape);
  sample.open_stream("/ObjectPool", ec);
  EXPECT_EQ(ec, errc::not_a_stream);
  EXPECT_THROW(sample.children(sample.find("/1Table")), lmolefio::error);
  try {
    sample.open_stream("/ObjectPool/_1/\\x03Nothing");
    ADD_FAILURE() << "no throw";
  } catch (const lmolefio::error &e) {
    EXPECT_EQ(e.code(), errc::not_found);
    EXPECT_EQ(e.path(), "/ObjectPool/_1/\\x03Nothing");
  }
  // A code of the C interface reads the same through the category.
  EXPECT_EQ(std::error_code(OLEERR_NOMEMORY, lmolefio::category()), errc::no_memory);
}

TEST(CppWriter, InMemoryRoundTrip) {
  lmolefio::Writer w = lmolefio::Writer::create_in_memory();
  w.create_storage("/Stöße");
  w.create_stream("/Stöße/data", patternBytes(5000, 7));
  // append has no target argument and adds to the stream created last, here /Stöße/data, which
  // grows to 5100 bytes. It has to come before the next create_stream.
  w.append(patternBytes(100, 8));
  w.create_stream(std::vector<std::string>{"Stöße", "tiny"}, "hi", 2);
  w.create_stream("/empty");
  lmolefio::Writer::Meta meta;
  meta.class_id[15] = 0xAB;
  meta.state_bits = 3;
  // The time is one day after the epoch of time_point, converted to the file's own units. Reading
  // it back below checks the conversion in both directions.
  meta.created_filetime = lmolefio::to_filetime(lmolefio::time_point(std::chrono::hours(24)));
  w.set_meta("/Stöße", meta);
  meta.class_id[15] = 0xCD;
  // The same meta is used again with one byte changed, so the root also gets the state bits and
  // the creation time set above.
  w.set_meta("/", meta);
  std::error_code ec;
  w.create_storage("/STÖSSE", ec); // a different name: ß upper-cases to itself
  EXPECT_FALSE(ec);
  // This one does collide with /Stöße, as ö and Ö compare equal.
  w.create_stream("/stöße", nullptr, 0, ec);
  EXPECT_EQ(ec, errc::already_exists);
  // Missing parents are not created on the way; a storage has to exist before anything is put into
  // it.
  w.create_stream("/nowhere/x", nullptr, 0, ec);
  EXPECT_EQ(ec, errc::not_found);
  w.create_stream("/empty/x", nullptr, 0, ec);
  EXPECT_EQ(ec, errc::not_a_storage);
  // A name holds 31 units at most, because the terminating zero takes the last of the 32 places.
  w.create_stream("/" + std::string(32, 'n'), nullptr, 0, ec);
  EXPECT_EQ(ec, errc::name_too_long);
  w.set_meta("/nothing", meta, ec);
  EXPECT_EQ(ec, errc::not_found);
  w.create_storage("/Dir");
  // Creating a storage ends the stream that append was adding to, so these bytes have no place to
  // go.
  w.append("x", 1, ec);
  EXPECT_EQ(ec, errc::not_a_stream);
  // The image exists only after the commit; until then bytes() is empty.
  EXPECT_TRUE(w.bytes().empty());
  w.commit();
  // A committed writer is finished, and a second commit is an error, not a repetition.
  w.commit(ec);
  EXPECT_EQ(ec, errc::closed);

  const File file = File::open_bytes(w.bytes());
  std::vector<uint8_t> expected = patternBytes(5000, 7);
  const std::vector<uint8_t> more = patternBytes(100, 8);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(file.read_all("/Stöße/data"), expected);
  EXPECT_EQ(file.read_all("/Stöße/tiny"), (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_TRUE(file.read_all("/empty").empty());
  const lmolefio::Entry s = file.find("/Stöße");
  EXPECT_EQ(s.class_id[15], 0xAB);
  EXPECT_EQ(s.state_bits, 3u);
  ASSERT_TRUE(s.created);
  EXPECT_EQ(*s.created, lmolefio::time_point(std::chrono::hours(24)));
  EXPECT_EQ(file.root().class_id[15], 0xCD);
  EXPECT_EQ(lmolefio::check(w.bytes().data(), w.bytes().size()).size(), 0u);
}

TEST(CppWriter, AtAPathOnlyOnCommit) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.file("out.cfb");
  {
    lmolefio::Writer w = lmolefio::Writer::create(target);
    w.create_stream("/x", patternBytes(10000, 9));
  } // dropped: nothing at the path, nothing beside it
  EXPECT_TRUE(fs::is_empty(dir.path()));

  for (const lmolefio::WriteOptions options :
       {lmolefio::WriteOptions{}, lmolefio::WriteOptions{true, true, false},
        lmolefio::WriteOptions{false, true, true}}) {
    // Every round starts from the old three bytes, so the size check below can tell whether the
    // target was touched before the commit.
    std::ofstream(target) << "old";
    lmolefio::Writer w = lmolefio::Writer::create(target, options);
    w.create_stream("/x", patternBytes(10000, 9));
    EXPECT_EQ(fileBytes(target).size(), 3u); // the old file until the commit
    // The unfinished output moves along with the object. The empty writer reports errc::closed,
    // and only the new owner can commit.
    lmolefio::Writer moved = std::move(w);
    std::error_code ec;
    w.commit(ec);
    EXPECT_EQ(ec, errc::closed);
    moved.commit();
    const File back = File::open(target);
    EXPECT_EQ(back.version(), options.version4 ? 4 : 3);
    EXPECT_EQ(back.read_all("/x"), patternBytes(10000, 9));
    // One entry in the folder means that nothing used during writing was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  std::error_code ec;
  // The missing folder is reported when the writer is created, before any data is handed over, in
  // the direct mode below as well.
  lmolefio::Writer::create(dir.file("no/such/folder"), {}, ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  lmolefio::WriteOptions direct;
  direct.direct = true;
  lmolefio::Writer::create(dir.file("no/such/folder"), direct, ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // Straight to the path: the caller's file is the output from the start.
  const std::string mine = dir.file("mine.cfb");
  lmolefio::Writer w = lmolefio::Writer::create(mine, direct);
  EXPECT_TRUE(fs::exists(mine));
  w.create_stream("/y", std::string("direct"));
  w.commit();
  EXPECT_EQ(File::open(mine).read_all("/y"), (std::vector<uint8_t>{'d', 'i', 'r', 'e', 'c', 't'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The two phases: the finished file is read back before it replaces the old one; dropped in
// between, the old file stays and nothing is left beside it.
TEST(CppWriter, FinishVerifyThenPublish) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.file("out.cfb");
  for (const bool publish : {false, true}) {
    std::ofstream(target) << "old";
    // Read and write for the owner alone is unlikely to be what a new file gets from the umask, so
    // the check after publishing can tell kept permissions from default ones.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    lmolefio::Writer w = lmolefio::Writer::create(target);
    w.create_stream("/x", patternBytes(7000, 3));
    std::error_code ec;
    w.publish(ec);
    EXPECT_EQ(ec, errc::bad_state); // not finished yet
    w.finish();
    // After finish() the content is fixed, and further entries are refused. Otherwise the file
    // checked before publishing would not be the one published.
    w.create_stream("/y", nullptr, 0, ec);
    EXPECT_EQ(ec, errc::closed);
    const fs::path written = w.written_path();
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written, fs::path(target));
    // The finished file is complete at its own path and can be opened there while the target still
    // holds the old bytes.
    EXPECT_EQ(File::open(written).read_all("/x"), patternBytes(7000, 3));
    EXPECT_EQ(fileBytes(target).size(), 3u);
    if (!publish)
      continue; // the writer ends here, unpublished
    w.publish();
    EXPECT_EQ(File::open(target).read_all("/x"), patternBytes(7000, 3));
    // The replaced file's permissions, not the umask's.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Publishing ends the writer, so a second call gives errc::closed, where the early one gave
    // errc::bad_state.
    w.publish(ec);
    EXPECT_EQ(ec, errc::closed);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // In memory the same order of calls works, with an empty written_path() and nothing to replace.
  // Code written for the two phases needs no special case.
  lmolefio::Writer memory = lmolefio::Writer::create_in_memory();
  memory.create_stream("/m", std::string("mem"));
  memory.finish();
  EXPECT_TRUE(memory.written_path().empty());
  memory.publish();
  EXPECT_EQ(File::open_bytes(memory.bytes()).read_all("/m").size(), 3u);
}

TEST(CppNewFile, PublishedWholeThroughLinksOrNotAtAll) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const auto count = [&] {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  };
  const std::string real = dir.file("real.txt");
  const std::string link = dir.file("link.txt");
  std::ofstream(real) << "old";
  // The link holds a relative name, which is resolved from the link's folder and not from the
  // working directory.
  fs::create_symlink("real.txt", link);
  {
    lmolefio::NewFile dropped = lmolefio::NewFile::create(link);
    std::ofstream(dropped.path()) << "never";
  }
  // The real file and the link make two; the dropped file took its own away.
  EXPECT_EQ(count(), 2);
  lmolefio::NewFile file = lmolefio::NewFile::create(link);
  // canonical() also resolves links in the temporary folder's own path, so the comparison holds
  // where that folder is reached through one.
  EXPECT_EQ(file.target(), fs::canonical(real));
  std::ofstream(file.path()) << "new";
  lmolefio::NewFile moved = std::move(file);
  EXPECT_FALSE(file);
  moved.publish();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(fs::is_symlink(link)); // the link stays and names the new file
  EXPECT_EQ(fileBytes(real), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(count(), 2);

  // A new target gets the mode a new file gets.
  lmolefio::NewFile fresh = lmolefio::NewFile::create(dir.file("fresh"));
  fresh.publish();
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file created by another thread in between would get wider permissions.
  const mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022, for example, the expected mode is 0644.
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir.file("fresh")).permissions() & fs::perms::all),
            0666 & ~mask);

  // A temporary file is given away, never published.
  lmolefio::NewFile temp = lmolefio::NewFile::create_temporary();
  // The explicit length keeps the zero byte inside the string, which a plain literal would end at.
  // The stream closes with the statement, so the bytes are in the file before copy_to reads it.
  std::ofstream(temp.path(), std::ios::binary) << std::string("a\0b", 3);
  std::ostringstream out;
  temp.copy_to(out);
  EXPECT_EQ(out.str(), std::string("a\0b", 3));
  std::error_code ec;
  temp.publish(ec);
  EXPECT_EQ(ec, errc::bad_state);

  lmolefio::NewFile::create(dir.file("no/such/folder/x"), ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  lmolefio::NewFile::create(dir.path(), ec);
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

TEST(CppUpdate, ChangesInPlaceCommittedOrDropped) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("file.cfb");
  {
    lmolefio::Writer w = lmolefio::Writer::create(path);
    w.create_storage("/S");
    w.create_stream("/S/keep", patternBytes(6000, 10));
    w.create_stream("/gone", std::string("bye"));
    w.commit();
  }
  // These bytes are the reference for the dropped update, which has to leave the file identical to
  // the last byte.
  const std::vector<uint8_t> before = fileBytes(path);
  {
    lmolefio::Update u = lmolefio::Update::open(path);
    u.create_stream("/new", std::string("dropped"));
    u.remove("/gone");
  } // not committed: the file as it was
  EXPECT_EQ(fileBytes(path), before);

  lmolefio::Update u = lmolefio::Update::open(path);
  const lmolefio::Entry added = u.create_stream("/S/added", patternBytes(5000, 11));
  EXPECT_EQ(added.size, 5000u);
  // The position equals the size, so the write extends the stream from 5000 to 5004 bytes. The
  // entry is a snapshot, whose size stays 5000, but it still names the stream.
  u.write(added, 5000, "tail", 4);
  const lmolefio::Entry keep = u.find("/s/KEEP");
  // Going from 6000 to 100 bytes crosses the format's 4096-byte cutoff, so the content has to move
  // from ordinary sectors to the mini stream and keep its first 100 bytes.
  u.resize(keep, 100);
  std::vector<uint8_t> piece(50);
  EXPECT_EQ(u.read(keep, 80, piece.data(), piece.size()), 20u); // to the new end only
  u.remove("/gone");
  u.create_storage("/T");
  u.move("/S/added", "/T/moved");
  lmolefio::Writer::Meta meta;
  meta.state_bits = 9;
  u.set_meta(u.find("/T"), meta);
  lmolefio::Writer::Meta partial;
  partial.class_id[0] = 0x77;
  partial.state_bits = 5;
  // The mask selects the state bits alone. The 0x77 in the class id is there to show that an
  // unselected field is ignored, which the all-zero class id read back below confirms.
  u.set_meta(u.find("/S"), partial, OLE_UPDATE_STATE); // the class id stays as it was
  std::error_code ec;
  u.find("/gone", ec);
  EXPECT_EQ(ec, errc::not_found);
  u.create_stream("/T/MOVED", nullptr, 0, ec);
  EXPECT_EQ(ec, errc::already_exists);
  u.remove("/nothing", ec);
  EXPECT_EQ(ec, errc::not_found);
  u.write(u.find("/T"), 0, "x", 1, ec);
  EXPECT_EQ(ec, errc::not_a_stream);
  // S and T remain: the count reflects the pending changes, with /gone already removed and /T
  // already there.
  EXPECT_EQ(u.children(u.root()).size(), 2u);
  u.commit();

  const File file = File::open(path);
  std::vector<uint8_t> moved = patternBytes(5000, 11);
  moved.insert(moved.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(file.read_all("/T/moved"), moved);
  const std::vector<uint8_t> kept = patternBytes(6000, 10);
  EXPECT_EQ(file.read_all("/S/keep"), std::vector<uint8_t>(kept.begin(), kept.begin() + 100));
  EXPECT_FALSE(file.exists("/gone"));
  EXPECT_FALSE(file.exists("/S/added"));
  EXPECT_EQ(file.find("/T").state_bits, 9u);
  EXPECT_EQ(file.find("/S").state_bits, 5u);
  // S never had a class id, so it has to read as the empty one despite the value in partial.
  EXPECT_EQ(file.find("/S").class_id, lmolefio::clsid{});
  EXPECT_TRUE(lmolefio::check(path).empty());

  std::ofstream(dir.file("text")) << "no compound file at all, only text";
  lmolefio::Update::open(dir.file("text"), ec);
  EXPECT_EQ(ec, errc::not_compound_file);
  lmolefio::Update::open(dir.file("none"), ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  lmolefio::Update closed = std::move(u);
  u.commit(ec);
  EXPECT_EQ(ec, errc::closed);
  closed = lmolefio::Update(); // its hold on the file ends with it

  // Over the caller's own 64-bit object, which stays the caller's, read from its start wherever
  // it stood.
  OLEIo64 *io = oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->seek(io, 100, 0), 100);
  {
    lmolefio::Update theirs = lmolefio::Update::open(*io);
    // The lookup works although the object stood at 100, so the update does not rely on where the
    // caller left it.
    EXPECT_TRUE(theirs.find("/T/moved"));
    theirs.create_stream("/T/more", std::string("through theirs"));
    theirs.commit();
  }
  EXPECT_EQ(io->seek(io, 0, 0), 0);
  oleHostFileIo64Delete(io);
  EXPECT_EQ(
      File::open(path).read_all("/T/more"),
      std::vector<uint8_t>({'t', 'h', 'r', 'o', 'u', 'g', 'h', ' ', 't', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_TRUE(lmolefio::check(path).empty());
  io = oleHostFileIo64New(dir.file("text").c_str(), OLE_HOST_UPDATE, 0);
  ASSERT_NE(io, nullptr);
  lmolefio::Update::open(*io, ec);
  EXPECT_EQ(ec, errc::not_compound_file);
  oleHostFileIo64Delete(io);
}

TEST(CppCheck, FindingsOfDamagedFilesAndNoneOfSoundOnes) {
  EXPECT_TRUE(lmolefio::check(SAMPLE_DOC).empty());
  const olet::CfbFile image = damagedFile();
  const std::vector<lmolefio::Finding> findings =
      lmolefio::check(image.bytes().data(), image.size());
  ASSERT_FALSE(findings.empty());
  bool size = false;
  // The cut chain may lead to more than one finding, so the loop looks for the one that matters.
  // Entry 1 is the stream, the first entry after the root.
  for (const lmolefio::Finding &f : findings)
    size = size || (f.kind == OLECHECK_SIZE_MISMATCH && f.severity == OLECHECK_ERROR &&
                    f.entry == 1 && !f.message.empty());
  EXPECT_TRUE(size);
  // Space leaked but harmless is only a note.
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "s", patternBytes(5000, 12));
  olet::CfbFile leaky = b.build();
  const int32_t spare = leaky.addSector();
  // The added sector is marked as a chain of its own, but no entry starts there, so it is taken
  // without being used.
  leaky.setFat(spare, cfb::ENDOFCHAIN);
  const std::vector<lmolefio::Finding> notes = lmolefio::check(leaky.bytes().data(), leaky.size());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, OLECHECK_SECTOR_UNUSED);
  EXPECT_EQ(notes[0].severity, OLECHECK_NOTE);
  EXPECT_EQ(notes[0].sector, spare);
  // A file the reader refuses is still checked.
  std::vector<uint8_t> bad = fileBytes(SAMPLE_DOC);
  // Offset 44 of the header holds the number of FAT sectors. At 512 bytes each, 5000 of them would
  // take 2560000 bytes.
  olet::putLe32(bad, 44, 5000);
  EXPECT_FALSE(lmolefio::check(bad.data(), bad.size()).empty());
  std::error_code ec;
  lmolefio::check("/nonexistent/file", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // Through the caller's own 64-bit object, which stays the caller's: the same findings.
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string damaged = dir.file("damaged.cfb");
  std::ofstream(damaged, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.bytes().data()),
             static_cast<std::streamsize>(image.size()));
  OLEIo64 *io = oleHostFileIo64New(damaged.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(io, nullptr);
  // The findings come back as the result and the code stays clear: damage found in a file is not a
  // failure of the check.
  const std::vector<lmolefio::Finding> theirs = lmolefio::check(*io, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(theirs.size(), findings.size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    EXPECT_EQ(theirs[i].kind, findings[i].kind);
    EXPECT_EQ(theirs[i].message, findings[i].message);
  }
  EXPECT_EQ(io->seek(io, 0, 0), 0);
  oleHostFileIo64Delete(io);
}

// The sample's summary: read, one value changed, the rest kept, read back from a file of ours.
TEST(CppProperties, ReadChangeAndReadBack) {
  const File sample = File::open(SAMPLE_DOC);
  const std::string path = "/\\x05SummaryInformation";
  const std::vector<lmolefio::Property> before = sample.properties(path);
  // A name that is missing gives a default Property, so the comparison on its text fails in the
  // test's own terms instead of reading past the list.
  const auto named = [](const std::vector<lmolefio::Property> &list, const std::string &name) {
    for (const lmolefio::Property &p : list)
      if (p.kind == OLEPROP_VALUE && p.name == name)
        return p;
    return lmolefio::Property{};
  };
  EXPECT_EQ(named(before, "title").text, std::optional<std::string>("A sample document"));
  EXPECT_EQ(named(before, "author").text, std::optional<std::string>("lmolefio"));

  // Copying the property that was read keeps its other fields, and only the id and the text are
  // changed.
  lmolefio::Property title = named(before, "title");
  title.id = 0; // by its well-known name
  title.text = "Changed";
  const std::vector<uint8_t> old = sample.read_all(path);
  // The old bytes are passed along with the one change, and what the list does not mention is
  // carried over from them. That is why the author is still there after the round trip.
  const std::vector<uint8_t> changed = lmolefio::write_properties(old.data(), old.size(), {title});
  lmolefio::Writer w = lmolefio::Writer::create_in_memory();
  w.create_stream(path, changed);
  w.commit();
  const std::vector<lmolefio::Property> after = File::open_bytes(w.bytes()).properties(path);
  EXPECT_EQ(named(after, "title").text, std::optional<std::string>("Changed"));
  EXPECT_EQ(named(after, "author").text, std::optional<std::string>("lmolefio"));

  std::error_code ec;
  // An ordinary stream is refused with a code of its own, so it can be told from a missing one,
  // which throws further down.
  sample.properties("/WordDocument", ec);
  EXPECT_EQ(ec, errc::not_property_set);
  lmolefio::parse_properties("xx", 2, ec);
  EXPECT_EQ(ec, errc::not_property_set);
  EXPECT_THROW(sample.properties("/nothing"), lmolefio::error);
}

} // namespace
