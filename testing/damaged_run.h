// Support for the damage tests and the fuzzer: the memo check run on a table
// file in whatever state it is, and a fingerprint of a file's contents that
// stays cheap when a repair has made the file huge and sparse.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypt/password_verify.h"
#include "crypt/table_cipher.h"
#include "passes/memo_check.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "run/table_crypt_info.h"
#include "table/open_table.h"
#include "table/table_format.h"
#include "testing/recording_front_end.h"

namespace corvex::testing {

// Opens the table at `table_path` (read-write with `fix`), reads what there is
// of its header, keys the cipher with `password` when the header says the
// table is encrypted, loads the field headers as far as they can be read and
// runs MemoCheck within `limits`, logging to `log_path` (up to `log_limit`
// bytes; 0: no limit). The window's record buffer is left out when it would
// pass the limits, as MemoCheck then fails on its own record buffer before it
// could use the window's. Returns MemoCheck's result, or 0xEEEE when the
// table cannot be opened.
inline StepOutcome MemoCheckOnFile(const std::string& table_path, bool fix,
                                   const std::string& password, const std::string& log_path,
                                   uint32_t log_limit = 0,
                                   const MemoCheckOptions& limits = MemoCheckOptions{}) {
  FileSystem& fs = RealFileSystem();
  TableCryptInfo crypt;
  TableCipher cipher{};
  LogState state;
  state.LogSizeLimit = log_limit;
  Log log;
  log.state = &state;
  log.handle = fs.Create(log_path);
  ZeroBuffer field_headers;
  ZeroBuffer record_buffer;
  OpenTable table(table_path, table_path, {crypt, cipher, log, record_buffer, field_headers});
  if (!table.Open(fs, fix ? OpenMode::kReadWrite : OpenMode::kRead)) {
    return static_cast<StepOutcome>(0xEEEE);
  }
  const TableHeader& header = table.header;
  table.ReadHeader();
  if (header.IsEncrypted()) {
    crypt.Encrypted = 1;
    crypt.FieldHeadersEncrypted = header.FieldHeadersEncrypted() ? 1 : 0;
    FillPasswordBuffer(password, crypt.Password);
    CipherInit(reinterpret_cast<const uint8_t*>(password.data()),
               static_cast<uint16_t>(password.size()), cipher);
  }
  field_headers.Allocate(uint64_t{header.FieldCount()} * kFieldHeaderSize);
  if (uint64_t{header.RecordLength()} + 1 <= limits.byte_limit) {
    record_buffer.Allocate(uint64_t{header.RecordLength()} + 1);
  }
  if (!field_headers.empty()) LoadFieldHeaders(table);
  RecordingFrontEnd front_end;
  return MemoCheck(table, fs, front_end, fix ? MemoMode::kFix : MemoMode::kCheck, limits);
}

// The file's size and a hash of its bytes ("missing" when it cannot be
// opened). Holes are skipped rather than read, and a hole hashes like the
// zeros it reads as only when it is a hole both times, which holds for a file
// nothing has written to between two fingerprints.
inline std::string FileFingerprint(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "missing";
  const off_t size = ::lseek(fd, 0, SEEK_END);
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (v >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  };
  std::vector<uint8_t> chunk(1 << 16);
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    mix(static_cast<uint64_t>(data));
    for (off_t pos = data; pos < hole;) {
      const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), pos);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        hash ^= chunk[static_cast<size_t>(i)];
        hash *= 1099511628211ull;
      }
      pos += got;
    }
    at = hole;
  }
  ::close(fd);
  return std::to_string(size) + ":" + std::to_string(hash);
}

}  // namespace corvex::testing
