// What EscapeControls escapes and keeps, byte by byte at the edges of UTF-8,
// PrintableLength drawing the same line, and the words NearestWord offers.

#include "tolvane/v2/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
namespace {

TEST(TerminalTest, EscapeControls) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"edge-app-demo", "edge-app-demo"},
      {"caf\u00e9 \u2705 \U0001F51F \u00a0 back\\slash", "caf\u00e9 \u2705 \U0001F51F \u00a0 back\\slash"},
      {"\x1b[2J\x1b[Hfake", "\\x1b[2J\\x1b[Hfake"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"ok\nforged line\r", "ok\\x0aforged line\\x0d"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
      {"c1 \u0080 \u009b31m \u0085", "c1 \\u0080 \\u009b31m \\u0085"},
      {"raw \x9b byte", "raw \\x9b byte"},
      {"\xc0\xaf overlong /", "\\xc0\\xaf overlong /"},
      {"\xe0\x80\xaf overlong /", "\\xe0\\x80\\xaf overlong /"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      {"\xf4\x90\x80\x80 beyond", "\\xf4\\x90\\x80\\x80 beyond"},
      {"\xf5\xff", "\\xf5\\xff"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"cut \xe2\x82x", "cut \\xe2\\x82x"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.want) << c.want;
    // Escaping is idempotent: the escaped text holds nothing more to escape.
    EXPECT_EQ(EscapeControls(c.want), c.want);
  }
}

TEST(TerminalTest, PrintableLengthKeepsWhatEscapeControlsKeeps) {
  EXPECT_EQ(PrintableLength(""), 0U);
  EXPECT_EQ(PrintableLength("a\x1b"), 1U);
  EXPECT_EQ(PrintableLength("\x1b"), 0U);
  EXPECT_EQ(PrintableLength("\u00e9x"), 2U);
  EXPECT_EQ(PrintableLength("\u2705"), 3U);
  EXPECT_EQ(PrintableLength("\U0001F51F"), 4U);
  EXPECT_EQ(PrintableLength("\u009b"), 0U);
  EXPECT_EQ(PrintableLength("\xe2\x82"), 0U);
  // Every two-byte text: kept whole by EscapeControls exactly when each of
  // its characters has a printable length.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      const std::size_t first = PrintableLength(s);
      const bool kept = first == 2 || (first == 1 && PrintableLength(s.substr(1)) == 1);
      ASSERT_EQ(EscapeControls(s) == s, kept) << a << " " << b;
    }
  }
}

TEST(TerminalTest, NearestWordOffersOnlyALikelyTypo) {
  const std::vector<std::string_view> commands = {"create", "delete", "list", "show", "instance"};
  struct Case {
    std::string_view word;
    bool ignoreCase;
    std::string want;
  } cases[] = {
      {"craete", false, "create"},    // two edits in six letters
      {"lst", false, "list"},         // one deleted
      {"instanse", false, "instance"},
      {"sho", false, "show"},
      {"xyz", false, ""},             // three edits: too far
      {"destroy", false, ""},
      {"LIST", false, ""},            // four edits unless case is ignored
      {"LIST", true, "list"},
      {"Instanse", true, "instance"},
      {"", false, ""},                // each is more than two edits from nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestWord(c.word, commands, c.ignoreCase), c.want) << c.word << " " << c.ignoreCase;
  }
  EXPECT_EQ(NearestWord("anything", {}), "");
  // Of two as near, the first.
  EXPECT_EQ(NearestWord("cat", {"bat", "cap"}), "bat");
}

}  // namespace
}  // namespace tolvane
