#include "passes/split_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/byte_order.h"
#include "platform/process.h"
#include "run/silent_front_end.h"
#include "table/table_format.h"

namespace corvex {
namespace {

// Records spanning this much are scanned in two halves at once: below it,
// starting a thread costs more than it saves.
constexpr uint64_t kSplitBytes = uint64_t{8} << 20;

// The largest autoincrement and rowversion values of `count` records lying
// in memory, and the OR of their flag bytes, all in registers: no call and
// no branch per record, so that the scan keeps pace with the read. A counter
// the table lacks is not read.
struct RecordsSeen {
  uint8_t flags = 0;
  uint32_t max_autoinc = 0;
  uint64_t max_rowversion = 0;
};

template <bool kAutoinc, bool kRowversion>
RecordsSeen SeeRecords(const uint8_t* records, uint32_t count, uint32_t length,
                       uint32_t autoinc_offset, uint32_t rowversion_offset) {
  uint8_t flags = 0;
  uint32_t autoinc = 0;
  uint64_t rowversion = 0;
  for (const uint8_t* const end = records + size_t{count} * length; records != end;
       records += length) {
    flags |= records[0];
    if constexpr (kAutoinc) autoinc = std::max(autoinc, GetU32LE(records + autoinc_offset));
    if constexpr (kRowversion) {
      rowversion = std::max(rowversion, GetU64LE(records + rowversion_offset));
    }
  }
  return RecordsSeen{flags, autoinc, rowversion};
}

RecordsSeen SeeRecords(const uint8_t* records, uint32_t count, uint32_t length,
                       uint32_t autoinc_offset, uint32_t rowversion_offset) {
  if (autoinc_offset != 0 && rowversion_offset != 0) {
    return SeeRecords<true, true>(records, count, length, autoinc_offset, rowversion_offset);
  }
  if (autoinc_offset != 0) {
    return SeeRecords<true, false>(records, count, length, autoinc_offset, rowversion_offset);
  }
  if (rowversion_offset != 0) {
    return SeeRecords<false, true>(records, count, length, autoinc_offset, rowversion_offset);
  }
  return SeeRecords<false, false>(records, count, length, autoinc_offset, rowversion_offset);
}

}  // namespace

uint32_t BatchScan::Scan(const uint8_t* records, uint32_t count, uint32_t first, ScanStop* why) {
  *why = ScanStop::kNone;
  // Flag bits that end the scan: a transaction bit, an archive bit when
  // asked, an enciphered record where every record is read whole from a
  // plain table.
  const uint8_t stops =
      static_cast<uint8_t>(kRecordTransaction | (clear_option_bits ? kRecordArchive : 0) |
                           (whole && !enciphers ? kRecordEncrypted : 0));
  if (!whole || !enciphers) {
    const RecordsSeen seen = SeeRecords(records, count, length, autoinc_offset, rowversion_offset);
    // The common case: no record ends the scan, and all are counted. Else
    // the records are gone through again up to the one that ends it.
    if ((seen.flags & stops) == 0) {
      largest.Take(LargestCounters{seen.max_autoinc, seen.max_rowversion});
      return count;
    }
  }
  uint32_t end = 0;
  for (; end < count; ++end) {
    const uint8_t flags = records[size_t{end} * length];
    if ((flags & kRecordTransaction) != 0 || (clear_option_bits && (flags & kRecordArchive) != 0)) {
      *why = ScanStop::kFlagBits;
      break;
    }
    if (whole && !enciphers && (flags & kRecordEncrypted) != 0) {
      *why = ScanStop::kEncipheredInClearTable;
      break;
    }
  }
  if (!whole) return end;
  const bool deciphers = enciphers && enciphered != 0;
  if (deciphers) {
    size_t unit_count = 0;
    for (uint32_t k = 0; k < end; ++k) {
      const uint8_t* record = records + size_t{k} * length;
      if ((record[0] & kRecordEncrypted) == 0) continue;
      uint8_t* out = deciphered.data() + size_t{k} * length;
      std::memcpy(out, record, length);
      units[unit_count++] =
          CipherUnit{first + k, out + body, out + body, static_cast<int32_t>(enciphered)};
    }
    pool->Run(*cipher, units.get(), unit_count);
  }
  for (uint32_t k = 0; k < end; ++k) {
    const size_t at = size_t{k} * length;
    const bool was_enciphered = deciphers && (records[at] & kRecordEncrypted) != 0;
    TakeCounters(was_enciphered ? deciphered.data() + at : records + at);
  }
  return end;
}

// The memo ride takes a batch's records this many bytes at a time, right
// after the scan has been over them, while they are in the nearest cache.
constexpr uint32_t kRideBytes = 16 << 10;

// Scans a batch as BatchScan::Scan does, handing each run of records it
// counted to `ride` (when there is one) as it goes: a ride may take any
// records in order that have nothing to log, so those before the record
// that ends the scan are taken too.
uint32_t BatchScan::ScanAndRide(MemoRide* ride, const uint8_t* records, uint32_t count,
                                uint32_t first, ScanStop* why) {
  if (ride == nullptr) return Scan(records, count, first, why);
  const uint32_t run = std::max<uint32_t>(1, kRideBytes / length);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = std::min(run, count - done);
    const uint8_t* at = records + size_t{done} * length;
    const uint32_t counted = Scan(at, n, first + done, why);
    ride->Take(at, counted, first + done);
    done += counted;
    if (counted != n) break;
  }
  return done;
}

