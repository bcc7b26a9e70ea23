// Seeded damage of sound tables and memo files. Whatever the damage, the check
// pass returns, leaves every table and memo byte as it was, gives each entry
// a consistent state and writes one block per table; a sound table checked
// after the damaged one still passes. The memo check in fix mode, and a check
// after it, end with one of their results and the check changes nothing.
//
// The fix pass then repairs the damaged table when the check selected it
// (answering No to backups and Yes to cutting extra bytes): it returns,
// touches no file of a table that was not selected, a table it calls fixed
// checks valid afterwards unless its log says why not, and a second fix of
// that table changes no byte.
//
// A failure names its seed; CORVEX_DAMAGE_SEED=<seed> runs that case alone,
// CORVEX_DAMAGE_CASES=<n> runs n cases per fixture instead of the default.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "run/run_state.h"
#include "table/table_files.h"
#include "testing/damage_writer.h"
#include "testing/damaged_run.h"
#include "testing/recording_front_end.h"
#include "testing/report_checks.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::DamagedFiles;
using testing::FileFingerprint;
using testing::FixtureKind;
using testing::MemoCheckOnFile;
using testing::TableFiles;

constexpr uint32_t kDefaultCases = 50;
constexpr char kControlName[] = "Zz_Control.kvf";  // listed after every fixture

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback
                                          : static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// Seeds of one fixture: its kind in the high half, the case in the low half.
uint32_t SeedFor(FixtureKind kind, uint32_t index) {
  return (static_cast<uint32_t>(kind) + 1) << 16 | index;
}

std::map<std::string, std::vector<uint8_t>> ReadDir(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files[e.path().filename().string()] = testing::ReadBytes(e.path().string());
  }
  return files;
}

// The check pass gives every verdict but that of a fix.
bool IsCheckVerdict(Verdict v) { return v != Verdict::kFixed; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every line after the two header lines: empty, a table's Begin line, or
// indented.
std::string FirstStrayLine(const std::string& log) {
  size_t at = log.find("\r\n", log.find("\r\n") + 2);
  if (at == std::string::npos) return "(no second header line)";
  for (at += 2; at < log.size();) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) return "(unterminated) " + log.substr(at);
    const std::string line = log.substr(at, end - at);
    if (!line.empty() && line.rfind("*** Begin KVF Check on: ", 0) != 0 &&
        line.rfind("    ", 0) != 0) {
      return line;
    }
    at = end + 2;
  }
  return "";
}

// True when a repair of one memo pointer can change other bytes the memo check
// reads: two memo-type fields share bytes, one covers the deleted byte, or
// the records start inside the table's header or field headers. A repaired
// file may then need a second repair.
bool RepairMayCascade(const std::string& table_path, const std::string& password) {
  TableCryptInfo crypt;
  TableCipher cipher{};
  LogState log_state;
  Log log{&log_state, nullptr};
  ZeroBuffer record;
  ZeroBuffer fields;
  OpenTable table(table_path, table_path, {crypt, cipher, log, record, fields});
  if (!table.Open(RealFileSystem(), OpenMode::kRead)) return false;
  const TableHeader& header = table.header;
  table.ReadHeader();
  if (header.FirstRecordOffset() < kTableHeaderSize + header.FieldCount() * kFieldHeaderSize) {
    return true;
  }
  if (header.IsEncrypted()) {
    crypt.FieldHeadersEncrypted = header.FieldHeadersEncrypted() ? 1 : 0;
    CipherInit(reinterpret_cast<const uint8_t*>(password.data()),
               static_cast<uint16_t>(password.size()), cipher);
  }
  if (!fields.Allocate(uint64_t{header.FieldCount()} * kFieldHeaderSize + 1)) return false;
  LoadFieldHeaders(table);
  std::vector<uint32_t> offsets;
  for (uint32_t k = 0; k < header.FieldCount(); ++k) {
    const uint8_t* field = fields.data() + size_t{k} * kFieldHeaderSize;
    const uint32_t offset = FieldOffset(field);
    if (!IsMemoField(FieldType(field)) || uint64_t{offset} + 8 > header.RecordLength()) continue;
    if (offset == 0) return true;
    for (uint32_t other : offsets) {
      if ((offset < other ? other - offset : offset - other) < 8) return true;
    }
    offsets.push_back(offset);
  }
  return false;
}

