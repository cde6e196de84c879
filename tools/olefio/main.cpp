// olefio - look into, take apart and build compound files with the library.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>

#ifdef _WIN32
#include "lmolefio.hpp"

#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace olefio {

namespace {

// The list of commands here is kept by hand beside the table in commands(): a command added to
// that table runs without appearing here, and a name listed here without a table entry is answered
// as unknown. Backslashes are doubled so that the user sees the escape itself,
// \x05SummaryInformation and not the control character. The exit statuses promised at the end are
// the ones fail, usage and finishOutput hand back.
const char kToolHelp[] =
    "usage: olefio COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Reads and writes compound files (OLE2 structured storage).\n"
    "\n"
    "commands:\n"
    "  tree FILE                 every entry: TYPE, SIZE and PATH, one per line\n"
    "  ls FILE [PATH]            the children of a storage (the root by default)\n"
    "  cat FILE PATH             the bytes of one stream to standard output\n"
    "  info FILE [PATH]          the header's fields, or an entry's class id, state bits, times\n"
    "  picture FILE OBJECT OUT   the picture of an embedded object to OUT\n"
    "  extract FILE DIR          every storage as a folder, every stream as a file, a manifest\n"
    "  pack DIR FILE             a new compound file from a folder tree\n"
    "  check FILE                what is wrong with FILE, one finding per line\n"
    "  diff FILE1 FILE2          entries added, removed, moved or changed, property values\n"
    "  map FILE                  what every sector is used for, as runs (--svg: a picture)\n"
    "  recover FILE DIR          what FILE still holds beyond its trees, as files under DIR\n"
    "  put FILE PATH SRC         add or replace the stream PATH with SRC ('-': standard input)\n"
    "  rm FILE PATH...           remove streams, or storages with everything under them\n"
    "  mv FILE OLD NEW           rename or move an entry within the file\n"
    "  mkdir FILE PATH           add a storage\n"
    "  set FILE PATH OPTIONS...  set an entry's class id, state bits or times\n"
    "  compact FILE              rewrite FILE at its smallest, giving back free space\n"
    "  props FILE [STREAM]       the document properties (title, author, times, ...)\n"
    "  props set|rm|--scrub ...  set, remove or scrub them (see olefio props --help)\n"
    "\n"
    "put, rm, mv, mkdir, set and the props changes change FILE in place; with --rewrite they\n"
    "rewrite it whole, as compact does. One change at a time: --wait SECONDS waits for another.\n"
    "Paths separate names with '/'. Names are UTF-8; control characters (U+0000 to U+001F,\n"
    "U+007F to U+009F), '/' and '\\' are written \\xNN (\\x05SummaryInformation) and a\n"
    "surrogate without its partner \\uNNNN. tree, ls, cat and info take --8bit for the\n"
    "8-bit view of the library's 22 entry points (each UTF-16 unit its low byte; \\xNN for\n"
    "bytes below 0x20 and of 0x7F and above); so do extract and pack.\n"
    "FILE may be '-' for standard input (standard output for pack and picture's OUT).\n"
    "\n"
    "Exit status: 0 done, 1 a file or entry could not be read or written (check: or has an\n"
    "error finding), 2 bad usage.\n"
    "'olefio COMMAND --help' tells more; see also olefio(1).\n";

// A macro and not a constant, because the table joins it to the literal before it, which the
// compiler does only between adjacent string literals. It starts with an empty line, so the text
// before it has to end its own last line. It describes --rewrite and --wait, so a command whose
// help ends with it must list both in its flags, as put, rm, mv, mkdir, set and props do; compact
// takes --wait= without --rewrite and words its own help.
#define OLEFIO_CHANGE_NOTE                                                                         \
  "\n"                                                                                             \
  "FILE is changed in place: new data and every changed table sector go to sectors the\n"          \
  "file's last state leaves free (or past its end), then the header is written in one write\n"     \
  "between two syncs, so a failure, a full disk or a killed run leaves FILE as it was or as\n"     \
  "changed, never in between. Before the header is written, FILE as the change would leave it\n"   \
  "is read back and compared with FILE plus the change; what would not read back as made is\n"     \
  "not committed. The change costs what it writes; space it frees is reused by later changes\n"    \
  "(compact gives it back). Every entry not changed keeps its name, bytes, class id, state\n"      \
  "bits and times.\n"                                                                              \
  "\n"                                                                                             \
  "One change at a time: a change holds FILE until it ends, and another one is refused (FILE\n"    \
  "is being changed by another process) unless --wait gives it time. Refused too, FILE left\n"     \
  "byte for byte: a file whose check finds damage a change would spread (the finding is\n"         \
  "named), a change that would take a version 3 file past 2 GiB (compact --v4 converts the\n"      \
  "file), names that differ only in case from a sibling's, names longer than 31 UTF-16 units,\n"   \
  "paths that do not exist. A change refused on the way (standard input that passes 2 GiB)\n"      \
  "leaves FILE's committed state and length.\n"                                                    \
  "\n"                                                                                             \
  "  --rewrite         rewrite FILE whole instead: into a new file beside it (without a name\n"    \
  "                    until complete where the system allows, else FILE.lmolefio.XXXXXX),\n"      \
  "                    read back and compared, then renamed over FILE with FILE's permissions\n"   \
  "  --wait=SECONDS    wait up to SECONDS for another change of FILE to end (by default not\n"     \
  "                    at all)\n"

// One row of the command table. The rows are brace-initialised by position, so the order of the
// fields here is the order in which each row gives them.
struct Command {
  // Gets the arguments already sorted into flags, values and operands; what it returns becomes the
  // exit status of the process unchanged.
  int (*run)(const Args &);
  // An option that takes a value is listed with a trailing '=', as in "--mini --json --svg=", and
  // that sign alone decides how main reads it. Options are parted by a single space, which
  // takesFlag relies on.
  const char *flags; // the options it takes, space-separated
  // Printed as it stands with fputs, never used as a format string: the help of extract holds %XX
  // and %43ON.txt, which printf would take for conversions.
  const char *help;
};

// The single place that ties a command's name to its function, its options and its help. main
// looks names up here both to run a command and to print its help, so a new row makes both work at
// once. The match is exact, case included.
const std::map<std::string, Command> &commands() {
  // Built on the first call and kept until the program ends, so references and iterators into it
  // stay good while a command runs. The map sorts by name, so the order of the rows has no effect.
  // Of two rows with the same name only one would be kept, without any error.
  static const std::map<std::string, Command> table = {
      {"tree",
       {runTree, "--json --8bit",
        "usage: olefio tree [--json] [--8bit] FILE\n"
        "\n"
        "Prints every entry of FILE, depth-first from the root, one line each:\n"
        "TYPE<TAB>SIZE<TAB>PATH, TYPE being root, storage or stream (other for an entry of\n"
        "another type). Each storage's children come in the order compound files keep names:\n"
        "shorter names first (in UTF-16 units), then case-insensitively.\n"
        "\n"
        "  --json   a JSON array of objects {\"path\", \"type\", \"size\"} instead\n"
        "  --8bit   names as the 22 entry points see them (see olefio --help)\n"}},
      {"ls",
       {runLs, "--json --8bit",
        "usage: olefio ls [--json] [--8bit] FILE [PATH]\n"
        "\n"
        "Prints the children of the storage PATH (the root when PATH is left out) as the\n"
        "library lists them: TYPE<TAB>SIZE<TAB>NAME.\n"
        "\n"
        "  --json   a JSON array of objects {\"name\", \"type\", \"size\"} instead\n"
        "  --8bit   names as the 22 entry points see them\n"}},
      {"cat",
       {runCat, "--8bit",
        "usage: olefio cat [--8bit] FILE PATH\n"
        "\n"
        "Writes the bytes of the stream PATH to standard output, for example\n"
        "  olefio cat report.doc '/\\x05SummaryInformation' | xxd\n"
        "\n"
        "  --8bit   PATH in the 8-bit view, the stream opened by name through the 22 entry "
        "points\n"}},
      {"info",
       {runInfo, "--json --8bit",
        "usage: olefio info [--json] [--8bit] FILE [PATH]\n"
        "\n"
        "Prints the header's fields, KEY<TAB>VALUE: byte order, versions, sector and mini\n"
        "sector sizes, mini stream cutoff, the counts and first sectors of the directory, FAT,\n"
        "mini FAT and DIFAT, then the file size and the numbers of entries, storages and\n"
        "streams.\n"
        "\n"
        "With PATH, prints what the directory stores about that entry instead: path, index,\n"
        "type, size, clsid, state_bits, created and modified (ISO 8601 UTC; none when not\n"
        "set), start_sector, stored_size (both stored halves), color, left, right, child.\n"
        "\n"
        "  --json   one JSON object instead (sector numbers as signed numbers: -2 ENDOFCHAIN;\n"
        "           times also as FILETIME numbers, null when not set)\n"
        "  --8bit   PATH in the 8-bit view\n"}},
      {"picture",
       {runPicture, "--pic",
        "usage: olefio picture [--pic] FILE OBJECT OUT\n"
        "\n"
        "FILE is a word-processing document: a WordDocument stream at the root and, for each\n"
        "embedded object N, a storage _N. Writes the picture data of object OBJECT's\n"
        "\\x03META stream (the bytes after its header) to OUT ('-': standard output). OUT is\n"
        "replaced only when the picture was read whole.\n"
        "\n"
        "  --pic    write the first 76 bytes of the object's \\x03PIC stream instead\n"}},
      {"extract",
       {runExtract, "--8bit --portable",
        "usage: olefio extract [--8bit] [--portable] FILE DIR\n"
        "\n"
        "Creates DIR (or uses it when it exists) and makes every storage of FILE a folder and\n"
        "every stream a file under it. Names are escaped as in every path (UTF-8, \\xNN and\n"
        "\\uNNNN; the names '.' and '..' become \\x2E and \\x2E\\x2E, the empty name \\x00), so\n"
        "that nothing is created outside DIR whatever FILE holds. The class ids, state bits and\n"
        "times of the entries that have any go to DIR/.olefio-manifest, which pack reads (an\n"
        "entry of that name is written \\x2Eolefio-manifest). Existing files are never\n"
        "replaced: an entry whose file already exists is reported and skipped. Progress goes to\n"
        "standard error when it is a terminal.\n"
        "\n"
        "  --8bit      names in the 8-bit view, and no manifest\n"
        "  --portable  file names Windows takes too, as the Windows build always writes them:\n"
        "              %XX or %uXXXX for what Windows forbids (\\ / : * ? \" < > | and the\n"
        "              control units), for '%', a final dot or space and the first letter of a\n"
        "              device name (%43ON.txt); names a folder that folds case would take for\n"
        "              one get more escapes. The manifest is always written, and says so, so\n"
        "              that pack reads the names back on any system\n"}},
      {"pack",
       {runPack, "--8bit --v4 --portable",
        "usage: olefio pack [--8bit] [--v4] [--portable] DIR FILE\n"
        "\n"
        "Writes a new compound file FILE ('-': standard output) holding a storage for every\n"
        "folder under DIR and a stream for every regular file, names unescaped (\\xNN and\n"
        "\\uNNNN give those units), with the class ids, state bits and times that\n"
        "DIR/.olefio-manifest lists. The inverse of extract: extract, pack and extract again\n"
        "give the same names, bytes, class ids, state bits and times. Refused: names longer\n"
        "than 31 UTF-16 units, the empty name, two names that differ only in case in one\n"
        "folder (as the format compares them), links and special files, a manifest line that\n"
        "names no entry. FILE is replaced only when the whole file was written. The file takes\n"
        "the fewest table sectors, and the bytes go to it as they are read. It is a version 3\n"
        "file (512-byte sectors) unless the content would take it past 2 GiB, or --v4 is given:\n"
        "then version 4 (4096-byte sectors), which holds files and streams of any size.\n"
        "Progress goes to standard error when it is a terminal.\n"
        "\n"
        "  --8bit      names in the 8-bit view (at most 31 bytes, no '\\'), no manifest;\n"
        "              always version 3, so at most 2 GiB\n"
        "  --v4        a version 4 file whatever its size\n"
        "  --portable  names in the spelling of extract --portable, which is also taken when\n"
        "              the manifest says so, and always in the Windows build\n"}},
      {"check",
       {runCheck, "--json --strict",
        "usage: olefio check [--json] [--strict] FILE\n"
        "\n"
        "Checks FILE against the compound file format and prints what is wrong with it, one\n"
        "finding per line: SEVERITY<TAB>KIND<TAB>ENTRY<TAB>SECTOR<TAB>MESSAGE. SEVERITY is\n"
        "error (a reader loses, misreads or refuses data), warning (a departure that readers\n"
        "cope with and that producers are known to write) or note (space a writer that\n"
        "changes the file in place could reuse). ENTRY is a directory index and SECTOR a\n"
        "sector number (mN a mini sector), '-' when the finding concerns none. KIND is one of\n"
        "header, read, table-sector, link-range, chain-cycle, sector-shared, sector-unused,\n"
        "fat-past-eof, size-mismatch, storage-size, name-length, entry-type, root, tree-cycle,\n"
        "entry-shared, sibling-order, unreachable, limit, truncated, sibling-order-ascii.\n"
        "Files the library refuses to open are checked too, of any size. Exits 1 when there is\n"
        "an error finding, else 0 (at most 1000 findings are listed).\n"
        "\n"
        "  --json     a JSON array of objects {\"severity\", \"kind\", \"code\", \"entry\",\n"
        "             \"sector\", \"mini\", \"message\"} instead (entry and sector -1 for none)\n"
        "  --strict   exit 1 on a warning too\n"}},
      {"diff",
       {runDiff, "--json",
        "usage: olefio diff [--json] FILE1 FILE2\n"
        "\n"
        "Compares what the two files hold, entry by entry, whatever their layout: one line per\n"
        "difference.\n"
        "  added<TAB>TYPE<TAB>PATH        only in FILE2 (a storage with everything under it)\n"
        "  removed<TAB>TYPE<TAB>PATH      only in FILE1\n"
        "  moved<TAB>TYPE<TAB>OLD<TAB>NEW  the same bytes, class id, state bits and times (a\n"
        "                                 storage: the same entries under it) at another path\n"
        "  changed<TAB>TYPE<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW\n"
        "                                 FIELD one of type, size, sha256 (of the bytes), clsid,\n"
        "                                 state_bits, created, modified\n"
        "  property<TAB>STREAM<TAB>NAME<TAB>OLD<TAB>NEW\n"
        "                                 a value of a property set stream (\\x05...) that\n"
        "                                 differs, as TYPE VALUE ('-' where absent); such a\n"
        "                                 stream is shown by its values, not its bytes\n"
        "Every stream is read whole; one whose chain ends early counts with the bytes it holds.\n"
        "Exits 0 when the files hold the same, 1 when they differ, 2 on trouble (a file that\n"
        "cannot be read), as diff does. Progress goes to standard error when it is a terminal.\n"
        "\n"
        "  --json   a JSON array instead, of objects {\"change\", \"type\", \"path\"} with\n"
        "           \"from\" for a move, \"entries\", \"size\" and \"sha256\" for an addition or\n"
        "           removal, \"fields\" ({FIELD: [OLD, NEW]}) and \"properties\"\n"
        "           ([{\"section\", \"id\", \"name\", \"before\", \"after\"}]) for a change\n"}},
      {"map",
       {runMap, "--mini --json --svg=",
        "usage: olefio map [--mini] [--json] [--svg OUT] FILE\n"
        "\n"
        "Prints what every sector of FILE is used for, as the checker finds it, one line per\n"
        "run of sectors of one use: START<TAB>COUNT<TAB>KIND<TAB>OWNER. Every sector is on\n"
        "exactly one line, the header first (sector -1). KIND is header, fat, difat, minifat,\n"
        "directory, ministream (the mini stream's container, owned by the root /), stream,\n"
        "free, orphan (marked in use but on no chain), shared (on two chains: OWNER is the\n"
        "first claim, a fifth field the second), beyond-fat (past what the FAT covers), tail\n"
        "(the last sector, cut short by the file's end, on no chain) or unchecked (past the\n"
        "checker's limits). OWNER is a stream's path, #INDEX:NAME for an entry no tree\n"
        "reaches, '-' for none. Damage is shown where it lies; files the library refuses to\n"
        "open are mapped too.\n"
        "\n"
        "  --mini      the mini sectors of the mini stream instead (stream, free, orphan,\n"
        "              shared, beyond-fat: past what the mini FAT covers)\n"
        "  --json      one JSON object instead: the sizes and counts, and \"runs\" (start,\n"
        "              count, kind, owner, entry; other_owner and other_entry when shared)\n"
        "  --svg OUT   write the map as an SVG picture to OUT ('-': standard output): a cell\n"
        "              per sector (past 16384, per group of sectors, the scale stated), each\n"
        "              kind a color and each stream a hue, damage outlined in red, a legend,\n"
        "              and on every cell a title naming its owner and offsets\n"}},
      {"recover",
       {runRecover, "--salvage=",
        "usage: olefio recover [--salvage OUT] FILE DIR\n"
        "\n"
        "Writes what FILE still holds beyond what its trees show, one file under DIR (made\n"
        "when missing) for each item, and DIR/recovered.json listing them with their offsets\n"
        "in FILE. FILE is only read. Items:\n"
        "  unreachable   a stream entry no tree reaches, as far as its chain reads\n"
        "  removed       an unused directory slot that still holds a name and a start sector:\n"
        "                the bytes its old chain (or mini chain) points to while those sectors\n"
        "                are on no chain (guessed: the FAT no longer linked them, the next\n"
        "                sectors were taken)\n"
        "  space         a run of sectors (mini sectors) on no chain that hold anything but\n"
        "                zeros: free, orphan, beyond-fat or tail\n"
        "  slack         the bytes after a stream's end in its last sector, not all zeros\n"
        "One line per item: FILE<TAB>KIND<TAB>SIZE<TAB>OWNER<TAB>DETAIL. Files that exist are\n"
        "never replaced. Progress goes to standard error when it is a terminal.\n"
        "\n"
        "  --salvage OUT   also write a new compound file OUT with every stream FILE's trees\n"
        "                  reach, at its path and as far as its chain reads, and every stream\n"
        "                  entry no tree reaches under /Unreachable; the streams cut short or\n"
        "                  renamed are listed (salvaged<TAB>PATH<TAB>SIZE<TAB>OWNER<TAB>DETAIL).\n"
        "                  DIR may then be left out.\n"}},
      {"put",
       {runPut, "--rewrite --wait=",
        "usage: olefio put FILE PATH SRC\n"
        "\n"
        "Writes the bytes of SRC ('-': standard input) as the stream PATH, creating the\n"
        "storages on the way. An existing stream keeps its entry's class id, state bits and\n"
        "times; only its bytes change. PATH may not name a storage.\n" OLEFIO_CHANGE_NOTE}},
      {"rm",
       {runRm, "--rewrite --wait=",
        "usage: olefio rm FILE PATH...\n"
        "\n"
        "Removes each stream PATH, or storage PATH with everything under it. Every PATH must\n"
        "exist (or nothing is removed); the root cannot be removed.\n" OLEFIO_CHANGE_NOTE}},
      {"mv",
       {runMv, "--rewrite --wait=",
        "usage: olefio mv FILE OLD NEW\n"
        "\n"
        "Renames the entry OLD to NEW, moving it (with everything under it) when NEW lies in\n"
        "another storage, which must exist. NEW may not exist; a storage cannot move into\n"
        "itself or below itself; the root cannot move. The entry keeps its class id, state\n"
        "bits and times.\n" OLEFIO_CHANGE_NOTE}},
      {"mkdir",
       {runMkdir, "--rewrite --wait=",
        "usage: olefio mkdir FILE PATH\n"
        "\n"
        "Adds the storage PATH, creating the storages on the way; PATH may not "
        "exist.\n" OLEFIO_CHANGE_NOTE}},
      {"set",
       {runSet, "--clsid= --state= --created= --modified= --rewrite --wait=",
        "usage: olefio set FILE PATH [--clsid=CLSID] [--state=BITS] [--created=TIME]\n"
        "                  [--modified=TIME]\n"
        "\n"
        "Sets the class id, state bits, creation or modification time of the entry PATH ('/'\n"
        "for the root), leaving its name and bytes as they are.\n"
        "\n"
        "  --clsid=CLSID     {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, as info prints it\n"
        "  --state=BITS      32-bit state bits, hexadecimal (0x optional)\n"
        "  --created=TIME    a FILETIME number, none, or ISO 8601 UTC: 2024-05-01T12:00:00Z,\n"
        "                    the Z optional, a fraction of a second to 100 ns\n"
        "  --modified=TIME   the same\n"
        "Each also takes its value as the next argument.\n" OLEFIO_CHANGE_NOTE}},
      {"compact",
       {runCompact, "--v4 --v3 --wait=",
        "usage: olefio compact [--v4|--v3] FILE\n"
        "\n"
        "Rewrites FILE at its smallest, giving back the space that changes in place left free:\n"
        "into a new file beside it (without a name until complete where the system allows, else\n"
        "FILE.lmolefio.XXXXXX), which is read back and compared with FILE entry for entry, then\n"
        "renamed over FILE with FILE's permissions. FILE may have any size; it keeps its version\n"
        "and its header's class id and minor version unless converted. It holds FILE as a change\n"
        "in place does, and refuses a damaged file as it does.\n"
        "\n"
        "  --v4   make it a version 4 file (4096-byte sectors), which holds files and streams of\n"
        "         any size\n"
        "  --v3   make it a version 3 file (512-byte sectors), when its content fits below 2 "
        "GiB\n"}},
      {"props",
       {runProps, "--json --scrub --wide --rewrite --wait=",
        "usage: olefio props [--json] FILE [STREAM]\n"
        "       olefio props set [--wide] FILE NAME VALUE\n"
        "       olefio props rm FILE NAME...\n"
        "       olefio props --scrub FILE\n"
        "\n"
        "Prints the property sets of FILE: of every stream whose name starts with \\x05\n"
        "(\\x05SummaryInformation, \\x05DocumentSummaryInformation, at any depth), or of the\n"
        "stream STREAM. One line per set, section and property:\n"
        "STREAM<TAB>SECTION<TAB>ID<TAB>NAME<TAB>TYPE<TAB>VALUE. Strings are UTF-8 whatever the\n"
        "code page (tabs, line ends and backslashes escaped), times ISO 8601 UTC (none when\n"
        "not set), the edit time a duration (PT1H2M3S), the code page named, a thumbnail as\n"
        "its size and format, vectors as [...], a damaged property as damaged with the reason.\n"
        "\n"
        "set gives the property NAME the value VALUE: a well-known name (title, subject,\n"
        "author, keywords, comments, template, last_saved_by, revision_number,\n"
        "total_edit_time, last_printed, create_time, last_saved_time, num_pages, num_words,\n"
        "num_chars, creating_application, security; category, presentation_target, manager,\n"
        "company, bytes, lines, paragraphs, slides, notes, ...) in its set, any other name a\n"
        "user-defined text value. An existing value keeps its type: text an 8-bit string's\n"
        "code page cannot hold is refused, unless --wide stores it as a UTF-16 string. A time\n"
        "is taken as set's --created takes it (a FILETIME number, none, or ISO 8601 UTC), the\n"
        "edit time as a duration (PT1H30M, or seconds). rm removes the NAMEs (all must\n"
        "exist). --scrub removes the personal properties of every summary and document\n"
        "summary set: author, last_saved_by, comments, thumbnail, manager, company and every\n"
        "user-defined property; everything else stays as it was.\n"
        "\n"
        "  --json   a JSON array of sets, each with its sections and their "
        "properties\n" OLEFIO_CHANGE_NOTE}},
  };
  // Handed out by reference: main keeps an iterator and a reference into the table, which a
  // returned copy would leave dangling.
  return table;
}

// Tells whether the command lists exactly this option. The caller picks the form it asks about:
// "--json" asks for a plain flag, "--svg=" for one that takes a value.
bool takesFlag(const Command &command, const std::string &flag) {
  // The space added at both ends lets the first and last option match in the same way as those in
  // the middle: "--json --8bit" becomes " --json --8bit ".
  const std::string flags = std::string(" ") + command.flags + " ";
  // Searching with the spaces around the option rules out partial matches. In " --v4 --v3 --wait=
  // ", "--v" is not found because '4' follows it, and "--wait" is not found because '=' follows
  // it, so an option that needs a value cannot pass as a plain flag.
  return flags.find(" " + flag + " ") != std::string::npos;
}

} // namespace