namespace {

// The front end of the thread that scans a table's second half: it can only
// be told to stop, and counts its steps for the scan's own thread to show.
class HalfFrontEnd final : public SilentFrontEnd {
 public:
  void StepProgress(uint64_t count) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    steps_ += count;
    changed_.notify_one();
  }
  bool Interrupted() override { return stop.load(std::memory_order_relaxed); }

  uint64_t steps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  void Finish() {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_one();
  }
  // Waits a little for more steps or the end; returns whether it has ended.
  bool Wait(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return finished_ || steps_ != seen; });
    return finished_;
  }

  std::atomic<bool> stop{false};

 private:
  // Taken once per batch of steps (thousands of records).
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t steps_ = 0;
  bool finished_ = false;
};

// The front end of the first half's walk: it shows the second half's steps
// with its own, so that the bar moves at the pace of both. Should the first
// half end the scan, the steps shown for the second stay: the pass sets the
// bar past the scan anyway.
class FirstHalfFrontEnd final : public SilentFrontEnd {
 public:
  FirstHalfFrontEnd(FrontEnd& shown, HalfFrontEnd& later) : shown_(shown), later_(later) {}

  void StepProgress(uint64_t count) override {
    // The record the second half stops at is stepped again by this thread.
    const uint64_t steps = later_.steps();
    ShowLater(steps > 0 ? steps - 1 : 0, count);
  }
  void ProcessMessages() override { shown_.ProcessMessages(); }
  bool Interrupted() override { return shown_.Interrupted(); }

  // Shows the second half's steps up to `due`, with `own` of this thread's.
  void ShowLater(uint64_t due, uint64_t own = 0) {
    const uint64_t more = due > later_shown_ ? due - later_shown_ : 0;
    later_shown_ += more;
    if (own + more != 0) shown_.StepProgress(own + more);
  }

 private:
  FrontEnd& shown_;
  HalfFrontEnd& later_;
  uint64_t later_shown_ = 0;
};

// The walker of a table's second half, on a thread of its own, through a
// handle of its own. It logs nothing: at the first record that would be
// logged (or could not be read) it stops, and the scan's own thread goes on
// from there once it has done the first half, so the log is written in
// record order and says what a scan on one thread would say.
struct HalfScan {
  File& file;
  const RecordSpan span;
  uint64_t batch_records;
  BatchScan scan;
  MemoRide* ride;
  ZeroBuffer record;  // a record read on its own

  // Where the first half's thread goes on: the record and its offset; 0
  // when the walk reached the end.
  uint32_t resume = 0;
  uint64_t resume_at = 0;
  // The walk stepped the record it stopped at, which the other thread steps.
  bool stepped_resume = false;
  WalkEnd end = WalkEnd::kLastRecord;

  void Resume(uint32_t n, uint64_t at, bool stepped) {
    resume = n;
    resume_at = at;
    stepped_resume = stepped;
  }