// Ends the process, naming the seed, when a case runs longer than any sound
// check could: a hang would otherwise only show as a stalled test.
class Watchdog {
 public:
  Watchdog(uint32_t seed, std::chrono::seconds limit)
      : thread_([this, seed, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "damage case seed %u still running after %llds\n", seed,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Writes the damaged files and a sound control table after them into
// `dir`/tables, and sets up the run state a front end would hand the passes.
bool PrepareRun(const testing::TempDir& dir, const TableFiles& f, uint32_t seed, RunState* state) {
  const std::string tables = dir / "tables";
  TableFiles control = testing::SoundFiles(FixtureKind::kPlain);
  control.table_name = kControlName;
  if (!std::filesystem::create_directory(tables) || !testing::WriteTableFiles(tables, f) ||
      !testing::WriteTableFiles(tables, control)) {
    return false;
  }
  state->SelectDir = tables;
  state->FileList = ListTableFiles(tables);
  state->LogInfo.LogFileName = dir / "corvex.log";
  state->ClearOptionBits = (seed & 1) != 0;
  return true;
}

// The reports agree with the log and the verdict: each report's text stands
// in the log in the order reported; an entry the check selected or left
// unjudged says why, and a valid one reports no fault or failure (but for
// records it passed over).
void ExpectReportsFit(const ListEntry& entry, const Reports& reports, const std::string& log) {
  ASSERT_TRUE(testing::ReportsStandInLog(reports, log));
  bool faults = false;
  std::string codes;
  for (const Finding& f : reports.kept) {
    codes += std::string(" ") + Describe(f.problem).code;
    const ProblemKind kind = Describe(f.problem).kind;
    // The memo check passes over a record marked encrypted in a plain
    // table, and the table may still pass.
    faults |= (kind == ProblemKind::kFinding || kind == ProblemKind::kError) &&
              f.problem != Problem::kRecordEncrypted;
  }
  if (&reports == &entry.findings) {
    if (entry.verdict == Verdict::kValid) {
      EXPECT_FALSE(faults) << entry.text() << ":" << codes << "\n" << log;
    }
    if (entry.selected || entry.verdict == Verdict::kNotATable ||
        entry.verdict == Verdict::kEncrypted) {
      EXPECT_TRUE(faults) << entry.text() << "\n" << log;
    }
  }
}

class DamagedFilesTest : public ::testing::TestWithParam<FixtureKind> {
 protected:
  void CheckCase(uint32_t seed);
  void FixCase(uint32_t seed);
};

// Fingerprints of every file of `dir`.
std::map<std::string, std::string> Prints(const std::string& dir) {
  std::map<std::string, std::string> prints;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    prints[e.path().filename().string()] = FileFingerprint(e.path().string());
  }
  return prints;
}

// Why a table the fix pass called fixed may still not check valid: memo
// repairs that change bytes another check reads, a value that could not be
// copied, or a record marked encrypted in a plain table, which ends the
// record walk of both passes.
bool FixLogExplainsLeftovers(const std::string& log, bool may_cascade) {
  return may_cascade || log.find("memo pointer to 0 (NULL)") != std::string::npos ||
         log.find("Copied record") != std::string::npos ||
         log.find("is encrypted, but the table is not encrypted") != std::string::npos;
}

void DamagedFilesTest::FixCase(uint32_t seed) {
  const Watchdog watchdog(seed, std::chrono::seconds(60));
  const DamagedFiles damaged = testing::DamageFiles(GetParam(), seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (" + testing::FixtureKindName(GetParam()) +
               " case " + std::to_string(seed & 0xFFFF) + "): " + damaged.steps);
  const TableFiles& f = damaged.files;
  testing::TempDir dir;
  RunState state;
  ASSERT_TRUE(PrepareRun(dir, f, seed, &state));
  const std::string& tables = state.SelectDir;
  testing::RecordingFrontEnd front_end;
  front_end.answers[Prompt::kExtraBytes] = true;
  const std::string entry_name = AsciiUpper(f.table_name);
  if (!f.password.empty()) front_end.passwords[entry_name] = f.password;
  RunCheckPass(state, RealFileSystem(), front_end);
  ASSERT_EQ(state.FixFiles.size(), 2u);
  const bool selected = state.FixFiles[0].selected;
  const auto before = Prints(tables);
  const std::string table_path = tables + "/" + entry_name;
  const bool may_cascade = RepairMayCascade(table_path, f.password);

  RunFixPass(state, RealFileSystem(), front_end);
  const auto after = Prints(tables);
  EXPECT_EQ(after.at(kControlName), before.at(kControlName)) << "the fix touched the control";
  if (!selected) {
    EXPECT_TRUE(after == before) << "the fix touched a table that was not selected";
    return;
  }
  const std::string fix_log = testing::ReadText(state.LogInfo.LogFileName);
  EXPECT_EQ(Count(fix_log, "*** Begin fixes for "), 1u) << fix_log;
  ExpectReportsFit(state.FixFiles[0], state.FixFiles[0].actions, fix_log);
  if (state.FixFiles[0].verdict != Verdict::kFixed) return;
  EXPECT_FALSE(state.FixFiles[0].selected);

  // Checked again, then fixed again whatever the check says.
  RunCheckPass(state, RealFileSystem(), front_end);
  const std::string check_log = testing::ReadText(state.LogInfo.LogFileName);
  if (state.FixFiles[0].verdict != Verdict::kValid) {
    EXPECT_TRUE(FixLogExplainsLeftovers(fix_log, may_cascade))
        << "fixed but not valid:\n"
        << fix_log << "\ncheck after the fix:\n"
        << check_log;
  }
  const auto fixed_once = Prints(tables);
  state.FixFiles[0].verdict = Verdict::kNone;
  state.FixFiles[0].selected = true;
  state.FixFiles[1].selected = false;
  RunFixPass(state, RealFileSystem(), front_end);
  if (!FixLogExplainsLeftovers(fix_log, may_cascade)) {
    EXPECT_TRUE(Prints(tables) == fixed_once) << "a second fix changed bytes:\n"
                                              << testing::ReadText(state.LogInfo.LogFileName);
  }
}

void DamagedFilesTest::CheckCase(uint32_t seed) {
  const Watchdog watchdog(seed, std::chrono::seconds(60));
  const DamagedFiles damaged = testing::DamageFiles(GetParam(), seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (" + testing::FixtureKindName(GetParam()) +
               " case " + std::to_string(seed & 0xFFFF) + "): " + damaged.steps);
  const TableFiles& f = damaged.files;
  testing::TempDir dir;
  RunState state;
  ASSERT_TRUE(PrepareRun(dir, f, seed, &state));
  const std::string& tables = state.SelectDir;
  const auto before = ReadDir(tables);
  testing::RecordingFrontEnd front_end;
  const std::string entry_name = AsciiUpper(f.table_name);
  if (!f.password.empty()) front_end.passwords[entry_name] = f.password;
  RunCheckPass(state, RealFileSystem(), front_end);

  EXPECT_TRUE(ReadDir(tables) == before) << "the check pass changed a table or memo file";
  ASSERT_EQ(state.FixFiles.size(), 2u);
  EXPECT_EQ(state.FixFiles[0].name, entry_name);
  bool any_selected = false;
  for (const ListEntry& e : state.FixFiles) {
    EXPECT_TRUE(IsCheckVerdict(e.verdict)) << e.text();
    EXPECT_FALSE(e.selected && e.verdict != Verdict::kNone) << e.text();
    any_selected |= e.selected;
  }
  EXPECT_EQ(state.FixFilesEnabled, any_selected);
  EXPECT_EQ(state.FixFiles[1].text(), "VALID     " + AsciiUpper(kControlName));
  EXPECT_FALSE(state.FixFiles[1].selected);
  ASSERT_EQ(state.TableCryptList.size(), 2u);
  TableHeader header;
  std::copy_n(f.table.begin(), std::min<size_t>(f.table.size(), kTableHeaderSize), header.data());
  const bool encrypted =
      f.table.size() >= kTableHeaderSize && header.HasSignature() && header.IsEncrypted();
  EXPECT_EQ(state.TableCryptList[0].Encrypted, encrypted ? 1 : 0);
  EXPECT_EQ(state.TableCryptList[1].Encrypted, 0);
  EXPECT_TRUE(state.ViewLogfileVisible);

  const std::string log = testing::ReadText(state.LogInfo.LogFileName);
  EXPECT_EQ(log.rfind("Ovindrale Table Repair Utility ver 1.6\r\nStarted on ", 0), 0u) << log;
  EXPECT_EQ(Count(log, "*** Begin KVF Check on: "), 2u) << log;
  EXPECT_EQ(FirstStrayLine(log), "") << log;
  ExpectReportsFit(state.FixFiles[0], state.FixFiles[0].findings, log);

  // The memo check alone, as the fix pass calls it, then as the check pass
  // does: a check after a repair must change nothing and find nothing new.
  // Buffers of gigabytes were obtained in full by the check pass above; here
  // they are refused, since under the sanitizers each costs about a second.
  const MemoCheckOptions limits{uint64_t{256} << 20};
  const std::string table_path = tables + "/" + entry_name;
  const StepOutcome fixed =
      MemoCheckOnFile(table_path, true, f.password, dir / "fix.log", 0, limits);
  EXPECT_TRUE(fixed == StepOutcome::kOk || fixed == StepOutcome::kProblems ||
              fixed == StepOutcome::kFailed)
      << fixed << "\n"
      << testing::ReadText(dir / "fix.log");
  const std::string memo_path = MemoPathFor(table_path);
  const std::string table_print = FileFingerprint(ResolvePath(table_path));
  const std::string memo_print = FileFingerprint(ResolvePath(memo_path));
  const StepOutcome checked =
      MemoCheckOnFile(table_path, false, f.password, dir / "check.log", 0, limits);
  EXPECT_TRUE(checked == StepOutcome::kOk || checked == StepOutcome::kProblems ||
              checked == StepOutcome::kFailed)
      << checked;
  EXPECT_EQ(FileFingerprint(ResolvePath(table_path)), table_print)
      << "check mode changed the table";
  EXPECT_EQ(FileFingerprint(ResolvePath(memo_path)), memo_print) << "check mode changed the memo";
  if (fixed != StepOutcome::kFailed && !RepairMayCascade(table_path, f.password)) {
    EXPECT_EQ(checked, StepOutcome::kOk) << "fix log:\n"
                                         << testing::ReadText(dir / "fix.log") << "check log:\n"
                                         << testing::ReadText(dir / "check.log");
  }
}

// The fixtures the damage starts from are sound.
TEST_P(DamagedFilesTest, SoundFilesPass) {
  const TableFiles f = testing::SoundFiles(GetParam());
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteTableFiles(dir.path(), f));
  RunState state;
  state.SelectDir = dir.path();
  state.FileList = {f.table_name};
  state.LogInfo.LogFileName = dir / "corvex.log";
  state.ClearOptionBits = true;
  testing::RecordingFrontEnd front_end;
  front_end.passwords[AsciiUpper(f.table_name)] = f.password;
  RunCheckPass(state, RealFileSystem(), front_end);
  ASSERT_EQ(state.FixFiles.size(), 1u);
  EXPECT_EQ(state.FixFiles[0].text(), "VALID     " + AsciiUpper(f.table_name))
      << testing::ReadText(dir / "corvex.log");
  const std::string log = testing::ReadText(dir / "corvex.log");
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  if (!f.memo_name.empty()) {
    EXPECT_NE(log.find(" passed KVB check.\r\n"), std::string::npos) << log;
  }
}

TEST_P(DamagedFilesTest, CheckPassOnlyReadsAndEveryCheckEnds) {
  const uint32_t only = EnvNumber("CORVEX_DAMAGE_SEED", 0);
  if (only != 0) {
    if ((only >> 16) != static_cast<uint32_t>(GetParam()) + 1) GTEST_SKIP();
    CheckCase(only);
    return;
  }
  const uint32_t cases = EnvNumber("CORVEX_DAMAGE_CASES", kDefaultCases);
  for (uint32_t i = 0; i < cases && !HasFailure(); ++i) CheckCase(SeedFor(GetParam(), i));
}

TEST_P(DamagedFilesTest, FixPassRepairsOnlyWhatWasSelected) {
  const uint32_t only = EnvNumber("CORVEX_DAMAGE_SEED", 0);
  if (only != 0) {
    if ((only >> 16) != static_cast<uint32_t>(GetParam()) + 1) GTEST_SKIP();
    FixCase(only);
    return;
  }
  const uint32_t cases = EnvNumber("CORVEX_DAMAGE_CASES", kDefaultCases);
  for (uint32_t i = 0; i < cases && !HasFailure(); ++i) FixCase(SeedFor(GetParam(), i));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedFilesTest, ::testing::ValuesIn(testing::kFixtureKinds),
                         [](const ::testing::TestParamInfo<FixtureKind>& info) {
                           return std::string(testing::FixtureKindName(info.param));
                         });

}  // namespace
}  // namespace corvex
