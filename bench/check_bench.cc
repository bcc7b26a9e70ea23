// Times the check pass on large tables against reading the same file once
// from start to end (`cat FILE > /dev/null`), with the page cache warm, and
// the check of an encrypted table against the cipher alone over the same
// records. A timing program, not a test: it prints figures and judges them
// against the targets, and fails only when it cannot measure.
//
//   corvex_bench [DATA_DIR] [--size-mib N] [--record-length N] [--runs N] [--keep]
//                [--only NAME]...
//
// DATA_DIR (default /work/bench-data) gets one directory per table, holding
// just that table, so the check pass over the directory checks that table.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/front_end.h"
#include "app/run_state.h"
#include "crypt/table_cipher.h"
#include "platform/byte_order.h"
#include "platform/file.h"
#include "table/check_pass.h"
#include "table/table_format.h"
#include "testing/table_writer.h"

namespace {

using corvex::testing::TableBuilder;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "Bench-Pass-7";
constexpr size_t kChunk = size_t{1} << 20;

// Record layout shared by every table: the deleted byte, a name, the
// counters where the table has them, then a text that fills the record.
constexpr uint32_t kNameOffset = 1;
constexpr uint32_t kAutoincOffset = 21;
constexpr uint32_t kRowVersionOffset = 25;
constexpr uint32_t kTextOffset = 33;
constexpr uint32_t kMinRecordLength = kTextOffset + 8;
constexpr uint16_t kFieldText = 1;
constexpr uint16_t kFieldInteger = 4;
constexpr uint64_t kRowVersionBase = 1000;

// What the check time is held against.
enum class Baseline { kCat, kCipher };

// One benchmark table. Files that belong beside the table (a memo file) are
// written into the same directory by Generate, so the check pass finds them;
// a figure of their own goes into Figures beside the table scan's.
struct BenchTable {
  const char* name;
  bool autoinc;
  bool rowversion;
  bool encrypted;  // every record enciphered, field headers too
  Baseline baseline;
  double target;  // check time at most target x baseline
};

const BenchTable kTables[] = {
    {"plain", false, false, false, Baseline::kCat, 1.5},
    {"counters", true, true, false, Baseline::kCat, 2.0},
    {"encrypted", true, false, true, Baseline::kCipher, 1.3},
};

struct Options {
  std::string data_dir = "/work/bench-data";
  uint64_t size_mib = 1024;
  uint32_t record_length = 200;
  int runs = 3;
  bool keep = false;
  std::vector<std::string> only;
};

struct Figures {
  const BenchTable* table = nullptr;
  uint32_t records = 0;
  uint64_t bytes = 0;
  double cat = 0;
  double read = 0;
  double cipher = 0;
  double check = 0;
};

// The pass's front end with nobody behind it: it supplies the password,
// answers No, and counts the record scan's progress steps (from the bar's
// sizing to the first position set after it, where the memo check takes
// over) so the run can tell that every record was visited.
class SilentFrontEnd final : public corvex::FrontEnd {
 public:
  uint64_t scan_steps = 0;

