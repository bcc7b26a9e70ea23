// Times the check pass on large tables against the floor: this program's own
// loop that reads the same file once from start to end in 1 MiB pread calls
// and does nothing else, with the page cache warm. The encrypted table's
// check is held against the cipher alone over the same records (one stream
// after the other on one core), a table with a memo file against its own
// check with the memo file set aside, and the fix against reading the table,
// writing every chunk back in place and syncing it; the plain and counters
// checks also against the two-thread floor, each half of the file read so
// on its own thread and handle. A timing program, not a test: it prints
// figures and judges them against the aims, and fails only when it cannot
// measure.
//
//   corvex_bench [DATA_DIR] [--size-mib N] [--record-length N] [--runs N] [--keep]
//                [--only NAME]...
//
// Each figure is the median of --runs (default 5) runs; every run times the
// floor and the measured step one after the other, so that load from
// elsewhere falls on both alike. Beside each ratio it prints the CPU time
// (user + system, every thread) and the cycles per record, counted by the
// processor where the kernel offers a cycle counter, else estimated from the
// CPU time and the clock rate; the load average is printed at the start and
// at the end. DATA_DIR (default /work/bench-data) gets a directory per record
// length and in it one per table, holding just that table (and its memo
// file), so the check pass over the directory checks that table.
//
// With --memo-copies N (repeatable) it times, for a table of N + 1 records
// whose memo fields all point at one 100-byte value, the fix that gives N
// of them their own copies without and with an undo file, and the undo of
// that file, in CPU seconds (user + system) and wall seconds.
//
// With --tables N (repeatable) it times the check of a directory of N small
// tables, the listing included, against opening and reading each file once,
// and prints the time per table and the peak RSS of a fresh process.
//
// With --probe-check the program runs one check pass of the table that
// --only names (the fix table: the check and the fix), prints its own peak
// RSS in KiB and exits; every row's memory figure comes from such a fresh
// process.

#include <fcntl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "crypt/table_cipher.h"
#include "memo/memo_format.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "passes/memo_check.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/run_state.h"
#include "run/silent_front_end.h"
#include "run/table_crypt_info.h"
#include "safety/undo_journal.h"
#include "salvage/salvage.h"
#include "table/record_io.h"
#include "table/table_files.h"
#include "table/table_format.h"
#include "testing/memo_writer.h"
#include "testing/table_writer.h"

namespace {

using corvex::testing::MemoStreamWriter;
using corvex::testing::TableBuilder;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "Bench-Pass-7";
constexpr size_t kChunk = size_t{1} << 20;

// Record layout shared by every table: the deleted byte, a name, the
// counters where the table has them, then a text that fills the record.
constexpr uint32_t kNameOffset = 1;
constexpr uint32_t kAutoincOffset = 13;
constexpr uint32_t kRowVersionOffset = 17;
constexpr uint32_t kTextOffset = 25;
constexpr uint32_t kMinRecordLength = 32;
constexpr uint16_t kFieldText = 1;
constexpr uint64_t kRowVersionBase = 1000;

// The memo table keeps its MemoPointer where the others keep their
// counters. Every record has a value of 1 to kMemoMaxBlocks blocks; the
// lengths cycle through every byte count up to that, so the last block of a
// value is filled to every extent. A few free runs lie between the values.
constexpr uint32_t kMemoOffset = kAutoincOffset;
constexpr uint16_t kFieldMemo = corvex::kFieldMemoFirst;
constexpr uint32_t kMemoBlockSize = 64;
constexpr uint32_t kMemoMaxBlocks = 4;
constexpr uint32_t kMemoFreeRuns = 8;

// What a row's measured step is held against.
enum class Baseline {
  kReadOnce,     // reading the file once in 1 MiB pread calls
  kCipher,       // one RC4 keystream per record over the same records, one core
  kWithoutMemo,  // the same check with the memo file set aside
  kWriteBack,    // reading the file once, writing each chunk back, fsync
  kCopy,         // copying the file in 1 MiB reads and writes, fsync
};

// One benchmark table. Files that belong beside the table (a memo file) are
// written into the same directory by Generate, so the check pass finds them.
struct BenchTable {
  const char* name;
  bool autoinc;
  bool rowversion;
  bool encrypted;  // every record enciphered, field headers too
  bool memo;       // a memo field in every record, and the memo file
  // A transaction bit in every record and counters below the records'
  // values: the fix pass's worst case, every record rewritten and logged.
  bool damaged;
  // The table takes --size-mib / size_divisor: the memo table so that it and
  // its memo file together stay near the size of one other table, the
  // encrypted one because the cipher is slow.
  uint32_t size_divisor;
  Baseline baseline;
  uint32_t lengths[2];  // the record lengths it runs at without --record-length (0: none)
};

const BenchTable kTables[] = {
    {"plain", false, false, false, false, false, 1, Baseline::kReadOnce, {100, 32}},
    {"counters", true, true, false, false, false, 1, Baseline::kReadOnce, {100, 32}},
    {"memo", false, false, false, true, false, 2, Baseline::kWithoutMemo, {200, 0}},
    {"encrypted", true, false, true, false, false, 4, Baseline::kCipher, {100, 0}},
    {"fix", true, true, false, false, true, 1, Baseline::kWriteBack, {200, 0}},
    // A sound table salvaged into new files, held against copying it.
    {"salvage", false, false, false, false, false, 1, Baseline::kCopy, {100, 0}},
};

const uint32_t kRecordLengths[] = {100, 32, 200};

// The fix with an undo file, held against the same fix without one (the fix
// pass alone in both).
constexpr char kUndoFileRow[] = "fix, undo file";

// The fix logging every record it repairs (no log limit), held against the
// fix with a 1 MiB log followed by writing as many bytes as the full log
// holds in 1 MiB writes.
constexpr char kFullLogRow[] = "fix, full log";

// The plain and counters checks, which scan a large table in two halves at
// once, held against reading it the same way.
constexpr char kTwoThreadRow[] = "plain, two-thread floor";
constexpr char kTwoThreadCountersRow[] = "counters, two-thread floor";

// The aims: the ratio of the measured step to its baseline at most `ratio`
// at this record length.
struct Aim {
  const char* table;
  uint32_t record_length;
  double ratio;
};

const Aim kAims[] = {
    {"plain", 100, 1.10},    {"counters", 100, 1.15},   {"plain", 32, 1.15},
    {"counters", 32, 1.25},  {"memo", 200, 1.30},       {"encrypted", 100, 0.60},
    {"fix", 200, 1.0},       {kUndoFileRow, 200, 1.15}, {kTwoThreadRow, 100, 1.05},
    {kFullLogRow, 200, 1.2}, {"salvage", 100, 1.3},
};

const Aim* AimFor(const char* name, uint32_t record_length) {
  for (const Aim& aim : kAims) {
    if (std::strcmp(aim.table, name) == 0 && aim.record_length == record_length) return &aim;
  }
  return nullptr;
}

struct Options {
  std::string data_dir = "/work/bench-data";
  uint64_t size_mib = 1024;
  uint32_t record_length = 0;  // 0: each table at its own lengths
  int runs = 5;
  bool keep = false;
  bool probe_check = false;
  std::vector<std::string> only;
  std::vector<uint32_t> memo_copies;
  std::vector<uint32_t> many_tables;  // --tables N: one directory of N small tables
};

// What the memo check holds: the heap in use (malloc's arenas and mapped
// chunks) before the call, at its first record and at its last, and the
// peak RSS of a process that runs the check pass with and without the memo
// file.
struct MemoMemory {
  uint64_t heap_before = 0;
  uint64_t heap_first = 0;
  uint64_t heap_last = 0;
  long rss_with_kib = 0;
  long rss_without_kib = 0;
};

// One timed step: wall seconds, CPU seconds of the whole process (user +
// system, every thread) and cycles (counted or estimated).
struct Sample {
  double wall = 0;
  double cpu = 0;
  double cycles = 0;
};

// The samples of one step over the runs; each field's median stands apart.
struct Series {
  std::vector<Sample> samples;

