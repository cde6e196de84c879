// The property sets' code page conversion as the Windows build does it (the system's
// MultiByteToWideChar and WideCharToMultiByte), under Wine: the same text from every code page
// as the iconv conversion gives on Linux (tests/properties).
#include "properties/code_page.h"
#include "properties/code_page_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowsCodePages, TextConvertsToUtf8AndBackAsOnLinux) {
  for (const olet::CodePageCase &c : olet::kCodePageCases) {
    SCOPED_TRACE(c.cp);
    const std::string stored = c.stored;
    std::string out;
    EXPECT_TRUE(props::decodeText(c.cp, reinterpret_cast<const uint8_t *>(stored.data()),
                                  stored.size(), &out));
    EXPECT_EQ(out, c.utf8);
    std::vector<uint8_t> back;
    EXPECT_TRUE(props::encodeText(c.cp, c.utf8, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), stored);
  }
}

TEST(WindowsCodePages, WhatDoesNotConvertIsSaid) {
  std::vector<uint8_t> back;
  EXPECT_FALSE(props::encodeText(1252, "\xE4\xB8\xAD", &back)); // 中 has no place in 1252
  std::string out;
  const std::string unknown = "ok\xFF";
  EXPECT_FALSE(props::decodeText(54321, reinterpret_cast<const uint8_t *>(unknown.data()),
                                 unknown.size(), &out));
  EXPECT_EQ(out, "ok\xEF\xBF\xBD");
}

} // namespace
