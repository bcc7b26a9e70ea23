// The table file layout: a 400-byte header, 200-byte field headers from
// offset 400, then fixed-length records from FirstRecordOffset. Fields are
// read and written through named accessors at their offsets; the bytes no
// one interprets travel along unchanged.
#pragma once

#include <array>
#include <cstdint>

#include "platform/byte_order.h"

namespace corvex {

inline constexpr uint32_t kTableHeaderSize = 400;
inline constexpr uint32_t kFieldHeaderSize = 200;
inline constexpr uint32_t kFieldHeadersOffset = 400;
inline constexpr uint32_t kPasswordMarkerSize = 20;
inline constexpr uint32_t kRecordPrefixSize = 5;

// Bits of a record's deleted byte.
inline constexpr uint8_t kRecordDeleted = 0x01;
inline constexpr uint8_t kRecordEncrypted = 0x02;
inline constexpr uint8_t kRecordArchive = 0x04;
inline constexpr uint8_t kRecordTransaction = 0x90;
inline constexpr uint8_t kRecordKeptOnFix = 0x03;

// Bits of TableFlags.
inline constexpr uint8_t kTableEncrypted = 0x04;
inline constexpr uint8_t kTableFieldHeadersEncrypted = 0x08;

// Field type codes the system acts on.
inline constexpr uint16_t kFieldMemoFirst = 5;
inline constexpr uint16_t kFieldMemoLast = 7;
inline constexpr uint16_t kFieldAutoinc = 15;
inline constexpr uint16_t kFieldRowVersion = 21;

class TableHeader {
 public:
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

  // "Ovindrale Table" as a NUL-terminated text at offset 0.
  bool HasSignature() const;
  void SetSignature();

  uint32_t RecordCount() const { return GetU32LE(&bytes_[24]); }
  void SetRecordCount(uint32_t v) { PutU32LE(&bytes_[24], v); }
  uint32_t FirstRecordOffset() const { return GetU32LE(&bytes_[32]); }
  void SetFirstRecordOffset(uint32_t v) { PutU32LE(&bytes_[32], v); }
  uint32_t RecordLength() const { return GetU32LE(&bytes_[36]); }
  void SetRecordLength(uint32_t v) { PutU32LE(&bytes_[36], v); }
  const uint8_t* PasswordMarker() const { return &bytes_[56]; }
  uint8_t* PasswordMarker() { return &bytes_[56]; }
  uint32_t NextAutoinc() const { return GetU32LE(&bytes_[80]); }
  void SetNextAutoinc(uint32_t v) { PutU32LE(&bytes_[80], v); }
  uint8_t TableFlags() const { return bytes_[88]; }
  void SetTableFlags(uint8_t v) { bytes_[88] = v; }
  uint16_t ClearPrefixLength() const { return GetU16LE(&bytes_[356]); }
  void SetClearPrefixLength(uint16_t v) { PutU16LE(&bytes_[356], v); }
  uint16_t FieldCount() const { return GetU16LE(&bytes_[358]); }
  void SetFieldCount(uint16_t v) { PutU16LE(&bytes_[358], v); }
  uint64_t RowVersion() const { return GetU64LE(&bytes_[360]); }
  void SetRowVersion(uint64_t v) { PutU64LE(&bytes_[360], v); }

  bool IsEncrypted() const { return (TableFlags() & kTableEncrypted) != 0; }
  bool FieldHeadersEncrypted() const {
    return (TableFlags() & (kTableEncrypted | kTableFieldHeadersEncrypted)) ==
           (kTableEncrypted | kTableFieldHeadersEncrypted);
  }

  // FirstRecordOffset + RecordCount x RecordLength, in 64 bits without
  // wrapping: a count that overflows 32 bits never matches a small file.
  uint64_t ExpectedFileSize() const;

  // 64-bit start of record n (from 1).
  uint64_t RecordPosition(uint32_t n) const {
    return uint64_t{FirstRecordOffset()} + (uint64_t{n} - 1) * RecordLength();
  }

 private:
  std::array<uint8_t, kTableHeaderSize> bytes_{};
};

// Accessors on one 200-byte field header entry.
inline uint16_t FieldType(const uint8_t* field_header) { return GetU16LE(field_header + 129); }
inline uint32_t FieldOffset(const uint8_t* field_header) { return GetU32LE(field_header + 131); }
inline void SetFieldType(uint8_t* field_header, uint16_t v) { PutU16LE(field_header + 129, v); }
inline void SetFieldOffset(uint8_t* field_header, uint32_t v) { PutU32LE(field_header + 131, v); }

inline bool IsMemoField(uint16_t type) { return type >= kFieldMemoFirst && type <= kFieldMemoLast; }

// The number of bytes enciphered in an encrypted record, a 16-bit count:
// RecordLength - 1 - ClearPrefixLength modulo 65,536, or 0 when the clear
// prefix covers the whole record.
uint16_t EncipheredRecordBytes(const TableHeader& header);

}  // namespace corvex