  Sample Median() const {
    Sample m;
    m.wall = MedianOf(&Sample::wall);
    m.cpu = MedianOf(&Sample::cpu);
    m.cycles = MedianOf(&Sample::cycles);
    return m;
  }

 private:
  double MedianOf(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.*field);
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
  }
};

struct Figures {
  const BenchTable* table = nullptr;
  uint32_t record_length = 0;
  long rss_kib = 0;  // peak RSS of a fresh process running the check pass
  std::string load;  // the load average when the row's runs were done
  uint32_t records = 0;
  uint64_t bytes = 0;
  Series baseline;
  Series measured;
  Series two_threads;     // read-once floor tables: the file read in two halves at once
  Series cipher_pairs;    // encrypted: CipherRunUnits, two streams on one thread
  Series fix_alone;       // fix: the fix pass without the check before it
  Series fix_undo;        // fix: the same with an undo file
  Series full_log;        // fix: check and fix without a log limit
  Series full_log_floor;  // fix: check and fix with a 1 MiB log, then its bytes written
  uint64_t full_log_bytes = 0;
  // Memo table only.
  uint64_t memo_bytes = 0;
  uint32_t memo_blocks = 0;  // N
  MemoMemory memory;
};

// The pass's front end with nobody behind it: it supplies the password,
// answers No, and counts the record scan's progress steps (from the bar's
// sizing to the first position set after it, where the memo check takes
// over) so the run can tell that every record was visited.
class ScanFrontEnd final : public corvex::SilentFrontEnd {
 public:
  uint64_t scan_steps = 0;

  void Notify(const corvex::Message& message) override {
    std::fprintf(stderr, "corvex_bench: notice: %s\n", message.text.c_str());
  }
  bool AskPassword(const std::string&, const std::string&, std::string* password) override {
    *password = kPassword;
    return true;
  }
  void SetProgressMax(uint64_t) override {
    steps_ = 0;
    in_scan_ = true;
  }
  void SetProgress(uint64_t) override {
    if (in_scan_) scan_steps = steps_;
    in_scan_ = false;
  }
  void StepProgress(uint64_t count) override { steps_ += count; }

 private:
  uint64_t steps_ = 0;
  bool in_scan_ = false;
};

// The front end of MemoCheck called alone: counts its progress steps and,
// when asked, notes the heap in use at the first step and at the last.
class MemoFrontEnd final : public corvex::SilentFrontEnd {
 public:
  MemoFrontEnd(uint32_t records, MemoMemory* memory) : records_(records), memory_(memory) {}
  uint64_t steps = 0;

  void Notify(const corvex::Message& message) override {
    std::fprintf(stderr, "corvex_bench: notice: %s\n", message.text.c_str());
  }
  void StepProgress(uint64_t count) override {
    const uint64_t before = steps;
    steps += count;
    if (memory_ == nullptr) return;
    // The heap as it stands when the batch holding the first (last) record
    // is handed on.
    if (before == 0) memory_->heap_first = HeapInUse();
    if (before < records_ && steps >= records_) memory_->heap_last = HeapInUse();
  }

  static uint64_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  }

 private:
  uint32_t records_;
  MemoMemory* memory_;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU seconds (user + system) this process has used, every thread.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor's cycles spent by this process and the threads it starts
// after this is made, where the kernel offers a counter (perf_event_open);
// elsewhere (a virtual machine without one) the CPU time at the clock rate
// /proc/cpuinfo gives stands in for them.
class CycleCounter {
 public:
  CycleCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.inherit = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ < 0) {
      attr.exclude_kernel = 1;  // a paranoid setting may allow user cycles alone
      fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
      user_only_ = fd_ >= 0;
    }
    const std::string info = corvex::testing::ReadText("/proc/cpuinfo");
    const size_t at = info.find("cpu MHz");
    if (at != std::string::npos) {
      const size_t colon = info.find(':', at);
      if (colon != std::string::npos) mhz_ = std::strtod(info.c_str() + colon + 1, nullptr);
    }
  }
  ~CycleCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  CycleCounter(const CycleCounter&) = delete;
  CycleCounter& operator=(const CycleCounter&) = delete;

  // Cycles so far: counted, or estimated from `cpu_seconds`.
  double Now(double cpu_seconds) const {
    uint64_t count = 0;
    if (fd_ >= 0 && ::read(fd_, &count, sizeof count) == sizeof count) {
      return static_cast<double>(count);
    }
    return cpu_seconds * mhz_ * 1e6;
  }

  std::string Source() const {
    char text[160];
    if (fd_ >= 0) {
      std::snprintf(text, sizeof text, "counted by the processor's cycle counter%s",
                    user_only_ ? " (user mode only)" : "");
    } else {
      std::snprintf(text, sizeof text,
                    "estimated: user + sys CPU time x %.0f MHz (no cycle counter on this machine)",
                    mhz_);
    }
    return text;
  }

 private:
  int fd_ = -1;
  bool user_only_ = false;
  double mhz_ = 0;
};

CycleCounter& Cycles() {
  static CycleCounter counter;
  return counter;
}

// Runs `step` once and adds its wall time, CPU time and cycles to `series`;
// false when the step fails.
bool TimeInto(Series* series, const std::function<bool()>& step) {
  const double cpu = CpuSeconds();
  const double cycles = Cycles().Now(cpu);
  const Clock::time_point start = Clock::now();
  if (!step()) return false;
  Sample sample;
  sample.wall = Seconds(start);
  const double cpu_after = CpuSeconds();
  sample.cpu = cpu_after - cpu;
  sample.cycles = Cycles().Now(cpu_after) - cycles;
  series->samples.push_back(sample);
  return true;
}

uint32_t RecordCount(const Options& options, const BenchTable& table) {
  return static_cast<uint32_t>(std::min<uint64_t>(
      options.size_mib * kChunk / table.size_divisor / options.record_length, UINT32_MAX - 1));
}

std::string TablePath(const Options& options, const BenchTable& table) {
  return options.data_dir + "/" + table.name + "/" + table.name + ".kvf";
}

std::string MemoPath(const Options& options, const BenchTable& table) {
  return corvex::MemoPathFor(TablePath(options, table));
}

uint32_t FieldCount(const BenchTable& table) {
  return 2u + (table.autoinc ? 1 : 0) + (table.rowversion ? 1 : 0) + (table.memo ? 1 : 0);
}

uint32_t MemoValueLength(uint32_t n) { return 1 + (n * 97u) % (kMemoMaxBlocks * kMemoBlockSize); }

// A free run of a few blocks follows record n's value at every
// records / kMemoFreeRuns records.
uint32_t FreeRunAfter(uint32_t n, uint32_t records) {
  const uint32_t stride = std::max<uint32_t>(1, records / kMemoFreeRuns);
  if (n % stride != 0 || n / stride > kMemoFreeRuns) return 0;
  return 1 + n / stride;
}