// Reports a failure about one thing, mostly a file, and returns the status for it, so that a
// caller can report and leave in one statement: return fail(path, reason).
int fail(const std::string &what, const std::string &why) {
  // Goes to standard error, which keeps the message out of data that a command such as cat sends
  // to standard output. The texts are passed as arguments to a fixed format, so a '%' in a file
  // name is printed as it is.
  std::fprintf(stderr, "olefio: %s: %s\n", what.c_str(), why.c_str());
  return kExitFailure;
}

// The counterpart of fail for a command line that makes no sense: it names the command, not a
// file, and points to its help. 'olefio map --svg' gives "olefio map: option '--svg' takes a value
// (see olefio map --help)".
int usage(const std::string &command, const std::string &why) {
  std::fprintf(stderr, "olefio %s: %s (see olefio %s --help)\n", command.c_str(), why.c_str(),
               command.c_str());
  // Differs from the status of fail, so that a script can tell a wrong call from a file that could
  // not be read.
  return kExitUsage;
}

// Turns a success into a failure when the output did not get out, for example on a full disk. The
// flush at process exit would come too late for that, since its result no longer reaches the exit
// status.
int finishOutput(int status) {
  // Both tests are needed: fflush shows that the bytes still buffered could not be written, while
  // ferror remembers an earlier write that failed even if nothing is left to flush now.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  // After a failure already reported, one message is enough.
  if (failed && status == kExitOk) {
    std::fprintf(stderr, "olefio: cannot write standard output\n");
    return kExitFailure;
  }
  // A status that was not a success comes back as it was, even when the output failed too, so the
  // first reason for failing decides the exit status.
  return status;
}