  uint64_t BatchLimit() const { return batch_records; }
  BatchDone Batch(const uint8_t* records, uint64_t batch, uint64_t position, uint32_t first) {
    const auto count = static_cast<uint32_t>(batch);
    ScanStop why = ScanStop::kNone;
    const uint32_t done = scan.ScanAndRide(ride, records, count, first, &why);
    if (done == count) return BatchDone{count};
    Resume(first + done, position + uint64_t{done} * scan.length, true);
    return BatchDone{done, true};
  }
  RecordStep Single(uint32_t n, uint64_t& position) {
    ScanStop why = ScanStop::kNone;
    if (file.Read(record.data(), scan.length) != scan.length ||
        scan.Scan(record.data(), 1, n, &why) != 1) {
      Resume(n, position, true);
      return RecordStep::kStop;
    }
    if (ride != nullptr) ride->Take(record.data(), 1, n);
    position += scan.length;
    return RecordStep::kNext;
  }
  void SeekFailed(uint32_t n) {
    Resume(n, span.first + uint64_t{n - span.number} * scan.length, false);
  }

  void Walk(HalfFrontEnd& front_end) {
    if (!SeekTo(file, span.first)) {
      SeekFailed(span.number);
      end = WalkEnd::kFailed;
      return;
    }
    end = WalkRecords(file, front_end, span, *this);
  }
};

}  // namespace

std::optional<WalkEnd> ScanInHalves(const SplitScan& split, const RecordSpan& span,
                                    SpanWalk& walk) {
  const uint32_t length = span.record_length;
  if (split.batch_records == 0 || length == 0 || span.end <= span.first) return std::nullopt;
  const uint64_t records = (span.end - span.first) / length;
  const uint64_t split_bytes =
      split.tuning.split_bytes != 0 ? split.tuning.split_bytes : kSplitBytes;
  if (records < 2 || records * length < split_bytes) return std::nullopt;
  // Asked of the system only for a large table: a directory of many small
  // ones would pay a system call per table.
  const unsigned threads = split.tuning.threads != 0 ? split.tuning.threads : UsableProcessors();
  if (threads < 2) return std::nullopt;
  const uint64_t half = records / 2;
  const RecordSpan first{span.first, span.first + half * length, length, span.number};
  const RecordSpan second{first.end, span.end, length, static_cast<uint32_t>(span.number + half)};
  std::unique_ptr<File> twin = split.file.ReadingTwin();
  if (twin == nullptr) return std::nullopt;
  // Each half deciphers on its own thread.
  DecipherPool first_pool(1);
  DecipherPool second_pool(1);
  HalfScan later{*twin, second, split.batch_records, {}, nullptr, {}};
  later.scan.TakeSettings(split.scan);
  later.scan.pool = &second_pool;
  if (!later.scan.Allocate(split.batch_records) || !later.record.Allocate(length)) {
    return std::nullopt;
  }
  // Without a fork the ride ends at the second half, and the memo check
  // reads that half again.
  std::unique_ptr<MemoRide> fork =
      split.ride != nullptr ? split.ride->Fork(second.number) : nullptr;
  later.ride = fork.get();

  HalfFrontEnd later_front;
  std::thread thread;
  try {
    thread = std::thread([&] {
      later.Walk(later_front);
      later_front.Finish();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct Joiner {
    std::thread& thread;
    HalfFrontEnd& front_end;
    ~Joiner() {
      front_end.stop = true;
      thread.join();
    }
  } joiner{thread, later_front};

  FirstHalfFrontEnd first_front(split.front_end, later_front);
  split.scan.pool = &first_pool;
  const WalkEnd first_end = walk.Walk(first_front, first);
  split.scan.pool = &split.pool;
  // A scan that ends in the first half ends as it would on one thread; the
  // second half's findings go unused.
  if (first_end != WalkEnd::kLastRecord) return first_end;
  // The bar goes on with the second half's steps while this thread waits.
  for (uint64_t seen = 0; !later_front.Wait(seen);) {
    seen = later_front.steps();
    first_front.StepProgress(0);
    split.front_end.ProcessMessages();
    if (split.front_end.Interrupted()) later_front.stop = true;
  }
  if (later.end == WalkEnd::kInterrupted) return WalkEnd::kInterrupted;
  first_front.ShowLater(later_front.steps() - (later.stepped_resume ? 1 : 0));
  split.scan.largest.Take(later.scan.largest);
  if (split.ride != nullptr) {
    if (fork != nullptr) {
      split.ride->Join(*fork);
    } else {
      split.ride->Stop();
    }
  }
  if (later.resume == 0) return WalkEnd::kLastRecord;
  if (!SeekTo(split.file, later.resume_at)) {
    walk.SeekFailed(later.resume);
    return WalkEnd::kFailed;
  }
  const RecordSpan rest{later.resume_at, span.end, length, later.resume};
  return walk.Walk(split.front_end, rest);
}

}  // namespace corvex
