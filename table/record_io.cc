/*
 * Reads and writes single records of an open table. The body is deciphered on the way in, and
 * enciphered on the way out, only when the record's flag byte carries kRecordEncrypted and the
 * table is encrypted. The deleted byte and the header's clear prefix are never enciphered, and
 * each record's cipher run is seeded with its record number. StoreRecord enciphers the caller's
 * buffer in place and then runs the cipher again after the write, because a second run with the
 * same seed restores the bytes.
 */
#include "table/record_io.h"

#include <cstring>

namespace corvex {
namespace {

void CipherRecordBody(const TableHeader& header, uint32_t n, TableCipher& cipher, uint8_t* buffer) {
  // As the tests show, a 24-byte record with a clear prefix of 4 enciphers 19 bytes, and a prefix
  // of 23 or more gives 0.
  uint16_t count = EncipheredRecordBytes(header);
  // A clear prefix that covers the record would put `body` past the buffer.
  if (count == 0) return;
  uint8_t* body = buffer + 1 + header.ClearPrefixLength();
  CipherRun(n, body, body, cipher, count);
}

}  // namespace

StepOutcome FetchRecord(OpenTable& t, uint32_t n, uint8_t* buffer) {
  File& table = *t.file;
  Log& log = t.log;
  const TableHeader& header = t.header;
  if (!SeekTo(table, header.RecordPosition(n))) {
    ReportF(log, Problem::kSeekFailed, Where{n}, "    Error seeking to record %u\r\n", n);
    return StepOutcome::kFailed;
  }
  int64_t got = table.Read(buffer, header.RecordLength());
  // A record of no bytes lacks even its deleted byte; "reading" it would
  // succeed for every one of up to 2^32 - 1 records while reading nothing.
  if (got != static_cast<int64_t>(header.RecordLength()) || header.RecordLength() == 0) {
    ReportF(log, Problem::kReadFailed, Where{n}, "    Error reading record %u\r\n", n);
    return StepOutcome::kFailed;
  }
  const uint8_t* record = nullptr;
  // Passing the buffer as both source and destination makes TakeRecord decipher in place, with no
  // copy.
  return TakeRecord(t, n, buffer, buffer, &record);
}

StepOutcome TakeRecord(OpenTable& t, uint32_t n, const uint8_t* bytes, uint8_t* buffer,
                       const uint8_t** record) {
  *record = bytes;
  if ((bytes[0] & kRecordEncrypted) == 0) return StepOutcome::kOk;
  if (t.crypt.Encrypted == 0) {
    ReportF(t.log, Problem::kRecordEncrypted, Where{n},
            "    Record %u is encrypted, but the table is not encrypted. Skipping record.\r\n", n);
    return StepOutcome::kEncryptedRecord;
  }
  if (buffer != bytes) std::memcpy(buffer, bytes, t.header.RecordLength());
  CipherRecordBody(t.header, n, t.cipher, buffer);
  *record = buffer;
  return StepOutcome::kOk;
}

StepOutcome StoreRecord(OpenTable& t, uint32_t n, uint8_t* buffer) {
  File& table = *t.file;
  Log& log = t.log;
  const TableHeader& header = t.header;
  if (!SeekTo(table, header.RecordPosition(n))) {
    ReportF(log, Problem::kSeekFailed, Where{n}, "    Error seeking to record %u\r\n", n);
    return StepOutcome::kIoFailed;
  }
  // Decided once, from the flag byte, which lies outside the enciphered range, so both cipher runs
  // below agree.
  bool enciphered = t.crypt.Encrypted != 0 && (buffer[0] & kRecordEncrypted) != 0;
  if (enciphered) CipherRecordBody(header, n, t.cipher, buffer);
  int64_t put = table.Write(buffer, header.RecordLength());
  // Runs whether or not the write succeeded, so the buffer is plain again even when the store
  // fails.
  if (enciphered) CipherRecordBody(header, n, t.cipher, buffer);
  if (put != static_cast<int64_t>(header.RecordLength())) {
    ReportF(log, Problem::kWriteFailed, Where{n}, "    Error writing record %u\r\n", n);
    return StepOutcome::kIoFailed;
  }
  return StepOutcome::kOk;
}

}  // namespace corvex
