// Entry names as the tool prints and takes them, in two views.
//
// Full names (the default): a name is its UTF-16 units, printed as UTF-8. Only what a terminal or
// a file system cannot take is escaped: the control units U+0000 to U+001F and U+007F to U+009F,
// '/' and '\' as \xNN (the unit 00NN), and a surrogate without its partner as \uNNNN. "." and
// ".." and the empty name are written as below. Taken back, \xNN and \uNNNN give those units and
// other text must be UTF-8.
//
// 8-bit names (--8bit): names inside the library are 8-bit strings and may hold any byte but 0.
// The tool writes every
// byte below 0x20, every byte of 0x7F or more, '/' and '\' as \xNN (two hex digits), so that a
// printed name is plain ASCII and a name is always one safe file name: "." and ".." are written
// \x2E and \x2E\x2E and the empty name \x00 (no stored name holds a 0 byte, so this spelling is
// free). Paths join names with '/'; the root is "/".
#ifndef OLEFIO_NAMES_H
#define OLEFIO_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace olefio {

std::string escapeName(const std::string &raw);

// Reverses escapeName. Other bytes are taken as they are, so a name may also be typed raw.
// Refuses (false, why set) a '\' not followed by x and two hex digits, and \x00 inside a longer
// name.
bool unescapeName(const std::string &text, std::string *raw, std::string *why);

// The order compound files keep siblings in: shorter names first, then byte by byte with ASCII
// letters folded to capitals, bytes unsigned. Names equal under folding are ordered by their
// bytes, so the order is total. <0, 0, >0 like strcmp.
int compareNames(const std::string &a, const std::string &b);

// Splits a '/'-separated path into raw names. Leading and trailing '/' are optional; "" and "/"
// give no names (the root). An empty component, or a raw "." or "..", is refused.
bool splitPath(const std::string &path, std::vector<std::string> *names, std::string *why);

// "/" followed by the escaped names joined with '/'; "/" for no names.
std::string joinPath(const std::vector<std::string> &names);

// The same for full names.
using Units = std::vector<uint16_t>;
std::string escapeUnits(const Units &units);
// Refuses (false, why set) bad escapes, \x00 or \u0000 inside a longer name, text that is not
// UTF-8.
bool unescapeUnits(const std::string &text, Units *units, std::string *why);
bool splitUnitPath(const std::string &path, std::vector<Units> *names, std::string *why);
std::string joinUnitPath(const std::vector<Units> &names);
// The units as the library takes names: UTF-8, a lone surrogate in its three-byte form.
std::string unitsToUtf8(const Units &units);

} // namespace olefio

#endif
