// Builds table files for tests, samples and the benchmark: a header, field
// headers and records, enciphered as the table's flags say.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"
#include "platform/file.h"
#include "table/table_format.h"

namespace corvex::testing {

class TableBuilder {
 public:
  explicit TableBuilder(uint32_t record_length);

  TableBuilder& AddField(uint16_t type, uint32_t offset);

  // Makes the table encrypted with `password` (its bytes are the key): sets
  // TableFlags 0x04 (and 0x08 when `field_headers`), enciphers the marker.
  TableBuilder& Encrypt(const std::string& password, bool field_headers);

  // Appends a zeroed record with deleted byte `flags`; returns its bytes
  // (plain) for the caller to fill.
  std::vector<uint8_t>& AddRecord(uint8_t flags = 0);

  // Header fields set directly (NextAutoinc, RowVersion, flags...). Build()
  // fills RecordCount, FirstRecordOffset, RecordLength and FieldCount unless
  // the matching override below is set.
  TableHeader& header() { return header_; }
  std::optional<uint32_t> record_count;
  std::optional<uint32_t> first_record_offset;
  std::optional<uint16_t> field_count;

  // Bytes appended after the records (a torn last record, garbage).
  std::vector<uint8_t> trailing;

  std::vector<uint8_t> Build() const;
  bool WriteTo(const std::string& path) const;

  // Writes a table of `count` records to `path` without holding them in
  // memory: `fill` gets each record number (from 1) and its zeroed
  // RecordLength bytes to fill in plain; records marked 0x02 are enciphered
  // on the way out. records() and `trailing` are not used.
  bool StreamTo(const std::string& path, uint32_t count,
                const std::function<void(uint32_t, uint8_t*)>& fill) const;

  std::vector<std::vector<uint8_t>>& records() { return records_; }
  // The plain field headers, 200 bytes per AddField, for damaging them.
  std::vector<uint8_t>& field_headers() { return field_headers_; }

 private:
  // The header as written for a table of `count` records.
  TableHeader FinalHeader(uint32_t count) const;
  // Keys `cipher` when records are to be enciphered; false otherwise.
  bool KeyCipher(const TableHeader& header, TableCipher& cipher) const;
  // Header and field headers, padded to FirstRecordOffset.
  std::vector<uint8_t> Head(const TableHeader& header, TableCipher& cipher) const;
  void EncipherRecord(const TableHeader& header, uint32_t n, TableCipher& cipher,
                      uint8_t* record) const;

  uint32_t record_length_;
  TableHeader header_;
  std::vector<uint8_t> field_headers_;
  std::vector<std::vector<uint8_t>> records_;
  std::string password_;
};

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
void PutU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value);

// Bytes 0, 7, 14, ... (mod 256), for tests of reads and copies.
inline std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);

// An empty log at `path` that ReadText can read while it is held: on
// Windows nothing can read a file opened without sharing.
std::unique_ptr<File> CreateReadableLog(const std::string& path);

}  // namespace corvex::testing
