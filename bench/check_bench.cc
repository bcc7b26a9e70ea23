// Times the check pass on large tables against reading the same file once
// from start to end (`cat FILE > /dev/null`), with the page cache warm, and
// the check of an encrypted table against the cipher alone over the same
// records, one stream after the other on one core. For a table with a memo
// file, the memo check is timed beside the table scan, and the memory it
// holds is measured. Each run times the baseline and the check one after the
// other, so that load from elsewhere falls on both alike. A timing program,
// not a test: it prints figures and judges them against the aims, and fails
// only when it cannot measure.
//
//   corvex_bench [DATA_DIR] [--size-mib N] [--record-length N] [--runs N] [--keep]
//                [--only NAME]...
//
// Without --record-length it runs the record lengths 32, 100 and 200, and
// prints one table of every ratio beside its aim. DATA_DIR (default
// /work/bench-data) gets a directory per record length and in it one per
// table, holding just that table (and its memo file), so the check pass over
// the directory checks that table.
//
// With --memo-copies N (repeatable) it times, for a table of N + 1 records
// whose memo fields all point at one 100-byte value, the fix that gives N
// of them their own copies without and with an undo file, and the undo of
// that file, in CPU seconds (user + system) and wall seconds.
//
// With --probe-check the program runs one check pass of the table that
// --only names, prints its own peak RSS in KiB and exits; the memo table's
// memory figure comes from such a fresh process.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"
#include "run/table_crypt_info.h"
#include "memo/memo_format.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "passes/memo_check.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "run/run_state.h"
#include "safety/undo_journal.h"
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

// What the check time is held against. The memo table's figure is the memo
// check's time beside the table scan's.
enum class Baseline { kCat, kCipher, kScan, kCheck };

// One benchmark table. Files that belong beside the table (a memo file) are
// written into the same directory by Generate, so the check pass finds them;
// a figure of their own goes into Figures beside the table scan's.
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
  uint32_t lengths[3];  // the record lengths it runs at without --record-length
};

const BenchTable kTables[] = {
    {"plain", false, false, false, false, false, 1, Baseline::kCat, {32, 100, 200}},
    {"counters", true, true, false, false, false, 1, Baseline::kCat, {32, 100, 200}},
    {"encrypted", true, false, true, false, false, 4, Baseline::kCipher, {100}},
    {"memo", false, false, false, true, false, 2, Baseline::kScan, {200}},
    {"fix", true, true, false, false, true, 1, Baseline::kCheck, {200}},
};

const uint32_t kRecordLengths[] = {32, 100, 200};

// The fix with an undo file, held against the same fix without one.
constexpr char kUndoFileRow[] = "fix, undo file";

// The aims: the ratio of the check (the memo check for the memo table) to
// its baseline at most `ratio` at this record length.
struct Aim {
  const char* table;
  uint32_t record_length;
  double ratio;
};