// The memo file's next block (N) once every value and free run is laid
// down: its size is N x B.
uint32_t MemoNextBlock(uint32_t records) {
  uint64_t next = corvex::kMemoHeaderBytesV0 / kMemoBlockSize;
  for (uint32_t n = 1; n <= records; ++n) {
    next += corvex::MemoBlockCount(MemoValueLength(n), kMemoBlockSize) + FreeRunAfter(n, records);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
}

uint64_t TableBytes(const BenchTable& table, uint32_t records, uint32_t record_length) {
  return corvex::kTableHeaderSize + uint64_t{FieldCount(table)} * corvex::kFieldHeaderSize +
         uint64_t{records} * record_length;
}

bool Generate(const BenchTable& table, const std::string& path, uint32_t records,
              uint32_t record_length) {
  TableBuilder builder(record_length);
  builder.AddField(kFieldText, kNameOffset);
  if (table.autoinc) builder.AddField(corvex::kFieldAutoinc, kAutoincOffset);
  if (table.rowversion) builder.AddField(corvex::kFieldRowVersion, kRowVersionOffset);
  if (table.memo) builder.AddField(kFieldMemo, kMemoOffset);
  builder.AddField(kFieldText, kTextOffset);
  if (table.encrypted) builder.Encrypt(kPassword, true);
  builder.header().SetNextAutoinc(records + 1);
  builder.header().SetRowVersion(kRowVersionBase + records);
  const uint8_t flags = static_cast<uint8_t>((table.encrypted ? corvex::kRecordEncrypted : 0) |
                                             (table.damaged ? 0x80 : 0));
  if (table.damaged) {
    builder.header().SetNextAutoinc(1);
    builder.header().SetRowVersion(kRowVersionBase);
  }

  // The memo file is written alongside, each record's value as the record
  // is made.
  MemoStreamWriter memo(0, kMemoBlockSize);
  if (table.memo && !memo.Open(corvex::MemoPathFor(path))) return false;
  uint8_t value[kMemoMaxBlocks * kMemoBlockSize];

  const bool written = builder.StreamTo(path, records, [&](uint32_t n, uint8_t* record) {
    record[0] = flags;
    std::snprintf(reinterpret_cast<char*>(record + kNameOffset), kAutoincOffset - kNameOffset,
                  "customer %u", n);
    if (table.autoinc) corvex::PutU32LE(record + kAutoincOffset, n);
    if (table.rowversion) corvex::PutU64LE(record + kRowVersionOffset, kRowVersionBase + n);
    for (uint32_t k = kTextOffset; k < record_length; ++k) {
      record[k] = static_cast<uint8_t>('a' + (n * 7 + k) % 26);
    }
    if (table.memo) {
      const uint32_t length = MemoValueLength(n);
      for (uint32_t i = 0; i < length; ++i) value[i] = static_cast<uint8_t>('A' + (n + i) % 26);
      corvex::WriteMemoPointer(record + kMemoOffset,
                               corvex::MemoPointer{memo.Append(value, length), length});
      if (uint32_t free_run = FreeRunAfter(n, records)) memo.AppendFreeRun(free_run);
    }
  });
  return written && (!table.memo || memo.Finish());
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A table left by an earlier run with the same size, record length and
// record count (the kind is told by the directory it is in), and its memo
// file where it has one.
bool SameTable(const BenchTable& table, const std::string& path, uint64_t bytes, uint32_t records,
               uint32_t record_length) {
  if (FileSize(path) != bytes) return false;
  if (table.memo && FileSize(corvex::MemoPathFor(path)) !=
                        corvex::MemoBlockOffset(MemoNextBlock(records), kMemoBlockSize)) {
    return false;
  }
  corvex::TableHeader header;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::pread(fd, header.data(), corvex::kTableHeaderSize, 0);
  ::close(fd);
  return got == corvex::kTableHeaderSize && header.RecordCount() == records &&
         header.RecordLength() == record_length;
}

// A 1 MiB buffer on a cache line, as the file handles' read buffers are:
// the kernel copies into a buffer 16 bytes past one at half the speed, and
// a floor that paid that would flatter every ratio.
struct AlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
std::unique_ptr<uint8_t[], AlignedFree> ChunkBuffer() {
  return std::unique_ptr<uint8_t[], AlignedFree>(
      static_cast<uint8_t*>(::operator new[](kChunk, std::align_val_t{64})));
}

// The floor: reads the whole file once in 1 MiB pread calls and nothing
// else; the first call also warms the cache.
bool ReadOnce(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto buffer = ChunkBuffer();
  uint64_t offset = 0;
  ssize_t got;
  while ((got = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(offset))) > 0) {
    offset += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return got == 0;
}

// The two-thread floor: each half of the file read once in 1 MiB pread
// calls on its own thread and handle, each into its own buffer on a cache
// line.
bool ReadHalves(const std::string& path) {
  const uint64_t size = FileSize(path);
  const uint64_t half = size / 2 / kChunk * kChunk;
  auto read_span = [&path](uint64_t from, uint64_t to) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto buffer = ChunkBuffer();
    uint64_t offset = from;
    ssize_t got = 1;
    while (offset < to && (got = ::pread(fd, buffer.get(), std::min<uint64_t>(kChunk, to - offset),
                                         static_cast<off_t>(offset))) > 0) {
      offset += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return offset >= to;
  };
  bool second = false;
  std::thread other([&] { second = read_span(half, size); });
  const bool first = read_span(0, half);
  other.join();
  return first && second;
}

// The fix's floor: reads the file once in 1 MiB pread calls, writes each
// chunk back where it came from, and syncs the file.
bool WriteBackOnce(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const auto buffer = ChunkBuffer();
  uint64_t offset = 0;
  ssize_t got;
  bool written = true;
  while (written && (got = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(offset))) > 0) {
    written =
        ::pwrite(fd, buffer.get(), static_cast<size_t>(got), static_cast<off_t>(offset)) == got;
    offset += static_cast<uint64_t>(got);
  }
  const bool synced = written && got == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The full log's floor beside the fix: `bytes` bytes written to a new file
// in 1 MiB writes and not synced, as the log is not.
bool WriteLogBytes(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto buffer = ChunkBuffer();
  std::memset(buffer.get(), 'x', kChunk);
  bool written = true;
  for (uint64_t done = 0; written && done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - done));
    written = ::write(fd, buffer.get(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  ::close(fd);
  return written;
}

// Copies `from` over `to` and syncs it, so that no dirty page of the copy is
// left for a timed step to write.
bool CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  ssize_t got;
  bool written = true;
  while (written && (got = ::read(in, buffer.get(), kChunk)) > 0) {
    written = ::write(out, buffer.get(), static_cast<size_t>(got)) == got;
  }
  const bool done = written && got == 0 && ::fsync(out) == 0;
  ::close(in);
  ::close(out);
  return done;
}

bool LogHolds(const std::string& log_path, const std::string& line) {
  return corvex::testing::ReadText(log_path).find(line) != std::string::npos;
}

// The memo check names the memo file as its table's path does: the check
// pass by the upper-case list entry, a direct call by the path given.
std::string MemoPassedLine(const BenchTable& table, bool upper_case) {
  std::string name = table.name;
  if (upper_case) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  return "    " + name + ".KVB passed KVB check.\r\n";
}

// The check pass over the table's directory; succeeds only when the table
// comes out VALID after a scan that stepped through every record, and, for
// a table with a memo file, after the memo check passed it (or, with
// `memo_aside`, found none).
bool Check(const Options& options, const BenchTable& table, uint32_t records,
           bool memo_aside = false) {
  corvex::RunState state;
  state.SelectDir = options.data_dir + "/" + table.name;
  state.FileList = {std::string(table.name) + ".kvf"};
  state.LogInfo.LogFileName = options.data_dir + "/corvex_bench.log";
  ScanFrontEnd front_end;
  corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
  if (state.FixFiles.size() != 1 || state.FixFiles[0].verdict != corvex::Verdict::kValid ||
      front_end.scan_steps != records) {
    std::fprintf(stderr, "corvex_bench: %s: check gave '%s' after %llu of %u records; see %s\n",
                 table.name, state.FixFiles.empty() ? "" : state.FixFiles[0].text().c_str(),
                 static_cast<unsigned long long>(front_end.scan_steps), records,
                 state.LogInfo.LogFileName.c_str());
    return false;
  }
  if (table.memo && memo_aside == LogHolds(state.LogInfo.LogFileName, "Memo file check on")) {
    std::fprintf(stderr, "corvex_bench: %s: memo check %s; see %s\n", table.name,
                 memo_aside ? "ran on a memo file set aside" : "did not run",
                 state.LogInfo.LogFileName.c_str());
    return false;
  }
  if (table.memo && !memo_aside &&
      !LogHolds(state.LogInfo.LogFileName, MemoPassedLine(table, true))) {
    std::fprintf(stderr, "corvex_bench: %s: memo file did not pass; see %s\n", table.name,
                 state.LogInfo.LogFileName.c_str());
    return false;
  }
  return true;
}

std::string DamagedCopyPath(const Options& options, const BenchTable& table) {
  return options.data_dir + "/" + table.name + ".damaged";
}

// Puts the damaged table back in place from its copy.
bool RestoreDamaged(const Options& options, const BenchTable& table) {
  return CopyFile(DamagedCopyPath(options, table), TablePath(options, table));
}

std::string UndoFilePath(const Options& options) { return options.data_dir + "/fix.undo"; }

// What `corvex fix --no-backup` does with the damaged table: the check pass
// (it selects the table at its first record) and then the fix pass, with a
// 1 MiB log limit (or `log_limit`, "0" for none). Both together are timed into `whole`, the fix
// pass alone into `fix_alone` (either may be null). False unless the table comes out FIXED. With
// `undo_file` the fix journals through an undo file, made, written and synced within the time.
bool FixDamaged(const Options& options, const BenchTable& table, bool undo_file = false,
                Series* whole = nullptr, Series* fix_alone = nullptr,
                const char* log_limit = "1048576") {
  Series unused_whole;
  Series unused_fix;
  corvex::RunState state;
  state.SelectDir = options.data_dir + "/" + table.name;
  state.FileList = {std::string(table.name) + ".kvf"};
  state.LogInfo.LogFileName = options.data_dir + "/corvex_bench.log";
  state.LogLimit = corvex::LogLimitOption{true, log_limit};
  ScanFrontEnd front_end;
  ::unlink(UndoFilePath(options).c_str());
  const bool ran = TimeInto(whole != nullptr ? whole : &unused_whole, [&] {
    corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
    if (state.FixFiles.size() != 1 || !state.FixFiles[0].selected) {
      std::fprintf(stderr, "corvex_bench: %s: the check did not select the damaged table\n",
                   table.name);
      return false;
    }
    return TimeInto(fix_alone != nullptr ? fix_alone : &unused_fix, [&] {
      if (!undo_file) {
        corvex::RunFixPass(state, corvex::RealFileSystem(), front_end);
        return true;
      }
      corvex::JournalFileSystem journal(corvex::RealFileSystem(), UndoFilePath(options));
      std::string error;
      if (!journal.Start(&error)) {
        std::fprintf(stderr, "corvex_bench: %s\n", error.c_str());
        return false;
      }
      corvex::RunFixPass(state, journal, front_end);
      if (!journal.Finish(&error)) {
        std::fprintf(stderr, "corvex_bench: %s\n", error.c_str());
        return false;
      }
      return true;
    });
  });
  ::unlink(UndoFilePath(options).c_str());
  if (!ran) return false;
  if (state.FixFiles[0].verdict != corvex::Verdict::kFixed) {
    std::fprintf(stderr, "corvex_bench: %s: fix gave '%s'; see %s\n", table.name,
                 state.FixFiles[0].text().c_str(), state.LogInfo.LogFileName.c_str());
    return false;
  }
  return true;
}

// This process's peak RSS in KiB (VmHWM), or -1.
long OwnPeakRssKiB() {
  const std::string status = corvex::testing::ReadText("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Runs this program again with `arguments` (after the data directory) and
// returns the peak RSS in KiB that the fresh process prints, so that
// nothing this process has allocated counts; -1 when it failed.
long ProbeRssKiB(const Options& options, const std::string& arguments) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  const std::string command =
      std::string("'") + self + "' '" + options.data_dir + "' " + arguments + " --probe-check";
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
  return ::pclose(pipe) == 0 ? kib : -1;
}

// The peak RSS of one check pass of `table`, or -1 when the check failed.
long ProbeCheckRssKiB(const Options& options, const BenchTable& table) {
  return ProbeRssKiB(options, "--size-mib " + std::to_string(options.size_mib) +
                                  " --record-length " + std::to_string(options.record_length) +
                                  " --only " + table.name);
}

// Moves the table's memo file aside for as long as it lives, so that the
// check pass finds none and its time is the table scan's alone.
class MemoAside {
 public:
  explicit MemoAside(std::string path) : path_(std::move(path)) {
    moved_ = ::rename(path_.c_str(), (path_ + ".aside").c_str()) == 0;
  }
  ~MemoAside() {
    if (moved_) ::rename((path_ + ".aside").c_str(), path_.c_str());
  }
  MemoAside(const MemoAside&) = delete;
  MemoAside& operator=(const MemoAside&) = delete;
  bool moved() const { return moved_; }

 private:
  std::string path_;
  bool moved_ = false;
};

// MemoCheck alone on the opened table, as the check pass calls it after its
// scan; returns the seconds the call took, or -1 when it did not pass the
// memo file after stepping through every record. With `memory` set, notes
// the heap in use before the call and at its first and last records.
double MemoAlone(const Options& options, const BenchTable& table, uint32_t records,
                 MemoMemory* memory) {
  corvex::FileSystem& fs = corvex::RealFileSystem();
  const std::string path = TablePath(options, table);
  corvex::ZeroBuffer record_buffer;
  corvex::ZeroBuffer field_headers;
  corvex::TableCryptInfo crypt;
  corvex::TableCipher cipher{};
  MemoFrontEnd front_end(records, memory);
  corvex::LogState log_state;
  log_state.LogFileName = options.data_dir + "/corvex_bench.log";
  corvex::Log log = corvex::CreateLog(log_state, corvex::LogLimitOption{}, fs, front_end);
  corvex::OpenTable opened(path, path, {crypt, cipher, log, record_buffer, field_headers});
  if (!opened.Open(fs, corvex::OpenMode::kRead) || !opened.ReadHeader() ||
      !opened.AllocateBuffers() || corvex::LoadFieldHeaders(opened) != corvex::StepOutcome::kOk) {
    return -1;
  }

  if (memory != nullptr) memory->heap_before = MemoFrontEnd::HeapInUse();
  Clock::time_point start = Clock::now();
  const corvex::StepOutcome status =
      corvex::MemoCheck(opened, fs, front_end, corvex::MemoMode::kCheck);
  const double took = Seconds(start);
  log.handle.reset();
  if (status != corvex::StepOutcome::kOk || front_end.steps != records ||
      !LogHolds(log_state.LogFileName, MemoPassedLine(table, false))) {
    std::fprintf(stderr, "corvex_bench: %s: MemoCheck gave %u after %llu of %u records; see %s\n",
                 table.name, static_cast<unsigned>(status),
                 static_cast<unsigned long long>(front_end.steps), records,
                 log_state.LogFileName.c_str());
    return -1;
  }
  return took;
}

// The cipher alone over the same records as the encrypted table: CipherRun
// per record with the record number as seed, in place, in memory. The
// records cycle through a 1 MiB block, as they pass through the file's read
// buffer during the check.
corvex::TableCipher BenchCipher() {
  corvex::TableCipher cipher;
  corvex::CipherInit(reinterpret_cast<const uint8_t*>(kPassword),
                     static_cast<uint16_t>(std::strlen(kPassword)), cipher);
  return cipher;
}

bool CipherAlone(uint32_t records, uint32_t record_length) {
  corvex::TableCipher cipher = BenchCipher();
  const uint32_t per_block = static_cast<uint32_t>(kChunk / record_length);
  std::vector<uint8_t> block(size_t{per_block} * record_length, 0x5A);
  for (uint32_t n = 1; n <= records; ++n) {
    uint8_t* body = &block[size_t{(n - 1) % per_block} * record_length + 1];
    corvex::CipherRun(n, body, body, cipher, static_cast<int32_t>(record_length - 1));
  }
  return true;
}

// The same records on one thread through CipherRunUnits, two streams
// interleaved: the inner loop alone, without the other core.
bool CipherPairsAlone(uint32_t records, uint32_t record_length) {
  const corvex::TableCipher cipher = BenchCipher();
  const uint32_t per_block = static_cast<uint32_t>(kChunk / record_length);
  std::vector<uint8_t> block(size_t{per_block} * record_length, 0x5A);
  std::vector<corvex::CipherUnit> units(per_block);
  for (uint32_t first = 1; first <= records; first += per_block) {
    const uint32_t count = std::min(per_block, records - first + 1);
    for (uint32_t k = 0; k < count; ++k) {
      uint8_t* body = &block[size_t{k} * record_length + 1];
      units[k] = corvex::CipherUnit{first + k, body, body, static_cast<int32_t>(record_length - 1)};
    }
    corvex::CipherRunUnits(cipher, units.data(), count);
  }
  return true;
}

const char* BaselineName(Baseline baseline) {
  switch (baseline) {
    case Baseline::kReadOnce:
      return "read-once floor";
    case Baseline::kCipher:
      return "one-stream cipher";
    case Baseline::kWithoutMemo:
      return "check without the memo file";
    case Baseline::kWriteBack:
      return "read + write back + fsync";
    case Baseline::kCopy:
      return "copy + fsync";
  }
  return "";
}

// The memo table's memory: the heap MemoCheck holds as it walks, and the
// peak RSS of a check pass with and without the memo file.
bool MeasureMemoMemory(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string memo_path = MemoPath(options, table);
  if (MemoAlone(options, table, figures->records, &figures->memory) < 0) return false;
  figures->memory.rss_with_kib = figures->rss_kib;
  {
    MemoAside aside(memo_path);
    if (!aside.moved()) {
      std::fprintf(stderr, "corvex_bench: cannot move %s aside\n", memo_path.c_str());
      return false;
    }
    figures->memory.rss_without_kib = ProbeCheckRssKiB(options, table);
  }
  return figures->memory.rss_without_kib >= 0;
}

// The damaged table: each run restores it from its copy, times the floor
// (read, write back, sync), the check and fix (and the fix pass alone),
// restores it again and times the fix with an undo file. The peak RSS is
// that of a fresh process running both passes.
bool MeasureFix(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string path = TablePath(options, table);
  const std::string log_path = options.data_dir + "/corvex_bench.log";
  Series unused;
  for (int r = 0; r < options.runs; ++r) {
    if (!RestoreDamaged(options, table) ||
        !TimeInto(&figures->baseline, [&] { return WriteBackOnce(path); }) ||
        !FixDamaged(options, table, false, &figures->measured, &figures->fix_alone) ||
        !RestoreDamaged(options, table) ||
        !FixDamaged(options, table, true, &unused, &figures->fix_undo) ||
        !RestoreDamaged(options, table) || (::unlink(log_path.c_str()), false) ||
        !FixDamaged(options, table, false, &figures->full_log, nullptr, "0")) {
      std::fprintf(stderr, "corvex_bench: %s: cannot restore, write back or fix %s\n", table.name,
                   path.c_str());
      return false;
    }
    // Each step starts without a log: the pages of a large one cost its
    // deletion, which falls outside both.
    struct stat log_stat {};
    const std::string floor_path = options.data_dir + "/full_log.floor";
    const bool have_log = ::stat(log_path.c_str(), &log_stat) == 0;
    ::unlink(log_path.c_str());
    if (!have_log || !RestoreDamaged(options, table) ||
        !TimeInto(&figures->full_log_floor,
                  [&] {
                    return FixDamaged(options, table) &&
                           WriteLogBytes(floor_path, static_cast<uint64_t>(log_stat.st_size));
                  }) ||
        ::unlink(floor_path.c_str()) != 0) {
      std::fprintf(stderr, "corvex_bench: %s: cannot time the full log's floor\n", table.name);
      return false;
    }
    figures->full_log_bytes = static_cast<uint64_t>(log_stat.st_size);
  }
  if (!RestoreDamaged(options, table)) return false;
  figures->rss_kib = ProbeCheckRssKiB(options, table);
  if (figures->rss_kib < 0) return false;
  std::printf(
      "%s/%u: read + write back + fsync %.3f s, check + fix %.3f s, fix pass alone %.3f s, "
      "with an undo file %.3f s; check + fix with the full log (%llu bytes) %.3f s, with a 1 MiB "
      "log + the full log's bytes written %.3f s; max RSS %ld KiB\n",
      table.name, options.record_length, figures->baseline.Median().wall,
      figures->measured.Median().wall, figures->fix_alone.Median().wall,
      figures->fix_undo.Median().wall, static_cast<unsigned long long>(figures->full_log_bytes),
      figures->full_log.Median().wall, figures->full_log_floor.Median().wall, figures->rss_kib);
  std::fflush(stdout);
  return true;
}

// A sound table salvaged into a directory of its own (as `corvex salvage`
// does, without the log), against copying it there and syncing the copy;
// the outputs are removed between runs, outside the time.
bool MeasureSalvage(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string path = TablePath(options, table);
  const std::string out_dir = options.data_dir + "/salvage.out";
  const std::string copy = out_dir + "/copy.kvf";
  corvex::SalvageFiles files;
  files.name = std::string(table.name) + ".kvf";
  files.table_path = path;
  files.out_table = out_dir + "/" + files.name;
  files.out_memo = out_dir + "/" + table.name + ".KVB";
  ::mkdir(out_dir.c_str(), 0700);
  auto clear = [&] {
    ::unlink(copy.c_str());
    ::unlink(files.out_table.c_str());
    ::unlink(files.out_memo.c_str());
  };
  // The bench tables' field headers do not describe their records the way
  // the salvage trusts them to: the table itself is the template.
  corvex::SalvageTemplate model;
  std::string error;
  if (!ReadOnce(path) ||
      !corvex::ReadSalvageTemplate(corvex::RealFileSystem(), path, &model, &error)) {
    std::fprintf(stderr, "corvex_bench: %s: no template: %s\n", path.c_str(), error.c_str());
    return false;
  }
  for (int r = 0; r < options.runs; ++r) {
    clear();
    if (!TimeInto(&figures->baseline, [&] { return CopyFile(path, copy); })) return false;
    clear();
    corvex::SalvageReport report;
    const bool salvaged = TimeInto(&figures->measured, [&] {
      corvex::SilentFrontEnd front_end;
      corvex::SalvageContext context{corvex::RealFileSystem(), front_end, "", &model, nullptr};
      report = corvex::SalvageTable(context, files);
      return report.outcome == corvex::SalvageOutcome::kSalvaged;
    });
    if (!salvaged) {
      std::fprintf(stderr, "corvex_bench: salvage of %s refused: %s\n", path.c_str(),
                   report.reason.c_str());
      return false;
    }
  }
  clear();
  ::rmdir(out_dir.c_str());
  std::printf("%s/%u: copy + fsync %.3f s, salvage %.3f s\n", table.name, options.record_length,
              figures->baseline.Median().wall, figures->measured.Median().wall);
  std::fflush(stdout);
  return true;
}

bool Measure(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string dir = options.data_dir + "/" + table.name;
  const std::string path = TablePath(options, table);
  const uint32_t records = RecordCount(options, table);
  figures->table = &table;
  figures->record_length = options.record_length;
  figures->records = records;
  figures->bytes = TableBytes(table, records, options.record_length);
  if (table.memo) {
    figures->memo_blocks = MemoNextBlock(records);
    figures->memo_bytes = corvex::MemoBlockOffset(figures->memo_blocks, kMemoBlockSize);
  }

  ::mkdir(options.data_dir.c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  const std::string kept = table.damaged ? DamagedCopyPath(options, table) : path;
  if (!options.keep || !SameTable(table, kept, figures->bytes, records, options.record_length)) {
    std::printf("%s: writing %u records (%.2f GiB) to %s\n", table.name, records,
                static_cast<double>(figures->bytes) / (kChunk * 1024), path.c_str());
    std::fflush(stdout);
    Clock::time_point start = Clock::now();
    if (!Generate(table, path, records, options.record_length) ||
        FileSize(path) != figures->bytes ||
        (table.memo && FileSize(MemoPath(options, table)) != figures->memo_bytes)) {
      std::fprintf(stderr, "corvex_bench: cannot write %s\n", path.c_str());
      return false;
    }
    std::printf("%s: written in %.1f s\n", table.name, Seconds(start));
    if (table.damaged && std::rename(path.c_str(), DamagedCopyPath(options, table).c_str()) != 0) {
      return false;
    }
  }

  if (table.damaged) return MeasureFix(options, table, figures);
  if (table.baseline == Baseline::kCopy) return MeasureSalvage(options, table, figures);
  if (!ReadOnce(path) || (table.memo && !ReadOnce(MemoPath(options, table)))) {
    std::fprintf(stderr, "corvex_bench: cannot read %s\n", path.c_str());
    return false;
  }
  // Each run takes every figure once, baseline and check one after the
  // other, so that a burst of load from elsewhere falls on both.
  for (int r = 0; r < options.runs; ++r) {
    bool timed = true;
    switch (table.baseline) {
      case Baseline::kReadOnce:
        timed = TimeInto(&figures->baseline, [&] { return ReadOnce(path); }) &&
                TimeInto(&figures->two_threads, [&] { return ReadHalves(path); });
        break;
      case Baseline::kWriteBack:
      case Baseline::kCopy:  // measured by MeasureFix and MeasureSalvage
        timed = TimeInto(&figures->baseline, [&] { return ReadOnce(path); });
        break;
      case Baseline::kCipher:
        timed = TimeInto(&figures->baseline,
                         [&] { return CipherAlone(records, options.record_length); }) &&
                TimeInto(&figures->cipher_pairs,
                         [&] { return CipherPairsAlone(records, options.record_length); });
        break;
      case Baseline::kWithoutMemo: {
        MemoAside aside(MemoPath(options, table));
        timed = aside.moved() &&
                TimeInto(&figures->baseline, [&] { return Check(options, table, records, true); });
        break;
      }
    }
    if (!timed || !TimeInto(&figures->measured, [&] { return Check(options, table, records); })) {
      return false;
    }
  }
  figures->rss_kib = ProbeCheckRssKiB(options, table);
  if (figures->rss_kib < 0) return false;
  std::printf("%s/%u: %s %.3f s, check %.3f s", table.name, options.record_length,
              BaselineName(table.baseline), figures->baseline.Median().wall,
              figures->measured.Median().wall);
  if (table.encrypted) {
    std::printf(", two streams on one core %.3f s", figures->cipher_pairs.Median().wall);
  }
  std::printf(", max RSS %ld KiB\n", figures->rss_kib);
  std::fflush(stdout);
  return !table.memo || MeasureMemoMemory(options, table, figures);
}

void PrintMemoFigures(const Figures& f) {
  const double table_gib = static_cast<double>(f.bytes) / (kChunk * 1024);
  const double memo_mib = static_cast<double>(f.memo_bytes) / kChunk;
  std::printf(
      "\n%s: %u records, table %.2f GiB, memo file %.1f MiB (%u blocks of %u bytes, "
      "%u free runs)\n",
      f.table->name, f.records, table_gib, memo_mib, f.memo_blocks, kMemoBlockSize, kMemoFreeRuns);
  const MemoMemory& m = f.memory;
  auto signed_diff = [](uint64_t a, uint64_t b) {
    return static_cast<long long>(a) - static_cast<long long>(b);
  };
  std::printf(
      "memory: BlockMap %u / 8 + 1 = %u bytes\n"
      "heap in use during MemoCheck: %+lld bytes at the first record, %+lld bytes at the last "
      "(last - first: %lld bytes)\n"
      "peak RSS of the check pass: %ld KiB with the memo file, %ld KiB without (%+ld KiB)\n",
      f.memo_blocks, f.memo_blocks / 8 + 1, signed_diff(m.heap_first, m.heap_before),
      signed_diff(m.heap_last, m.heap_before), signed_diff(m.heap_last, m.heap_first),
      m.rss_with_kib, m.rss_without_kib, m.rss_with_kib - m.rss_without_kib);
}

// The machine's load averages, to tell a quiet run from a busy one.
std::string LoadAverage() {
  std::string text = corvex::testing::ReadText("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The last minute's load average of a LoadAverage text.
double LastMinute(const std::string& load) { return std::strtod(load.c_str(), nullptr); }

// --tables N: N tables of 1,600 bytes each (8 records of 100 bytes) in one
// directory, checked by one pass as `corvex check DIR` does (the listing
// included). The floor opens each file of the directory's listing, reads it
// in one 1 MiB pread and closes it.
constexpr uint32_t kManyRecords = 8;
constexpr uint32_t kManyRecordLength = 100;

std::string ManyDir(const Options& options, uint32_t tables) {
  return options.data_dir + "/many" + std::to_string(tables);
}

std::string ManyName(uint32_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "t%07u.kvf", n);
  return name;
}

// Writes the directory unless --keep finds it complete.
bool WriteMany(const Options& options, uint32_t tables) {
  const std::string dir = ManyDir(options, tables);
  const uint64_t bytes = TableBytes(kTables[0], kManyRecords, kManyRecordLength);
  ::mkdir(options.data_dir.c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  if (options.keep && corvex::ListTableFiles(dir).size() == tables &&
      FileSize(dir + "/" + ManyName(tables - 1)) == bytes) {
    return true;
  }
  std::printf("many tables: writing %u tables of %llu bytes to %s\n", tables,
              static_cast<unsigned long long>(bytes), dir.c_str());
  std::fflush(stdout);
  for (uint32_t n = 0; n < tables; ++n) {
    if (!Generate(kTables[0], dir + "/" + ManyName(n), kManyRecords, kManyRecordLength)) {
      std::fprintf(stderr, "corvex_bench: cannot write %s/%s\n", dir.c_str(), ManyName(n).c_str());
      return false;
    }
  }
  return true;
}

// The floor: every table file of the directory read once.
bool ReadEach(const std::string& dir) {
  const std::vector<std::string> names = corvex::ListTableFiles(dir);
  const auto buffer = ChunkBuffer();
  for (const std::string& name : names) {
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::pread(fd, buffer.get(), kChunk, 0);
    ::close(fd);
    if (got <= 0) return false;
  }
  return !names.empty();
}

// The directory listed and checked; succeeds only when every table comes
// out VALID.
bool CheckMany(const std::string& dir, uint32_t tables) {
  corvex::RunState state;
  state.SelectDir = dir;
  state.FileList = corvex::ListTableFiles(dir);
  state.LogInfo.LogFileName = dir + ".log";
  ScanFrontEnd front_end;
  corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
  const size_t valid =
      static_cast<size_t>(std::count_if(state.FixFiles.begin(), state.FixFiles.end(), [](auto& e) {
        return e.verdict == corvex::Verdict::kValid;
      }));
  if (state.FixFiles.size() != tables || valid != tables) {
    std::fprintf(stderr, "corvex_bench: %s: %zu of %u tables checked VALID; see %s\n", dir.c_str(),
                 valid, tables, state.LogInfo.LogFileName.c_str());
    return false;
  }
  return true;
}

long ProbeManyRssKiB(const Options& options, uint32_t tables) {
  return ProbeRssKiB(options, "--tables " + std::to_string(tables));
}

// Removes the directory of --tables N and its log (unless --keep).
void RemoveMany(const Options& options, uint32_t tables) {
  const std::string dir = ManyDir(options, tables);
  for (const std::string& name : corvex::ListTableFiles(dir)) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
  ::unlink((dir + ".log").c_str());
}

// One row per --tables figure: the floor and the check alternating, the
// median of --runs, time per table, peak RSS of a fresh process and the
// load average at the row's end.
bool MeasureManyTables(const Options& options) {
  const std::string load_before = LoadAverage();
  std::printf("load average (1, 5, 15 min) at the start: %s\n", load_before.c_str());
  std::vector<std::string> rows;
  for (const uint32_t tables : options.many_tables) {
    if (!WriteMany(options, tables)) return false;
    const std::string dir = ManyDir(options, tables);
    Series floor;
    Series check;
    if (!ReadEach(dir)) return false;
    for (int r = 0; r < options.runs; ++r) {
      if (!TimeInto(&floor, [&] { return ReadEach(dir); }) ||
          !TimeInto(&check, [&] { return CheckMany(dir, tables); })) {
        return false;
      }
    }
    const long rss = ProbeManyRssKiB(options, tables);
    if (rss < 0) return false;
    const Sample f = floor.Median();
    const Sample m = check.Median();
    char row[512];
    std::snprintf(row, sizeof row,
                  "| %u | %.3f | %.3f | %.1f / %.1f | %.2fx | <= 1.50x | %.3f / %.3f | %ld | %s |",
                  tables, f.wall, m.wall, f.wall * 1e6 / tables, m.wall * 1e6 / tables,
                  m.wall / f.wall, m.cpu, f.cpu, rss, LoadAverage().c_str());
    rows.push_back(row);
    std::printf("%s\n", row);
    std::fflush(stdout);
    if (!options.keep) RemoveMany(options, tables);
  }
  std::printf(
      "\nmedian of %d alternating runs, page cache warm, tables of %llu bytes (%u records of %u "
      "bytes); floor: each file of the listing opened, read in one 1 MiB pread, closed\n\n"
      "| tables | floor s | check s | us per table floor / check | ratio | aim | CPU s check / "
      "floor | max RSS KiB | load average after |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
      options.runs,
      static_cast<unsigned long long>(TableBytes(kTables[0], kManyRecords, kManyRecordLength)),
      kManyRecords, kManyRecordLength);
  for (const std::string& row : rows) std::printf("%s\n", row.c_str());
  std::printf("\nload average (1, 5, 15 min): %s at the start, %s at the end\n",
              load_before.c_str(), LoadAverage().c_str());
  return true;
}

void PrintFigures(const std::vector<Figures>& all, const Options& options,
                  const std::string& load_before) {
  const std::string load_after = LoadAverage();
  const bool quiet = LastMinute(load_before) < 1 && LastMinute(load_after) < 1;
  std::printf("\nload average (1, 5, 15 min): %s at the start, %s at the end\n",
              load_before.c_str(), load_after.c_str());
  std::printf(
      "\nmedian of %d alternating runs, page cache warm, %llu MiB tables (encrypted: a quarter, "
      "memo: half, beside its memo file)\n"
      "CPU s: user + sys of every thread; cycles per record %s\n\n"
      "| table | record length | records | MiB | against | baseline s | measured s | ratio | aim "
      "| result | CPU s measured / baseline | cycles per record measured / baseline | max RSS "
      "KiB | load average after |\n"
      "|---|---:|---:|---:|---|---:|---:|---:|---:|---|---:|---:|---:|---|\n",
      options.runs, static_cast<unsigned long long>(options.size_mib), Cycles().Source().c_str());
  for (const Figures& f : all) {
    const BenchTable& t = *f.table;
    const double mib = static_cast<double>(f.bytes) / kChunk;
    auto row = [&](const char* name, const char* against, const Series& base,
                   const Series& measured) {
      const Sample b = base.Median();
      const Sample m = measured.Median();
      const double ratio = m.wall / b.wall;
      const Aim* aim = AimFor(name, f.record_length);
      char aim_text[32] = "-";
      char result[32] = "-";
      if (aim != nullptr) {
        std::snprintf(aim_text, sizeof aim_text, "<= %.2fx", aim->ratio);
        const char* verdict = ratio <= aim->ratio ? "met" : "missed";
        std::snprintf(result, sizeof result, quiet ? "%s" : "(%s)", verdict);
      }
      std::printf(
          "| %s | %u | %u | %.1f | %s | %.3f | %.3f | %.2fx | %s | %s | %.3f / %.3f | %.1f / "
          "%.1f | %ld | %s |\n",
          name, f.record_length, f.records, mib, against, b.wall, m.wall, ratio, aim_text, result,
          m.cpu, b.cpu, m.cycles / f.records, b.cycles / f.records, f.rss_kib, f.load.c_str());
    };
    row(t.name, BaselineName(t.baseline), f.baseline, f.measured);
    if (t.damaged) {
      row(kUndoFileRow, "the fix pass without it", f.fix_alone, f.fix_undo);
      row(kFullLogRow, "1 MiB log + its bytes in 1 MiB writes", f.full_log_floor, f.full_log);
    }
    if (t.baseline == Baseline::kReadOnce) {
      row(t.autoinc ? kTwoThreadCountersRow : kTwoThreadRow, "two-thread read floor", f.two_threads,
          f.measured);
    }
  }
  if (!quiet) {
    std::printf(
        "\n(met) / (missed): the load average was 1 or more, so this run does not judge the "
        "aims; compare CPU time and cycles per record instead.\n");
  }
  for (const Figures& f : all) {
    if (!f.table->encrypted) continue;
    const double one = f.baseline.Median().wall;
    const double pairs = f.cipher_pairs.Median().wall;
    std::printf("\n%s/%u: two streams interleaved on one core %.3f s (%.2fx the one-stream time)\n",
                f.table->name, f.record_length, pairs, pairs / one);
  }
  for (const Figures& f : all) {
    if (f.table->memo) PrintMemoFigures(f);
  }
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    auto number = [&](uint64_t* out) {
      if (a + 1 >= argc) return false;
      char* end = nullptr;
      *out = std::strtoull(argv[++a], &end, 10);
      return *end == '\0' && *out > 0;
    };
    uint64_t value = 0;
    if (arg == "--size-mib") {
      if (!number(&options->size_mib)) return false;
    } else if (arg == "--record-length") {
      if (!number(&value) || value < kMinRecordLength || value > 65535) return false;
      options->record_length = static_cast<uint32_t>(value);
    } else if (arg == "--runs") {
      if (!number(&value) || value > 100) return false;
      options->runs = static_cast<int>(value);
    } else if (arg == "--keep") {
      options->keep = true;
    } else if (arg == "--memo-copies") {
      if (!number(&value) || value >= UINT32_MAX / 4) return false;
      options->memo_copies.push_back(static_cast<uint32_t>(value));
    } else if (arg == "--tables") {
      if (!number(&value) || value > 10000000) return false;
      options->many_tables.push_back(static_cast<uint32_t>(value));
    } else if (arg == "--probe-check") {
      options->probe_check = true;
    } else if (arg == "--only" && a + 1 < argc) {
      options->only.push_back(argv[++a]);
    } else if (!arg.empty() && arg[0] != '-') {
      options->data_dir = arg;
    } else {
      return false;
    }
  }
  for (const std::string& name : options->only) {
    if (std::none_of(std::begin(kTables), std::end(kTables),
                     [&](const BenchTable& t) { return name == t.name; })) {
      return false;
    }
  }
  if (options->probe_check && !options->many_tables.empty()) return options->only.empty();
  return !options->probe_check || options->only.size() == 1;
}

struct Spent {
  double cpu = 0;
  double wall = 0;
};

template <typename F>
Spent Timed(F&& run) {
  const double cpu = CpuSeconds();
  const Clock::time_point start = Clock::now();
  run();
  return Spent{CpuSeconds() - cpu, Seconds(start)};
}

// The table and memo file of --memo-copies: `copies` + 1 records sharing a
// 100-byte value in a version 0 memo file of 64-byte blocks.
bool WriteSharedValue(const std::string& dir, uint32_t copies) {
  corvex::testing::MemoBuilder memo(0, kMemoBlockSize);
  const uint32_t shared = memo.Append(100, 'S');
  TableBuilder table(kMinRecordLength);
  table.AddField(kFieldMemo, kMemoOffset);
  for (uint64_t n = 0; n <= copies; ++n) {
    std::vector<uint8_t>& record = table.AddRecord();
    corvex::testing::PutU32(record, kMemoOffset, shared);
    corvex::testing::PutU32(record, kMemoOffset + 4, 100);
  }
  return corvex::testing::WriteBytes(dir + "/shared.kvf", table.Build()) &&
         memo.WriteTo(dir + "/shared.KVB");
}

// Times the fix without and with an undo file, and the undo, for each
// --memo-copies figure; prints a table.
bool MeasureMemoCopies(const Options& options) {
  const std::string dir = options.data_dir + "/copies";
  const std::string journal = options.data_dir + "/copies.undo";
  ::mkdir(options.data_dir.c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  const std::string load_before = LoadAverage();
  std::printf(
      "| memo copies | fix CPU s | fix wall s | fix with undo file CPU s | wall s | CPU ratio | "
      "undo CPU s | undo wall s | undo CPU us per copy |\n|---:|---:|---:|---:|---:|---:|---:|---:|"
      "---:|\n");
  for (const uint32_t copies : options.memo_copies) {
    Spent plain;
    Spent journalled;
    Spent undo;
    for (const bool undo_file : {false, true}) {
      if (!WriteSharedValue(dir, copies)) return false;
      corvex::RunState state;
      state.SelectDir = dir;
      state.FileList = {"shared.kvf"};
      state.LogInfo.LogFileName = options.data_dir + "/corvex_bench.log";
      state.LogLimit = corvex::LogLimitOption{true, "1048576"};
      ScanFrontEnd front_end;
      corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
      ::unlink(journal.c_str());
      bool fixed = true;
      const Spent spent = Timed([&] {
        if (!undo_file) {
          corvex::RunFixPass(state, corvex::RealFileSystem(), front_end);
          return;
        }
        corvex::JournalFileSystem fs(corvex::RealFileSystem(), journal);
        std::string error;
        fixed = fs.Start(&error);
        if (fixed) corvex::RunFixPass(state, fs, front_end);
        fixed = fixed && fs.Finish(&error);
      });
      if (!fixed || state.FixFiles.size() != 1 ||
          state.FixFiles[0].verdict != corvex::Verdict::kFixed) {
        std::fprintf(stderr, "corvex_bench: the fix of %u copies failed; see %s\n", copies,
                     state.LogInfo.LogFileName.c_str());
        return false;
      }
      (undo_file ? journalled : plain) = spent;
    }
    corvex::UndoStatus status = corvex::UndoStatus::kFailed;
    std::string message;
    undo =
        Timed([&] { status = corvex::UndoJournal(corvex::RealFileSystem(), journal, &message); });
    if (status != corvex::UndoStatus::kRestored) {
      std::fprintf(stderr, "corvex_bench: undo: %s\n", message.c_str());
      return false;
    }
    std::printf("| %u | %.2f | %.2f | %.2f | %.2f | %.2fx | %.2f | %.2f | %.1f |\n", copies,
                plain.cpu, plain.wall, journalled.cpu, journalled.wall,
                journalled.cpu / std::max(plain.cpu, 1e-3), undo.cpu, undo.wall,
                undo.cpu * 1e6 / copies);
    std::fflush(stdout);
  }
  std::printf("\nload average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              LoadAverage().c_str());
  ::unlink(journal.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: corvex_bench [DATA_DIR] [--size-mib N] [--record-length N] [--runs N] "
                 "[--keep] [--only plain|counters|memo|encrypted|fix]... [--memo-copies N]... "
                 "[--tables N]...\n");
    return 2;
  }
  if (!options.memo_copies.empty()) return MeasureMemoCopies(options) ? 0 : 1;
  if (!options.many_tables.empty() && options.probe_check) {
    if (!CheckMany(ManyDir(options, options.many_tables[0]), options.many_tables[0])) return 1;
    std::printf("%ld\n", OwnPeakRssKiB());
    return 0;
  }
  if (!options.many_tables.empty()) return MeasureManyTables(options) ? 0 : 1;
  if (options.probe_check) {
    const BenchTable& table =
        *std::find_if(std::begin(kTables), std::end(kTables),
                      [&](const BenchTable& t) { return options.only[0] == t.name; });
    const bool memo_aside =
        table.memo && !corvex::RealFileSystem().Exists(MemoPath(options, table));
    if (table.damaged ? !FixDamaged(options, table)
                      : !Check(options, table, RecordCount(options, table), memo_aside)) {
      return 1;
    }
    std::printf("%ld\n", OwnPeakRssKiB());
    return 0;
  }
  Cycles();  // counts from here on, the pass's threads included
  std::vector<Figures> all;
  const std::string load_before = LoadAverage();
  std::printf("load average (1, 5, 15 min) at the start: %s\n", load_before.c_str());
  std::fflush(stdout);
  const std::string data_dir = options.data_dir;
  std::vector<uint32_t> lengths(std::begin(kRecordLengths), std::end(kRecordLengths));
  if (options.record_length != 0) lengths = {options.record_length};
  for (uint32_t length : lengths) {
    Options at_length = options;
    at_length.record_length = length;
    at_length.data_dir = data_dir + "/r" + std::to_string(length);
    ::mkdir(data_dir.c_str(), 0777);
    for (const BenchTable& table : kTables) {
      const bool named =
          std::find(options.only.begin(), options.only.end(), table.name) != options.only.end();
      const bool runs_here = std::find(std::begin(table.lengths), std::end(table.lengths),
                                       length) != std::end(table.lengths);
      // --record-length runs every chosen table at that length.
      if ((!options.only.empty() && !named) || (options.record_length == 0 && !runs_here)) {
        continue;
      }
      Figures figures;
      if (!Measure(at_length, table, &figures)) return 1;
      figures.load = LoadAverage();
      all.push_back(figures);
    }
  }
  PrintFigures(all, options, load_before);
  return 0;
}