  void Notify(const std::string& text, const std::string&, corvex::NoticeIcon) override {
    std::fprintf(stderr, "corvex_bench: notice: %s\n", text.c_str());
  }
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
  bool AskPassword(const std::string&, std::string* password) override {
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
  void StepProgress() override { ++steps_; }

 private:
  uint64_t steps_ = 0;
  bool in_scan_ = false;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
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

std::string TablePath(const Options& options, const BenchTable& table) {
  return options.data_dir + "/" + table.name + "/" + table.name + ".kvf";
}

uint32_t FieldCount(const BenchTable& table) {
  return 2u + (table.autoinc ? 1 : 0) + (table.rowversion ? 1 : 0);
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
  builder.AddField(kFieldText, kTextOffset);
  if (table.encrypted) builder.Encrypt(kPassword, true);
  builder.header().SetNextAutoinc(records + 1);
  builder.header().SetRowVersion(kRowVersionBase + records);
  const uint8_t flags = table.encrypted ? corvex::kRecordEncrypted : 0;
  return builder.StreamTo(path, records, [&](uint32_t n, uint8_t* record) {
    record[0] = flags;
    std::snprintf(reinterpret_cast<char*>(record + kNameOffset), kAutoincOffset - kNameOffset,
                  "customer %u", n);
    if (table.autoinc) corvex::PutU32LE(record + kAutoincOffset, n);
    if (table.rowversion) corvex::PutU64LE(record + kRowVersionOffset, kRowVersionBase + n);
    for (uint32_t k = kTextOffset; k < record_length; ++k) {
      record[k] = static_cast<uint8_t>('a' + (n * 7 + k) % 26);
    }
  });
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A table left by an earlier run with the same size, record length and
// record count (the kind is told by the directory it is in).
bool SameTable(const std::string& path, uint64_t bytes, uint32_t records, uint32_t record_length) {
  if (FileSize(path) != bytes) return false;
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

// The check pass over the table's directory; succeeds only when the table
// comes out VALID after a scan that stepped through every record.
bool Check(const Options& options, const BenchTable& table, uint32_t records) {
  corvex::RunState state;
  state.SelectDir = options.data_dir + "/" + table.name;
  state.FileList = {std::string(table.name) + ".kvf"};
  state.LogInfo.LogFileName = options.data_dir + "/corvex_bench.log";
  SilentFrontEnd front_end;
  corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);
  if (state.FixFiles.size() != 1 || state.FixFiles[0].prefix != corvex::kPrefixValid ||
      front_end.scan_steps != records) {
    std::fprintf(stderr, "corvex_bench: %s: check gave '%s' after %llu of %u records; see %s\n",
                 table.name, state.FixFiles.empty() ? "" : state.FixFiles[0].text().c_str(),
                 static_cast<unsigned long long>(front_end.scan_steps), records,
                 state.LogInfo.LogFileName.c_str());
    return false;
  }
  return true;
}

// The cipher alone over the same records as the encrypted table: CipherRun
// per record with the record number as seed, in place, in memory. The
// records cycle through a 1 MiB block, as they pass through the file's read
// buffer during the check.
bool CipherAlone(uint32_t records, uint32_t record_length) {
  corvex::TableCipher cipher;
  corvex::CipherInit(reinterpret_cast<const uint8_t*>(kPassword),
                     static_cast<uint16_t>(std::strlen(kPassword)), cipher);
  const uint32_t per_block = static_cast<uint32_t>(kChunk / record_length);
  std::vector<uint8_t> block(size_t{per_block} * record_length, 0x5A);
  for (uint32_t n = 1; n <= records; ++n) {
    uint8_t* body = &block[size_t{(n - 1) % per_block} * record_length + 1];
    corvex::CipherRun(n, body, body, cipher, static_cast<int32_t>(record_length - 1));
  }
  return true;
}

bool Measure(const Options& options, const BenchTable& table, Figures* figures) {
  const std::string dir = options.data_dir + "/" + table.name;
  const std::string path = TablePath(options, table);
  const uint32_t records = static_cast<uint32_t>(
      std::min<uint64_t>(options.size_mib * kChunk / options.record_length, UINT32_MAX - 1));
  figures->table = &table;
  figures->records = records;
  figures->bytes = TableBytes(table, records, options.record_length);

  ::mkdir(options.data_dir.c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  if (!options.keep || !SameTable(path, figures->bytes, records, options.record_length)) {
    std::printf("%s: writing %u records (%.2f GiB) to %s\n", table.name, records,
                static_cast<double>(figures->bytes) / (kChunk * 1024), path.c_str());
    std::fflush(stdout);
    Clock::time_point start = Clock::now();
    if (!Generate(table, path, records, options.record_length) ||
        FileSize(path) != figures->bytes) {
      std::fprintf(stderr, "corvex_bench: cannot write %s\n", path.c_str());
      return false;
    }
    std::printf("%s: written in %.1f s\n", table.name, Seconds(start));
  }

  if (!ReadSequentially(path)) {
    std::fprintf(stderr, "corvex_bench: cannot read %s\n", path.c_str());
    return false;
  }
  figures->cat = BestOf(options.runs, [&] { return Cat(path); });
  figures->read = BestOf(options.runs, [&] { return ReadSequentially(path); });
  if (table.baseline == Baseline::kCipher) {
    figures->cipher =
        BestOf(options.runs, [&] { return CipherAlone(records, options.record_length); });
  }
  figures->check = BestOf(options.runs, [&] { return Check(options, table, records); });
  if (figures->cat < 0 || figures->read < 0 || figures->check < 0) return false;
  std::printf("%s: cat %.3f s, read %.3f s, check %.3f s", table.name, figures->cat, figures->read,
              figures->check);
  if (table.baseline == Baseline::kCipher) std::printf(", cipher %.3f s", figures->cipher);
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

void PrintFigures(const std::vector<Figures>& all, const Options& options) {
  std::printf(
      "\nbest of %d runs, page cache warm, %llu MiB tables of %u-byte records\n\n"
      "| table | records | GiB | cat s | read s | cipher s | check s | check GiB/s | "
      "check / baseline | target | result |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n",
      options.runs, static_cast<unsigned long long>(options.size_mib), options.record_length);
  const Figures* plain = nullptr;
  for (const Figures& f : all) {
    if (std::strcmp(f.table->name, "plain") == 0) plain = &f;
    const double gib = static_cast<double>(f.bytes) / (kChunk * 1024);
    const bool by_cipher = f.table->baseline == Baseline::kCipher;
    const double ratio = f.check / (by_cipher ? f.cipher : f.cat);
    char cipher[32] = "-";
    if (by_cipher) std::snprintf(cipher, sizeof cipher, "%.3f", f.cipher);
    std::printf("| %s | %u | %.2f | %.3f | %.3f | %s | %.3f | %.2f | %.2fx %s | %.1fx | %s |\n",
                f.table->name, f.records, gib, f.cat, f.read, cipher, f.check, gib / f.check, ratio,
                by_cipher ? "cipher" : "cat", f.table->target,
                ratio <= f.table->target ? "PASS" : "MISS");
  }
  for (const Figures& f : all) {
    if (f.table->encrypted && plain != nullptr) {
      std::printf("\n%s check %.3f s = %.2fx the plain table's check (%.3f s)\n", f.table->name,
                  f.check, f.check / plain->check, plain->check);
    }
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: corvex_bench [DATA_DIR] [--size-mib N] [--record-length N] [--runs N] "
                 "[--keep] [--only plain|counters|encrypted]...\n");
    return 2;
  }
  std::vector<Figures> all;
  for (const BenchTable& table : kTables) {
    if (!options.only.empty() &&
        std::find(options.only.begin(), options.only.end(), table.name) == options.only.end()) {
      continue;
    }
    Figures figures;
    if (!Measure(options, table, &figures)) return 1;
    all.push_back(figures);
  }
  PrintFigures(all, options);
  return 0;
}
