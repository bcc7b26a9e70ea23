// Test support for the memo tests: a scratch directory, a log captured in a
// file there, a front end that counts progress steps, and a runner that opens
// a table as the passes do and calls MemoCheck on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"
#include "passes/check_pass.h"
#include "passes/memo_check.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "run/table_crypt_info.h"
#include "table/table_format.h"
#include "testing/memo_writer.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::testing {

// A log written to a file and read back whole.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& path) : path_(path) {
    log.state = &state;
    log.handle = CreateReadableLog(path);
  }
  std::string Text() const { return ReadText(path_); }

  LogState state;
  Log log;

 private:
  std::string path_;
};

// The table used by most memo tests: 32-byte records with memo fields at
// offsets 5 and 13 and a character field between them at 21.
inline constexpr uint32_t kMemoRecordLength = 32;
inline constexpr uint32_t kMemoField1 = 5;
inline constexpr uint32_t kMemoField2 = 13;

inline TableBuilder MemoTable() {
  TableBuilder t(kMemoRecordLength);
  t.AddField(5, kMemoField1).AddField(4, 21).AddField(7, kMemoField2);
  return t;
}

// Appends a record whose first memo field points at `first` with `length`.
inline std::vector<uint8_t>& AddMemoRecord(TableBuilder& t, uint32_t first, uint32_t length,
                                           uint8_t flags = 0) {
  std::vector<uint8_t>& r = t.AddRecord(flags);
  PutU32(r, kMemoField1, first);
  PutU32(r, kMemoField1 + 4, length);
  return r;
}

struct MemoRunResult {
  StepOutcome result = static_cast<StepOutcome>(0xEEEE);  // not run
  std::string log;
  int steps = 0;
};

// Opens the table at `table_path` as a pass does (read-only for the check,
// read-write for the fix), loads its field headers (keyed with `password`
// when it is encrypted) and runs MemoCheck.
inline MemoRunResult RunMemoCheck(const std::string& table_path, const std::string& log_path,
                                  bool fix, FileSystem& fs = RealFileSystem(),
                                  const MemoCheckOptions& limits = MemoCheckOptions{},
                                  const std::string& password = "") {
  MemoRunResult out;
  TableCryptInfo crypt;
  TableCipher cipher{};
  ZeroBuffer field_headers;
  ZeroBuffer record_buffer;
  CapturedLog log(log_path);
  OpenTable table(table_path, table_path, {crypt, cipher, log.log, record_buffer, field_headers});
  if (!table.Open(fs, fix ? OpenMode::kReadWrite : OpenMode::kRead)) {
    ADD_FAILURE() << "cannot open " << table_path;
    return out;
  }
  const TableHeader& header = table.header;
  if (!table.ReadHeader()) {
    ADD_FAILURE() << "cannot read header of " << table_path;
    return out;
  }
  if (header.IsEncrypted()) {
    crypt.Encrypted = 1;
    crypt.FieldHeadersEncrypted = header.FieldHeadersEncrypted() ? 1 : 0;
    CipherInit(reinterpret_cast<const uint8_t*>(password.data()),
               static_cast<uint16_t>(password.size()), cipher);
  }
  field_headers.Allocate(uint64_t{header.FieldCount()} * kFieldHeaderSize + 1);
  record_buffer.Allocate(uint64_t{header.RecordLength()} + 1);
  if (LoadFieldHeaders(table) != StepOutcome::kOk) {
    ADD_FAILURE() << "cannot load field headers of " << table_path;
    return out;
  }
  RecordingFrontEnd front_end;
  out.result = MemoCheck(table, fs, front_end, fix ? MemoMode::kFix : MemoMode::kCheck, limits);
  log.log.handle.reset();
  out.log = log.Text();
  out.steps = front_end.steps;
  return out;
}

// The memo pointer of field `offset` in record n (from 1) of a plain table
// file.
inline std::pair<uint32_t, uint32_t> StoredPointer(const std::string& table_path, uint32_t n,
                                                   uint32_t offset = kMemoField1) {
  std::vector<uint8_t> bytes = ReadBytes(table_path);
  TableHeader header;
  std::copy(bytes.begin(), bytes.begin() + kTableHeaderSize, header.data());
  const size_t at = header.RecordPosition(n) + offset;
  return {GetU32LE(&bytes.at(at)), GetU32LE(&bytes.at(at + 4))};
}

}  // namespace corvex::testing
