// The record scan's machinery beneath the check's judgments: counting the
// records of a batch in memory up to the first that ends the scan, and the
// scan of a large table in two halves at once, each half on a thread and a
// handle of its own. What a record means for the table is the check pass's
// to say and to log; this only finds where the scan must stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "crypt/decipher_pool.h"
#include "crypt/table_cipher.h"
#include "passes/check_pass.h"
#include "passes/memo_check.h"
#include "passes/record_walk.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/front_end.h"
#include "table/record_io.h"

namespace corvex {

// Why a record ends the scan.
enum class ScanStop { kNone, kFlagBits, kEncipheredInClearTable };

// One thread's way through batches of records in memory: what ends the
// scan, the largest counter values, and the room an enciphered batch is
// deciphered in (each thread of a split scan has its own).
struct BatchScan {
  uint32_t length = 0;
  uint32_t autoinc_offset = 0;
  uint32_t rowversion_offset = 0;
  bool whole = false;      // records read whole: the table has counters
  bool enciphers = false;  // the table is encrypted
  bool clear_option_bits = false;
  uint16_t enciphered = 0;  // bytes of a record's body under the cipher
  size_t body = 0;          // where they begin
  const TableCipher* cipher = nullptr;
  DecipherPool* pool = nullptr;
  ZeroBuffer deciphered;
  std::unique_ptr<CipherUnit[]> units;
  LargestCounters largest;

  // The settings of `other`, without its buffers and counts.
  void TakeSettings(const BatchScan& other) {
    length = other.length;
    autoinc_offset = other.autoinc_offset;
    rowversion_offset = other.rowversion_offset;
    whole = other.whole;
    enciphers = other.enciphers;
    clear_option_bits = other.clear_option_bits;
    enciphered = other.enciphered;
    body = other.body;
    cipher = other.cipher;
  }

  // Only enciphered records need room of their own: the others are read in
  // the file's buffer.
  bool Allocate(uint64_t batch_records) {
    if (!whole || !enciphers) return true;
    if (!deciphered.Allocate(batch_records * length)) return false;
    units.reset(new (std::nothrow) CipherUnit[batch_records]);
    return units != nullptr;
  }

  void TakeCounters(const uint8_t* record) {
    largest.Take(record, autoinc_offset, rowversion_offset);
  }

  // Counts the records of a batch, record `first` first, up to the first
  // that ends the scan; returns how many were counted, and in `why` why the
  // next one ends it.
  uint32_t Scan(const uint8_t* records, uint32_t count, uint32_t first, ScanStop* why);
  uint32_t ScanAndRide(MemoRide* ride, const uint8_t* records, uint32_t count, uint32_t first,
                       ScanStop* why);
};

// The check's own walk over a span of records, the one that logs: the split
// scan runs it over the first half, and over what the second half left.
class SpanWalk {
 public:
  virtual WalkEnd Walk(FrontEnd& front_end, const RecordSpan& span) = 0;
  // Logs that record `n` could not be reached.
  virtual void SeekFailed(uint32_t n) = 0;

 protected:
  ~SpanWalk() = default;
};

// What the split scan works with: this thread's handle, front end and scan,
// the pool that scan deciphers in otherwise, and the memo ride.
struct SplitScan {
  File& file;
  FrontEnd& front_end;
  BatchScan& scan;
  DecipherPool& pool;
  MemoRide* ride;  // null: no memo check rides along
  uint64_t batch_records;
  const ScanTuning& tuning;
};

// Scans the records of `span` in two halves at once, on this thread and
// another, and returns how the walk ended; empty, having scanned nothing,
// where it cannot (a small table, one processor, no second handle, no room).
std::optional<WalkEnd> ScanInHalves(const SplitScan& split, const RecordSpan& span, SpanWalk& walk);

}  // namespace corvex
