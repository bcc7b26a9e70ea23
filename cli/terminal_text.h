// Text for a person at a terminal: how wide it shows, where it may be cut,
// and lines broken to the terminal's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvex::cli {

// The columns `text` takes on a terminal: UTF-8 characters of East Asian
// width take two, combining marks and zero-width characters none, every
// other character and every byte that is no valid UTF-8 one.
size_t DisplayColumns(const std::string& text);

// The length of the UTF-8 sequence at `text[i]` (1 for a byte below 0x80),
// its code point in `*code_point`; 0 where no valid sequence starts there
// (overlong, a surrogate, past U+10FFFF, cut short).
size_t Utf8SequenceAt(const std::string& text, size_t i, uint32_t* code_point);

// The longest start of `text` made of whole characters that takes at most
// `columns` columns; a UTF-8 sequence is never split.
std::string FitColumns(const std::string& text, size_t columns);

// `text` broken at spaces into lines of at most `columns` columns (a longer
// word stands alone, uncut); the line ends it already has are kept. With
// `columns` 0 it is returned as it is.
std::string WrapColumns(const std::string& text, size_t columns);

}  // namespace corvex::cli
