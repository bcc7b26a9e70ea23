/*
 * Measures, cuts and wraps UTF-8 text by terminal columns. Utf8SequenceAt decodes one sequence,
 * and NextCharacter turns it into a length and a width from the two range tables. DisplayColumns,
 * FitColumns and WrapColumns all walk the text through it, so they agree on where characters start
 * and how wide they are.
 */
#include "cli/terminal_text.h"

#include <cstdint>

namespace corvex::cli {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

// Wide in terminals: the East Asian wide and full-width blocks and the
// pictographs that terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Drawn on the character before them, or not at all.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

template <size_t N>
bool In(const Range (&ranges)[N], uint32_t cp) {
  // A linear search that returns at the first range containing cp; the ranges are inclusive at
  // both ends.
  for (const Range& range : ranges) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

// The length of the character at `text[i]` and its columns; a byte that
// starts no valid UTF-8 sequence is one character of one column.
size_t NextCharacter(const std::string& text, size_t i, size_t* columns) {
  uint32_t cp = 0;
  const size_t n = Utf8SequenceAt(text, i, &cp);
  *columns = 1;
  // An invalid byte (0) and ASCII (1) both advance one byte at one column, so a bad byte never
  // swallows the bytes after it.
  if (n <= 1) return 1;
  *columns = In(kZeroWidth, cp) ? 0 : In(kWide, cp) ? 2 : 1;
  return n;
}

}  // namespace

size_t Utf8SequenceAt(const std::string& text, size_t i, uint32_t* code_point) {
  const auto b = static_cast<unsigned char>(text[i]);
  *code_point = b;
  if (b < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  // Only the lead bytes 110xxxxx, 1110xxxx and 11110xxx start a sequence; a continuation byte or
  // 0xF8 and above returns 0.
  if ((b & 0xE0) == 0xC0) {
    n = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // The lead needs n more bytes; with i at the last byte, size - i is 1, and since n is at least 1
  // the sequence counts as cut short.
  if (text.size() - i <= n) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // `min` rejects overlong forms: C0 AF decodes to 0x2F, below 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n + 1;
}

size_t DisplayColumns(const std::string& text) {
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    size_t columns = 0;
    i += NextCharacter(text, i, &columns);
    total += columns;
  }
  return total;
}

std::string FitColumns(const std::string& text, size_t columns) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 0;
    const size_t length = NextCharacter(text, i, &width);
    // The first character that would pass the limit ends the cut, while a zero-width mark still
    // fits at the limit, so an accent stays with its letter.
    if (used + width > columns) break;
    used += width;
    i += length;
  }
  return text.substr(0, i);
}

std::string WrapColumns(const std::string& text, size_t columns) {
  if (columns == 0) return text;
  std::string out;
  size_t line = 0;  // columns on the current line
  size_t start = 0;
  // `<=` lets the word after the last space or newline be handled too; at start == size that word
  // is empty.
  while (start <= text.size()) {
    size_t end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    const size_t width = DisplayColumns(word);
    // Example at 7 columns: after "one two" the line holds 7, so "three" needs 7+1+5 > 7 and
    // starts a new line; a word wider than the limit stands alone.
    if (line > 0 && line + 1 + width > columns) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    // Two spaces make an empty word that adds a separator but no width, so "sentence.  Next one"
    // at 11 keeps a trailing space before its break.
    out += word;
    line += width;
    if (end < text.size() && text[end] == '\n') {
      out += '\n';
      line = 0;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace corvex::cli
