// The memo check and repair of one table's memo file (blocks of the ".KVB"
// file beside the table): pointers, shared blocks, free lists, space held by
// no record. Check mode only reads; fix mode repairs in place.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "app/log_file.h"
#include "crypt/table_cipher.h"
#include "crypt/table_crypt_info.h"
#include "memo/memo_window.h"
#include "platform/file.h"
#include "table/table_format.h"

namespace corvex {

// The memo file path: `table_path` with the extension of its last component
// replaced by ".KVB" (appended when there is none).
std::string MemoPathFor(const std::string& table_path);

// Checks (and with `fix` repairs) the memo file of the table at `table_path`,
// reading its records from `table` (and storing them back in fix mode).
// `window` supplies the progress bar, the deciphered field headers and the
// window's record buffer for the overlap report. Every finding and repair is
// logged. Returns 0 (no memo file, or it passed), 1 (problems found;
// repaired in fix mode) or 3 (open, read or write failure, invalid root, or
// the record pass stopped on an error).
uint16_t MemoCheck(MemoWindow& window, FileSystem& fs, File& table, const std::string& table_path,
                   const TableHeader& header, Log& log, bool fix, const TableCryptInfo& crypt,
                   TableCipher& cipher);

struct MemoCheckLimits {
  // The largest single buffer the check may obtain (record buffer, BlockMap,
  // overlap list, copy buffer); a larger request fails as a refused
  // allocation does.
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();
};

// MemoCheck with its memory bounded by `limits`.
uint16_t MemoCheck(MemoWindow& window, FileSystem& fs, File& table, const std::string& table_path,
                   const TableHeader& header, Log& log, bool fix, const TableCryptInfo& crypt,
                   TableCipher& cipher, const MemoCheckLimits& limits);

}  // namespace corvex