const Aim kAims[] = {
    {"plain", 100, 1.15},    {"counters", 100, 1.2}, {"plain", 32, 1.5}, {"counters", 32, 1.5},
    {"encrypted", 100, 0.6}, {"memo", 200, 1.3},     {"fix", 200, 3.0},  {kUndoFileRow, 200, 2.0},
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
  uint32_t record_length = 0;  // 0: each of kRecordLengths
  int runs = 3;
  bool keep = false;
  bool probe_check = false;
  std::vector<std::string> only;
  std::vector<uint32_t> memo_copies;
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

struct Figures {
  const BenchTable* table = nullptr;
  uint32_t record_length = 0;
  long rss_kib = 0;    // peak RSS of a fresh process running the check pass
  double openssl = 0;  // `openssl enc -rc4` over the file (encrypted only; 0: not run)
  uint32_t records = 0;
  uint64_t bytes = 0;
  double cat = 0;
  double read = 0;
  double cipher = 0;
  double cipher_pairs = 0;  // CipherRunUnits on one thread
  double fix = 0;           // the fix pass over the damaged table
  double fix_undo = 0;      // the same with an undo file
  double check = 0;
  // Memo table only.
  uint64_t memo_bytes = 0;
  uint32_t memo_blocks = 0;  // N
  double cat_memo = 0;
  double scan = 0;  // the check pass with the memo file moved aside
  double memo = 0;  // MemoCheck alone on the opened table
  MemoMemory memory;
};

// The pass's front end with nobody behind it: it supplies the password,
// answers No, and counts the record scan's progress steps (from the bar's
// sizing to the first position set after it, where the memo check takes
// over) so the run can tell that every record was visited.
class SilentFrontEnd final : public corvex::FrontEnd {
 public:
  uint64_t scan_steps = 0;

  void Notify(const corvex::Message& message) override {
    std::fprintf(stderr, "corvex_bench: notice: %s\n", message.text.c_str());
  }
  bool AskYesNo(const corvex::Message&) override { return false; }
  bool AskSaveTarget(const std::string&, const std::string&, std::string*) override {
    return false;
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
class MemoFrontEnd final : public corvex::FrontEnd {
 public:
  MemoFrontEnd(uint32_t records, MemoMemory* memory) : records_(records), memory_(memory) {}
  uint64_t steps = 0;

  void Notify(const corvex::Message& message) override {
    std::fprintf(stderr, "corvex_bench: notice: %s\n", message.text.c_str());
  }
  bool AskYesNo(const corvex::Message&) override { return false; }
  bool AskSaveTarget(const std::string&, const std::string&, std::string*) override {
    return false;
  }
  bool AskPassword(const std::string&, const std::string&, std::string*) override { return false; }
  void SetProgressMax(uint64_t) override {}
  void SetProgress(uint64_t) override {}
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

// Times one run of `step` and keeps the best in `*best` (negative: none
// yet); false when the step fails.
bool KeepBest(double* best, const std::function<bool()>& step) {
  Clock::time_point start = Clock::now();
  if (!step()) return false;
  const double took = Seconds(start);
  if (*best < 0 || took < *best) *best = took;
  return true;
}

// Best of `runs` timings of `step`; a step that fails ends the measurement
// with a negative figure.
double BestOf(int runs, const std::function<bool()>& step) {
  double best = -1;
  for (int r = 0; r < runs; ++r) {
    Clock::time_point start = Clock::now();
    if (!step()) return -1;
    double took = Seconds(start);
    if (best < 0 || took < best) best = took;
  }
  return best;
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

// Reads the whole file in 1 MiB chunks; the first call also warms the cache.
bool ReadSequentially(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  ssize_t got;
  while ((got = ::read(fd, buffer.get(), kChunk)) > 0) {
  }
  ::close(fd);
  return got == 0;
}

bool Cat(const std::string& path) {
  std::string command = "cat '" + path + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

// `openssl enc -rc4` over the file to /dev/null: the library's cipher on one
// core over the same bytes, for comparison.
bool OpensslRc4(const std::string& path) {
  const std::string command =
      "openssl enc -rc4 -provider legacy -provider default -K 42656e63682d506173732d3700000000 "
      "-nosalt -in '" +
      path + "' -out /dev/null 2>/dev/null";
  return std::system(command.c_str()) == 0;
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
  SilentFrontEnd front_end;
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
  const std::string command =
      "cp '" + DamagedCopyPath(options, table) + "' '" + TablePath(options, table) + "'";
  return std::system(command.c_str()) == 0 && ReadSequentially(TablePath(options, table));
}

std::string UndoFilePath(const Options& options) { return options.data_dir + "/fix.undo"; }

// The check pass over the damaged table (it selects the table at its first
// record) and then the fix pass, with a 1 MiB log limit; returns the fix
// pass's seconds, or -1 unless the table comes out FIXED. With `undo_file`
// the fix journals through an undo file, made, written and synced within
// the time.
double FixDamaged(const Options& options, const BenchTable& table, bool undo_file = false) {
  corvex::RunState state;
  state.SelectDir = options.data_dir + "/" + table.name;
  state.FileList = {std::string(table.name) + ".kvf"};
  state.LogInfo.LogFileName = options.data_dir + "/corvex_bench.log";
  state.LogLimit = corvex::LogLimitOption{true, "1048576"};
  SilentFrontEnd front_end;
  corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
  if (state.FixFiles.size() != 1 || !state.FixFiles[0].selected) {
    std::fprintf(stderr, "corvex_bench: %s: the check did not select the damaged table\n",
                 table.name);
    return -1;
  }
  ::unlink(UndoFilePath(options).c_str());
  Clock::time_point start = Clock::now();
  if (undo_file) {
    corvex::JournalFileSystem journal(corvex::RealFileSystem(), UndoFilePath(options));
    std::string error;
    if (!journal.Start(&error)) {
      std::fprintf(stderr, "corvex_bench: %s\n", error.c_str());
      return -1;
    }
    corvex::RunFixPass(state, journal, front_end);
    if (!journal.Finish(&error)) {
      std::fprintf(stderr, "corvex_bench: %s\n", error.c_str());
      return -1;
    }
  } else {
    corvex::RunFixPass(state, corvex::RealFileSystem(), front_end);
  }
  const double took = Seconds(start);
  ::unlink(UndoFilePath(options).c_str());
  if (state.FixFiles[0].verdict != corvex::Verdict::kFixed) {
    std::fprintf(stderr, "corvex_bench: %s: fix gave '%s'; see %s\n", table.name,
                 state.FixFiles[0].text().c_str(), state.LogInfo.LogFileName.c_str());
    return -1;
  }
  return took;
}

// This process's peak RSS in KiB (VmHWM), or -1.
long OwnPeakRssKiB() {
  const std::string status = corvex::testing::ReadText("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Runs one check pass of `table` in a fresh process of this program (so
// that nothing this process has allocated counts) and returns that
// process's peak RSS in KiB, or -1 when the check failed.
long ProbeCheckRssKiB(const Options& options, const BenchTable& table) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1;
  self[length] = '\0';
  const std::string command = std::string("'") + self + "' '" + options.data_dir + "' --size-mib " +
                              std::to_string(options.size_mib) + " --record-length " +
                              std::to_string(options.record_length) + " --only " + table.name +
                              " --probe-check";
  std::fflush(stdout);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
  return ::pclose(pipe) == 0 ? kib : -1;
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
      !opened.AllocateBuffers() || corvex::LoadFieldHeaders(opened) != corvex::Status::kOk) {
    return -1;
  }

  if (memory != nullptr) memory->heap_before = MemoFrontEnd::HeapInUse();
  Clock::time_point start = Clock::now();
  const corvex::Status status = corvex::MemoCheck(opened, fs, front_end, corvex::MemoMode::kCheck);
  const double took = Seconds(start);
  log.handle.reset();
  if (status != corvex::Status::kOk || front_end.steps != records ||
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

// The memo table's own figures: the memo file's cat, the check pass with the
// memo file set aside (the table scan alone), MemoCheck alone, and the
// memory the memo check holds.
bool MeasureMemo(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string memo_path = MemoPath(options, table);
  const uint32_t records = figures->records;
  if (!ReadSequentially(memo_path)) {
    std::fprintf(stderr, "corvex_bench: cannot read %s\n", memo_path.c_str());
    return false;
  }
  figures->cat_memo = BestOf(options.runs, [&] { return Cat(memo_path); });
  if (MemoAlone(options, table, records, &figures->memory) < 0) return false;
  figures->memory.rss_with_kib = ProbeCheckRssKiB(options, table);
  {
    MemoAside aside(memo_path);
    if (!aside.moved()) {
      std::fprintf(stderr, "corvex_bench: cannot move %s aside\n", memo_path.c_str());
      return false;
    }
    figures->memory.rss_without_kib = ProbeCheckRssKiB(options, table);
  }
  // Alternating: the scan with the memo file aside, then the memo check.
  figures->scan = figures->memo = -1;
  for (int r = 0; r < options.runs; ++r) {
    {
      MemoAside aside(memo_path);
      if (!aside.moved() ||
          !KeepBest(&figures->scan, [&] { return Check(options, table, records, true); })) {
        return false;
      }
    }
    const double memo = MemoAlone(options, table, records, nullptr);
    if (memo < 0) return false;
    if (figures->memo < 0 || memo < figures->memo) figures->memo = memo;
  }
  if (figures->cat_memo < 0 || figures->memo < 0 || figures->scan < 0 ||
      figures->memory.rss_with_kib < 0 || figures->memory.rss_without_kib < 0) {
    return false;
  }
  std::printf("%s: cat memo %.3f s, scan %.3f s, memo check %.3f s\n", table.name,
              figures->cat_memo, figures->scan, figures->memo);
  std::fflush(stdout);
  return true;
}

// The damaged table: each run restores it from its copy, fixes it (timed),
// does so again with an undo file (timed) and checks the fixed table
// (timed). The peak RSS is that of a fresh process running both passes.
bool MeasureFix(const Options& options, const BenchTable& table, Figures* figures) {
  figures->fix = figures->fix_undo = figures->check = -1;
  for (int r = 0; r < options.runs; ++r) {
    for (const bool undo_file : {false, true}) {
      if (!RestoreDamaged(options, table)) return false;
      const double fix = FixDamaged(options, table, undo_file);
      if (fix < 0) return false;
      double& best = undo_file ? figures->fix_undo : figures->fix;
      if (best < 0 || fix < best) best = fix;
    }
    if (!KeepBest(&figures->check, [&] { return Check(options, table, figures->records); })) {
      return false;
    }
  }
  if (!RestoreDamaged(options, table)) return false;
  figures->rss_kib = ProbeCheckRssKiB(options, table);
  if (figures->rss_kib < 0) return false;
  std::printf(
      "%s/%u: fix %.3f s, with an undo file %.3f s, check of the fixed table %.3f s, max RSS %ld "
      "KiB\n",
      table.name, options.record_length, figures->fix, figures->fix_undo, figures->check,
      figures->rss_kib);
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
  if (!ReadSequentially(path)) {
    std::fprintf(stderr, "corvex_bench: cannot read %s\n", path.c_str());
    return false;
  }
  // Each run takes every figure once, baseline and check one after the
  // other, so that a burst of load from elsewhere falls on both.
  figures->cat = figures->read = figures->cipher = figures->check = figures->openssl = -1;
  figures->cipher_pairs = -1;
  bool openssl_ok = table.encrypted;
  for (int r = 0; r < options.runs; ++r) {
    if (!KeepBest(&figures->cat, [&] { return Cat(path); }) ||
        !KeepBest(&figures->read, [&] { return ReadSequentially(path); }) ||
        (table.encrypted &&
         (!KeepBest(&figures->cipher,
                    [&] { return CipherAlone(records, options.record_length); }) ||
          !KeepBest(&figures->cipher_pairs,
                    [&] { return CipherPairsAlone(records, options.record_length); }))) ||
        !KeepBest(&figures->check, [&] { return Check(options, table, records); })) {
      return false;
    }
    if (openssl_ok) openssl_ok = KeepBest(&figures->openssl, [&] { return OpensslRc4(path); });
  }
  if (!openssl_ok) figures->openssl = 0;
  figures->rss_kib = ProbeCheckRssKiB(options, table);
  if (figures->rss_kib < 0) return false;
  std::printf("%s/%u: cat %.3f s, read %.3f s, check %.3f s", table.name, options.record_length,
              figures->cat, figures->read, figures->check);
  if (table.encrypted) {
    std::printf(", cipher %.3f s, two streams on one core %.3f s, openssl %.3f s", figures->cipher,
                figures->cipher_pairs, figures->openssl);
  }
  std::printf(", max RSS %ld KiB\n", figures->rss_kib);
  std::fflush(stdout);
  return !table.memo || MeasureMemo(options, table, figures);
}

void PrintMemoFigures(const Figures& f) {
  const double table_gib = static_cast<double>(f.bytes) / (kChunk * 1024);
  const double memo_mib = static_cast<double>(f.memo_bytes) / kChunk;
  std::printf(
      "\n%s: %u records, table %.2f GiB, memo file %.1f MiB (%u blocks of %u bytes, "
      "%u free runs)\n\n"
      "| cat table s | cat memo s | scan s | memo check s | check s | memo check / scan | "
      "memo check / cat table |\n"
      "|---:|---:|---:|---:|---:|---:|---:|\n"
      "| %.3f | %.3f | %.3f | %.3f | %.3f | %.2fx | %.2fx |\n",
      f.table->name, f.records, table_gib, memo_mib, f.memo_blocks, kMemoBlockSize, kMemoFreeRuns,
      f.cat, f.cat_memo, f.scan, f.memo, f.check, f.memo / f.scan, f.memo / f.cat);
  const MemoMemory& m = f.memory;
  auto signed_diff = [](uint64_t a, uint64_t b) {
    return static_cast<long long>(a) - static_cast<long long>(b);
  };
  std::printf(
      "\nmemory: BlockMap %u / 8 + 1 = %u bytes, record buffer %u bytes\n"
      "heap in use during MemoCheck: %+lld bytes at the first record, %+lld bytes at the last "
      "(last - first: %lld bytes)\n"
      "peak RSS of the check pass: %ld KiB with the memo file, %ld KiB without (%+ld KiB)\n",
      f.memo_blocks, f.memo_blocks / 8 + 1, f.record_length + 1,
      signed_diff(m.heap_first, m.heap_before), signed_diff(m.heap_last, m.heap_before),
      signed_diff(m.heap_last, m.heap_first), m.rss_with_kib, m.rss_without_kib,
      m.rss_with_kib - m.rss_without_kib);
}

const char* BaselineName(Baseline baseline) {
  switch (baseline) {
    case Baseline::kCat:
      return "cat";
    case Baseline::kCipher:
      return "one-stream cipher";
    case Baseline::kScan:
      return "scan";
    case Baseline::kCheck:
      return "check of the fixed table";
  }
  return "";
}

// The machine's load averages, to tell a quiet run from a busy one.
std::string LoadAverage() {
  std::string text = corvex::testing::ReadText("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void PrintFigures(const std::vector<Figures>& all, const Options& options,
                  const std::string& load_before) {
  std::printf("\nload average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              LoadAverage().c_str());
  std::printf(
      "\nbest of %d alternating runs, page cache warm, %llu MiB tables (encrypted: a quarter, "
      "memo: half)\n\n"
      "| table | record length | records | GiB | baseline | baseline s | check s | ratio | aim | "
      "result | max RSS KiB |\n"
      "|---|---:|---:|---:|---|---:|---:|---:|---:|---|---:|\n",
      options.runs, static_cast<unsigned long long>(options.size_mib));
  for (const Figures& f : all) {
    const BenchTable& t = *f.table;
    const double gib = static_cast<double>(f.bytes) / (kChunk * 1024);
    const double baseline = t.baseline == Baseline::kCat      ? f.cat
                            : t.baseline == Baseline::kCipher ? f.cipher
                            : t.baseline == Baseline::kScan   ? f.scan
                                                              : f.check;
    // The memo table's figure is the memo check's alone, the damaged
    // table's the fix pass's.
    const double measured = t.baseline == Baseline::kScan    ? f.memo
                            : t.baseline == Baseline::kCheck ? f.fix
                                                             : f.check;
    auto row = [&](const char* name, const char* baseline_name, double base, double figure) {
      const double ratio = figure / base;
      const Aim* aim = AimFor(name, f.record_length);
      char aim_text[32] = "-";
      if (aim != nullptr) std::snprintf(aim_text, sizeof aim_text, "<= %.2fx", aim->ratio);
      std::printf("| %s | %u | %u | %.2f | %s | %.3f | %.3f | %.2fx | %s | %s | %ld |\n", name,
                  f.record_length, f.records, gib, baseline_name, base, figure, ratio, aim_text,
                  aim == nullptr        ? "-"
                  : ratio <= aim->ratio ? "MET"
                                        : "MISSED",
                  f.rss_kib);
    };
    row(t.name, BaselineName(t.baseline), baseline, measured);
    if (t.damaged) row(kUndoFileRow, "the same fix without it", f.fix, f.fix_undo);
  }
  for (const Figures& f : all) {
    if (!f.table->encrypted) continue;
    std::printf(
        "\n%s/%u: check %.3f s, one-stream cipher %.3f s, two streams interleaved on one core "
        "%.3f s (%.2fx the one-stream time)",
        f.table->name, f.record_length, f.check, f.cipher, f.cipher_pairs,
        f.cipher_pairs / f.cipher);
    if (f.openssl > 0) {
      std::printf(", openssl enc -rc4 over the file %.3f s (check %.2fx, cipher %.2fx of it)",
                  f.openssl, f.check / f.openssl, f.cipher / f.openssl);
    }
    std::printf("\n");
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
  return !options->probe_check || options->only.size() == 1;
}

// CPU seconds (user + system) this process has used.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
      SilentFrontEnd front_end;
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
                 "[--keep] [--only plain|counters|encrypted|memo]... [--memo-copies N]...\n");
    return 2;
  }
  if (!options.memo_copies.empty()) return MeasureMemoCopies(options) ? 0 : 1;
  if (options.probe_check) {
    const BenchTable& table =
        *std::find_if(std::begin(kTables), std::end(kTables),
                      [&](const BenchTable& t) { return options.only[0] == t.name; });
    const bool memo_aside =
        table.memo && !corvex::RealFileSystem().Exists(MemoPath(options, table));
    if (table.damaged ? FixDamaged(options, table) < 0
                      : !Check(options, table, RecordCount(options, table), memo_aside)) {
      return 1;
    }
    std::printf("%ld\n", OwnPeakRssKiB());
    return 0;
  }
  std::vector<Figures> all;
  const std::string load_before = LoadAverage();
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
      // --record-length or --only runs a table at a length it would skip.
      if (!options.only.empty() ? !named : !runs_here && options.record_length == 0) continue;
      Figures figures;
      if (!Measure(at_length, table, &figures)) return 1;
      all.push_back(figures);
    }
  }
  PrintFigures(all, options, load_before);
  return 0;
}
