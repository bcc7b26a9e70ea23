#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include "cli/cli_front_end.h"

namespace corvex::cli {
namespace {

// U+00E9 (2 bytes, 1 column), U+8868 (3 bytes, 2 columns), U+0301 (a
// combining accent, 0 columns), U+1F600 (4 bytes, 2 columns).
const std::string kE = "\xc3\xa9";
const std::string kWide = "\xe8\xa1\xa8";
const std::string kAccent = "\xcc\x81";
const std::string kFace = "\xf0\x9f\x98\x80";

TEST(DisplayColumnsTest, CountsWhatTheTerminalDraws) {
  struct Case {
    std::string text;
    size_t columns;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", 0},
           {"abc", 3},
           {kE + kE, 2},
           {kWide + "a", 3},
           {"e" + kAccent, 1},
           {kFace, 2},
           {"\xe9t\xe9", 3},     // Latin-1 bytes: one column each
           {"\xe8\xa1", 2},      // a cut sequence: its bytes
           {"\xc0\xaf", 2},      // overlong
           {"\xed\xa0\x80", 3},  // a surrogate
       }) {
    EXPECT_EQ(DisplayColumns(c.text), c.columns) << c.text;
  }
}

TEST(FitColumnsTest, CutsAtAWholeCharacter) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fit;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abcdef", 3, "abc"},
           {"abc", 10, "abc"},
           {kE + kE + kE, 2, kE + kE},
           {"a" + kWide + "b", 2, "a"},  // the wide one does not fit in one
           {"a" + kWide + "b", 3, "a" + kWide},
           {"e" + kAccent + "x", 1, "e" + kAccent},  // the accent stays with its letter
           {kFace, 1, ""},
           {"\xe8\xa1", 1, "\xe8"},
           {"abc", 0, ""},
       }) {
    EXPECT_EQ(FitColumns(c.text, c.columns), c.fit) << c.text << " " << c.columns;
  }
}

TEST(WrapColumnsTest, BreaksAtSpacesWithinTheWidth) {
  struct Case {
    std::string text;
    size_t columns;
    std::string wrapped;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"one two three", 7, "one two\nthree"},
           {"one two three", 0, "one two three"},
           {"one\ntwo three", 20, "one\ntwo three"},
           {"a verylongword b", 4, "a\nverylongword\nb"},
           {"sentence.  Next one", 11, "sentence. \nNext one"},
           {kWide + kWide + " " + kWide, 5, kWide + kWide + "\n" + kWide},
           {kE + kE + kE + " " + kE, 5, kE + kE + kE + " " + kE},
       }) {
    EXPECT_EQ(WrapColumns(c.text, c.columns), c.wrapped) << c.text << " " << c.columns;
  }
}

// A name's control bytes never reach the terminal raw, and a name of wide
// or multi-byte characters is cut whole, the line fitting the columns.
TEST(ProgressLineTest, EscapesAndCutsNamesByColumns) {
  const std::string escaped = ProgressLine("X\x1b[2JCLEAR.KVF", 1, 1, 0, 10, 80);
  EXPECT_EQ(escaped.rfind("table 1 of 1 X\\033[2JCLEAR.KVF [....", 0), 0u) << escaped;
  EXPECT_EQ(escaped.size(), 79u);
  for (const std::string& unit : {kE, kWide, kFace, std::string("e") + kAccent}) {
    std::string name;
    for (int i = 0; i < 60; ++i) name += unit;
    for (int columns : {20, 39, 40, 41, 80}) {
      const std::string line = ProgressLine(name, 1, 1, 5, 10, columns);
      EXPECT_LE(DisplayColumns(line), static_cast<size_t>(columns - 1)) << line;
      EXPECT_EQ(FitColumns(line, DisplayColumns(line)), line) << "split sequence: " << line;
      // Below that the bar itself no longer fits.
      if (columns >= 39) {
        EXPECT_NE(line.find("]  50%"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace corvex::cli
