/*
 * Assembles table file bytes, either in memory or streamed to disk, as a header with derived
 * counts, then the field headers, then each record, enciphered as the header's flags and each
 * record's flag byte say. Build and StreamTo follow one path. FinalHeader fixes the header, Head
 * keys the cipher and lays out the head, and EncipherRecord then reuses that keyed cipher for each
 * record, numbered from 1. Free helpers write little-endian integers into byte vectors and read or
 * write whole files.
 */
#include "testing/table_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "crypt/table_cipher.h"
#include "platform/byte_order.h"

namespace corvex::testing {

TableBuilder::TableBuilder(uint32_t record_length) : record_length_(record_length) {
  header_.SetSignature();
}

TableBuilder& TableBuilder::AddField(uint16_t type, uint32_t offset) {
  size_t at = field_headers_.size();
  field_headers_.resize(at + kFieldHeaderSize);
  // Each name comes from the slot's index, so the third AddField has at = 2 * kFieldHeaderSize and
  // is named FIELD2.
  std::snprintf(reinterpret_cast<char*>(&field_headers_[at]), 32, "FIELD%zu",
                at / kFieldHeaderSize);
  SetFieldType(&field_headers_[at], type);
  SetFieldOffset(&field_headers_[at], offset);
  return *this;
}

TableBuilder& TableBuilder::Encrypt(const std::string& password, bool field_headers) {
  // Kept for KeyCipher, which keys a fresh cipher on every Build or StreamTo.
  password_ = password;
  // Flags are ORed in, so a later call with field_headers false does not clear the field-header
  // bit.
  header_.SetTableFlags(static_cast<uint8_t>(header_.TableFlags() | kTableEncrypted |
                                             (field_headers ? kTableFieldHeadersEncrypted : 0)));
  uint8_t marker[kPasswordMarkerSize] = {'O', 'V', 'I', 'N', 'D', 'R', 'A', 'L', 'E', 0,
                                         1,   2,   3,   4,   5,   6,   7,   8,   9,   10};
  // This cipher keys only the marker; the record cipher is keyed later, in Head.
  TableCipher cipher;
  CipherInit(reinterpret_cast<const uint8_t*>(password.data()),
             static_cast<uint16_t>(password.size()), cipher);
  CipherRun(69, marker, header_.PasswordMarker(), cipher, kPasswordMarkerSize);
  return *this;
}

std::vector<uint8_t>& TableBuilder::AddRecord(uint8_t flags) {
  // The returned reference can be invalidated by the next AddRecord if records_ reallocates.
  records_.emplace_back(record_length_, 0);
  if (record_length_ > 0) records_.back()[0] = flags;
  return records_.back();
}

TableHeader TableBuilder::FinalHeader(uint32_t count) const {
  TableHeader header = header_;
  // The default count is the field-header bytes over 200, so three AddField calls give 600 bytes
  // and a count of 3.
  header.SetFieldCount(field_count.value_or(static_cast<uint16_t>(field_headers_.size() / 200)));
  header.SetRecordLength(record_length_);
  header.SetRecordCount(record_count.value_or(count));
  header.SetFirstRecordOffset(first_record_offset.value_or(
      static_cast<uint32_t>(kTableHeaderSize + field_headers_.size())));
  return header;
}

bool TableBuilder::KeyCipher(const TableHeader& header, TableCipher& cipher) const {
  if (!header.IsEncrypted() || password_.empty()) return false;
  CipherInit(reinterpret_cast<const uint8_t*>(password_.data()),
             static_cast<uint16_t>(password_.size()), cipher);
  return true;
}

std::vector<uint8_t> TableBuilder::Head(const TableHeader& header, TableCipher& cipher) const {
  std::vector<uint8_t> out(header.data(), header.data() + kTableHeaderSize);
  // Works on a copy, so enciphering leaves field_headers_ plain for later builds.
  std::vector<uint8_t> fh = field_headers_;
  // KeyCipher runs first, so the cipher is keyed for the records even when the field headers stay
  // plain.
  if (KeyCipher(header, cipher) && header.FieldHeadersEncrypted() && !fh.empty()) {
    CipherRun(69u * header.FieldCount(), fh.data(), fh.data(), cipher,
              static_cast<int32_t>(fh.size()));
  }
  out.insert(out.end(), fh.begin(), fh.end());
  // Pads with zeros up to an overridden offset; an offset below the head's size does not shorten
  // it.
  if (out.size() < header.FirstRecordOffset()) out.resize(header.FirstRecordOffset(), 0);
  return out;
}

void TableBuilder::EncipherRecord(const TableHeader& header, uint32_t n, TableCipher& cipher,
                                  uint8_t* record) const {
  if (header.IsEncrypted() && !password_.empty() && record_length_ > 0 &&
      (record[0] & kRecordEncrypted) != 0) {
    // Byte 0 and the ClearPrefixLength bytes after it stay plain.
    uint8_t* body = record + 1 + header.ClearPrefixLength();
    CipherRun(n, body, body, cipher, EncipheredRecordBytes(header));
  }
}

std::vector<uint8_t> TableBuilder::Build() const {
  TableHeader header = FinalHeader(static_cast<uint32_t>(records_.size()));
  TableCipher cipher{};
  std::vector<uint8_t> out = Head(header, cipher);
  uint32_t n = 0;
  // Taken by value, so enciphering leaves records_ plain and Build can run again.
  for (std::vector<uint8_t> record : records_) {
    EncipherRecord(header, ++n, cipher, record.data());
    out.insert(out.end(), record.begin(), record.end());
  }
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

bool TableBuilder::StreamTo(const std::string& path, uint32_t count,
                            const std::function<void(uint32_t, uint8_t*)>& fill) const {
  TableHeader header = FinalHeader(count);
  TableCipher cipher{};
  std::vector<uint8_t> chunk = Head(header, cipher);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writes in chunks of about 1 MiB, so memory stays near that size whatever count is.
  const size_t flush_at = size_t{1} << 20;
  // Stops early once a write fails; the state after close is what gets returned.
  for (uint32_t n = 1; n <= count && out; ++n) {
    size_t at = chunk.size();
    chunk.resize(at + record_length_, 0);
    if (record_length_ > 0) {
      fill(n, &chunk[at]);
      EncipherRecord(header, n, cipher, &chunk[at]);
    }
    if (chunk.size() >= flush_at) {
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(reinterpret_cast<const char*>(chunk.data()),
            static_cast<std::streamsize>(chunk.size()));
  out.close();
  return static_cast<bool>(out);
}

bool TableBuilder::WriteTo(const std::string& path) const { return WriteBytes(path, Build()); }

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  // at on the last byte throws std::out_of_range unless all four bytes fit (offset 10 needs a size
  // of at least 14), then steps back to the first byte.
  PutU32LE(&bytes.at(offset + 3) - 3, value);
}

void PutU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  PutU64LE(&bytes.at(offset + 7) - 7, value);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<File> CreateReadableLog(const std::string& path) {
  // Creates or empties the file first, so OpenShared opens an existing empty log; returns nullptr
  // if it cannot be written.
  if (!WriteBytes(path, {})) return nullptr;
  return RealFileSystem().OpenShared(path);
}

}  // namespace corvex::testing