// An ordinary function despite its name, because it lies in the namespace; the real entry points
// at the end of the file call it. It settles help and version first, then finds the command, sorts
// the remaining arguments by the command's own option list, and runs it with every exception
// derived from std::exception turned into a message and a status.
int main(int argc, char **argv) {
  // Also covers an argc of 0, where there is no program name either; past this point argv[1] can
  // be read.
  if (argc < 2) {
    std::fputs("olefio: no command (see olefio --help)\n", stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  // Looked at only in the first position. After a command's name, --help and -h are handled in the
  // argument loop and give that command's help instead.
  if (first == "--help" || first == "-h" || first == "help") {
    // Only the word help takes a command name: 'olefio help tree' prints the help of tree, while
    // 'olefio --help tree' ignores the second word and prints the general text.
    if (first == "help" && argc > 2) {
      const auto found = commands().find(argv[2]);
      if (found == commands().end()) {
        std::fprintf(stderr, "olefio: unknown command '%s' (see olefio --help)\n", argv[2]);
        return kExitUsage;
      }
      // The same text that 'olefio COMMAND --help' prints, taken from the same row, so the two
      // cannot drift apart.
      std::fputs(found->second.help, stdout);
      return finishOutput(kExitOk);
    }
    std::fputs(kToolHelp, stdout);
    return finishOutput(kExitOk);
  }
  // Known only in place of a command: 'olefio tree --version' goes through the options of tree and
  // ends as an unknown option.
  if (first == "--version") {
    std::printf("olefio %s\n", LMOLEFIO_VERSION);
    return finishOutput(kExitOk);
  }
  // Options belong after the command, since the first argument is always taken as its name:
  // 'olefio --json tree FILE' is answered with unknown command '--json'.
  const auto found = commands().find(first);
  if (found == commands().end()) {
    std::fprintf(stderr, "olefio: unknown command '%s' (see olefio --help)\n", first.c_str());
    return kExitUsage;
  }
  const Command &command = found->second;
  Args args;
  // Kept in the arguments because the function that runs is not told otherwise under which name it
  // was found.
  args.command = first;
  // Stays true until a bare "--" is met. Each branch below that reads an option tests it, so from
  // then on everything falls through to the operands.
  bool options = true;
  // Starts at 2, past the program and command names. The order of the branches matters: help
  // first, then values joined by '=', then values in the next argument, then plain flags, and what
  // is left is an operand. Options may stand before, between or after operands, so 'tree FILE
  // --json' and 'tree --json FILE' read the same.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      // The first "--" is dropped and a later one is an operand. This is how a name with a leading
      // dash is given: 'olefio cat -- -old.doc /Data' has the operands -old.doc and /Data.
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      // Ends the run at once, so arguments after it are not looked at: 'tree --help --bogus'
      // prints the help, while 'tree --bogus --help' has already failed on the unknown option. As
      // the value of an option, as in '--svg --help', it never gets here.
      std::fputs(command.help, stdout);
      return finishOutput(kExitOk);
    } else if (options && arg.size() > 1 && arg[0] == '-' && arg.find('=') != std::string::npos &&
               takesFlag(command, arg.substr(0, arg.find('=') + 1))) {
      // Split at the first '=', so a value may hold more of them: '--svg=a=b.svg' stores "a=b.svg"
      // under "--svg". '--svg=' stores an empty value. A plain flag given a value, such as
      // '--json=1', does not match "--json=" in the list and ends up as an unknown option.
      args.values[arg.substr(0, arg.find('='))] = arg.substr(arg.find('=') + 1);
    } else if (options && arg.size() > 1 && arg[0] == '-' && takesFlag(command, arg + "=")) {
      // Without this test the read below would go past the last argument and take the null pointer
      // at argv[argc] for a string.
      if (i + 1 >= argc)
        return usage(first, "option '" + arg + "' takes a value");
      // Stored under the same key as the joined form, without the '=', so a command need not know
      // which spelling was used. The next argument is taken whatever it looks like, which is what
      // lets '--svg -' name standard output; moving i past it keeps it from being read again as an
      // operand or an option.
      args.values[arg] = argv[++i];
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      // Short options are not split up or combined: the whole argument has to be in the command's
      // list. An option of another command is refused as well, so 'tree --v4 FILE' is a usage
      // error and nothing has been opened yet.
      if (!takesFlag(command, arg))
        return usage(first, "unknown option '" + arg + "'");
      // Kept with its dashes, so a command has to ask for "--json" and not for "json".
      args.flags.insert(arg);
    } else {
      // The order given is kept, since commands tell their operands apart by position. A lone '-'
      // comes here because the option branches want more than one character, which leaves it free
      // to mean a standard stream; so does an empty argument. How many operands there are is not
      // checked here.
      args.operands.push_back(arg);
    }
  }
  // What runs out of memory reports it like any other failure: the library and the tool's own
  // containers may each be the one that cannot get it.
  const std::string what = args.operands.empty() ? first : args.operands[0];
  // The command runs wholly inside this block, so it may let exceptions out instead of turning
  // each one into a status. For 'olefio tree a.doc' the message then starts with "olefio: a.doc:",
  // and without operands with "olefio: tree:".
  try {
    // Returned without a look at standard output: finishOutput is called here only for help and
    // version, so a command that prints has to see to its own output before it returns.
    return command.run(args);
  } catch (const std::bad_alloc &) {
    // Has to come before the handler for std::exception, its base class, which would otherwise
    // catch it and print the standard library's own wording, which differs between systems.
    return fail(what, "out of memory");
  } catch (const std::length_error &) {
    // Standard containers throw this when asked to grow past their largest possible size, before
    // any allocation is tried, so it is told to the user in the same words as a failed allocation.
    return fail(what, "out of memory");
  } catch (const std::exception &e) {
    // Everything else derived from std::exception, with its own text as the reason.
    return fail(what, e.what());
  }
}

} // namespace olefio

