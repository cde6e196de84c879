#include "names.h"

#include <cstddef>

namespace olefio {

namespace {

const char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string *out, unsigned char c) {
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

unsigned char foldToCapital(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

} // namespace

std::string escapeName(const std::string &raw) {
  std::string out;
  if (raw.empty())
    return "\\x00";
  // "." and ".." would name the folder itself or its parent.
  const bool dots = raw == "." || raw == "..";
  for (const char ch : raw) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (dots || c < 0x20 || c >= 0x7F || c == '/' || c == '\\')
      appendEscaped(&out, c);
    else
      out.push_back(ch);
  }
  return out;
}

bool unescapeName(const std::string &text, std::string *raw, std::string *why) {
  raw->clear();
  if (text == "\\x00")
    return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      raw->push_back(text[i]);
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x' || hexValue(text[i + 2]) < 0 ||
        hexValue(text[i + 3]) < 0) {
      *why = "'\\' must start \\xNN (two hex digits)";
      return false;
    }
    const int value = hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]);
    if (value == 0) {
      *why = "\\x00 stands for the empty name only";
      return false;
    }
    raw->push_back(static_cast<char>(value));
    i += 3;
  }
  return true;
}

int compareNames(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = foldToCapital(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldToCapital(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

bool splitPath(const std::string &path, std::vector<std::string> *names, std::string *why) {
  names->clear();
  size_t begin = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.size();
  if (end > begin && path[end - 1] == '/')
    --end;
  if (begin >= end)
    return true;
  while (true) {
    const size_t slash = path.find('/', begin);
    const size_t stop = slash == std::string::npos || slash > end ? end : slash;
    const std::string text = path.substr(begin, stop - begin);
    if (text.empty()) {
      *why = "empty name in path (write the empty name as \\x00)";
      return false;
    }
    if (text == "." || text == "..") {
      *why = "'" + text + "' in path (write a name '.' as \\x2E)";
      return false;
    }
    std::string raw;
    if (!unescapeName(text, &raw, why))
      return false;
    names->push_back(raw);
    if (stop == end)
      return true;
    begin = stop + 1;
  }
}

std::string joinPath(const std::vector<std::string> &names) {
  if (names.empty())
    return "/";
  std::string out;
  for (const std::string &name : names) {
    out += '/';
    out += escapeName(name);
  }
  return out;
}

} // namespace olefio
