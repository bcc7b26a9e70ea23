// The memo check and repair of one table's memo file (blocks of the ".KVB"
// file beside the table): pointers, shared blocks, free lists, space held by
// no record. Check mode only reads; fix mode repairs in place.
#pragma once

#include <cstdint>
#include <string>

#include "app/front_end.h"
#include "app/log_file.h"
#include "crypt/table_cipher.h"
#include "crypt/table_crypt_info.h"
#include "platform/file.h"
#include "table/table_format.h"

namespace corvex {

// What the memo check takes from the window: the progress bar (stepped once
// per record), the table's deciphered field headers, and the window's record
// buffer (RecordLength + 1 bytes) used by the overlap report.
struct MemoWindow {
  FrontEnd& front_end;
  const uint8_t* field_headers;
  uint8_t* record_buffer;
};

// The memo file path: `table_path` with the extension of its last component
// replaced by ".KVB" (appended when there is none).
std::string MemoPathFor(const std::string& table_path);

// Returns 0 (no memo file, or it passed), 1 (problems found; repaired in fix
// mode) or 3 (open, read or write failure, invalid root, or the record pass
// stopped on an error).
uint16_t MemoCheck(MemoWindow& window, FileSystem& fs, File& table, const std::string& table_path,
                   const TableHeader& header, Log& log, bool fix, const TableCryptInfo& crypt,
                   TableCipher& cipher);

}  // namespace corvex