#ifdef _WIN32
// The arguments as UTF-16, since the 8-bit form has only what the ANSI code page holds, passed on
// as UTF-8 (a lone surrogate in its three-byte form, which filePath turns back); output is UTF-8
// as on other systems, and a console shows it as such while the tool runs.
int wmain(int argc, wchar_t **argv) {
  // Streams and listings go out byte for byte as on other systems: no line ends rewritten, no
  // end of input at a 0x1A byte.
  _setmode(_fileno(stdin), _O_BINARY);
  // In text mode each 0x0A byte would go out as 0x0D 0x0A, so a two-byte stream 41 0A written by
  // cat would arrive as three bytes. It has to be set before the first output.
  _setmode(_fileno(stdout), _O_BINARY);
  // Owns the converted text that the pointers in args refer to, so it must live, unchanged, until
  // olefio::main has returned.
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i)
    texts.push_back(lmolefio::to_utf8(std::u16string(argv[i], argv[i] + std::wcslen(argv[i]))));
  // Filled in a second pass, once texts has stopped growing: growth can move the strings, and a
  // short string may keep its characters inside the object itself, so pointers taken earlier could
  // be left dangling.
  std::vector<char *> args;
  // The loop variable is a reference for the same reason, since a copy would be gone after each
  // round. For an empty argument &text[0] points to the terminating zero, so it still reads as an
  // empty string.
  for (std::string &text : texts)
    args.push_back(&text[0]);
  // Keeps the promise that argv[argc] is null. The entry is not counted in argc, which is passed
  // on as it came.
  args.push_back(nullptr);
  // Remembered because the setting belongs to the console, not to this process: left changed, it
  // would still apply to the shell and its next programs after the tool ends.
  const UINT codePage = GetConsoleOutputCP();
  // A character device is what a console reports; a file or a pipe gives another type. Either
  // stream is enough, since messages may still show on the console while the listing is
  // redirected. With both redirected the console is left alone.
  const bool console = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR ||
                       GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
  // The switch comes last in the condition, so it is tried only when it is needed, and the result
  // is true only if it worked. That is what later decides whether there is anything to restore.
  const bool switched = console && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8);
  const int status = olefio::main(argc, args.data());
  if (switched) {
    // Both streams are emptied while the console still reads UTF-8; text left in a buffer until
    // exit would be shown under the old code page, with every character beyond ASCII garbled.
    std::fflush(stdout);
    std::fflush(stderr);
    SetConsoleOutputCP(codePage);
  }
  // Passed on only after the console is restored, which is why the call above stores the status
  // instead of returning it directly.
  return status;
}
#else
// Outside Windows the arguments need no conversion and there is no code page to switch, so they go
// on as they came.
int main(int argc, char **argv) {
  return olefio::main(argc, argv);
}
#endif
