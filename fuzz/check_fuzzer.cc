// libFuzzer harness for the check pass and the memo check. The input is a
// table file, optionally followed by kMemoSeparator and the table's memo
// file. Both are written to a scratch directory, the check pass runs over it
// (answering the password dialog with the fixtures' password) and must leave
// both files as they were and every entry in a consistent state; then the memo
// check runs on them in fix mode and in check mode, and the check must change
// nothing. Any other outcome aborts, so libFuzzer keeps the input.
//
// Passed over, to keep the search fast (the damage tests cover both):
// - a RecordLength of 64 MiB or more: the product obtains such buffers
//   lazily, but under AddressSanitizer each costs up to a second to poison
//   and release;
// - a memo root claiming 2^16 blocks or more: the memo check walks and
//   reports every block a value claims below that number, so a few records
//   sharing a long value cost time and memory in proportion to the claim,
//   not to the input. The log size limit is set for the same reason.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "memo/memo_check.h"
#include "passes/check_pass.h"
#include "platform/byte_order.h"
#include "testing/damage_writer.h"
#include "testing/damaged_run.h"
#include "testing/table_writer.h"

namespace {

using corvex::testing::FileFingerprint;
using corvex::testing::kFixturePassword;
using corvex::testing::MemoCheckOnFile;
using corvex::testing::ReadBytes;
using corvex::testing::WriteBytes;

constexpr char kMemoSeparator[] = "~~KVB~~\n";
constexpr uint32_t kMaxRecordLength = 64u << 20;
constexpr uint32_t kMaxMemoBlocks = 1u << 16;
constexpr uint32_t kLogLimit = 1000000;

class PasswordFrontEnd final : public corvex::FrontEnd {
 public:
  void Notify(const corvex::Message&) override {}
  bool AskYesNo(const corvex::Message&) override { return false; }
  bool AskSaveTarget(const std::string&, const std::string&, std::string*) override {
    return false;
  }
  bool AskPassword(const std::string&, const std::string&, std::string* password) override {
    *password = kFixturePassword;
    return true;
  }
  void SetProgressMax(uint64_t) override {}
  void SetProgress(uint64_t) override {}
  void StepProgress() override {}
};

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvex_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    tables = root + "/tables";
    std::filesystem::create_directory(tables);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root;
  std::string tables;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "check_fuzzer: %s\n", what.c_str());
  std::abort();
}

bool IsPrefix(const std::string& p) {
  return p.empty() || p == corvex::kPrefixValid || p == corvex::kPrefixInvalid ||
         p == corvex::kPrefixEncrypted;
}

bool IsResult(uint16_t r) { return r == 0 || r == 1 || r == 3; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(kMemoSeparator);
  const std::vector<uint8_t> table(data, data + std::min(split, size));
  const size_t memo_at = split == std::string::npos ? size : split + sizeof kMemoSeparator - 1;
  if ((table.size() >= 40 && corvex::GetU32LE(&table[36]) >= kMaxRecordLength) ||
      (size - memo_at >= 4 && corvex::GetU32BE(data + memo_at) >= kMaxMemoBlocks)) {
    return -1;
  }
  const std::string table_path = scratch.tables + "/Fuzz.kvf";
  const std::string memo_path = scratch.tables + "/fuzz.Kvb";
  if (!WriteBytes(table_path, table)) Fail("cannot write the table");
  std::vector<uint8_t> memo;
  std::error_code ignored;
  std::filesystem::remove(memo_path, ignored);
  if (split != std::string::npos) {
    memo.assign(data + memo_at, data + size);
    if (!WriteBytes(memo_path, memo)) Fail("cannot write the memo file");
  }

  corvex::RunState state;
  state.SelectDir = scratch.tables;
  state.FileList = {"Fuzz.kvf"};
  state.LogInfo.LogFileName = scratch.root + "/corvex.log";
  state.ClearOptionBits = (size & 1) != 0;
  state.LogLimit = corvex::LogLimitOption{true, std::to_string(kLogLimit)};
  PasswordFrontEnd front_end;
  corvex::RunCheckPass(state, corvex::RealFileSystem(), front_end);

  if (ReadBytes(table_path) != table) Fail("the check pass changed the table");
  if (split != std::string::npos && ReadBytes(memo_path) != memo) {
    Fail("the check pass changed the memo file");
  }
  if (state.FixFiles.size() != 1) Fail("not one entry");
  const corvex::ListEntry& entry = state.FixFiles[0];
  if (entry.name != "FUZZ.KVF" || !IsPrefix(entry.prefix) ||
      (entry.selected && !entry.prefix.empty()) || state.FixFilesEnabled != entry.selected) {
    Fail("inconsistent entry '" + entry.text() + "'");
  }

  const std::string upper_path = scratch.tables + "/FUZZ.KVF";
  const std::string log_path = scratch.root + "/memo.log";
  const uint16_t fixed = MemoCheckOnFile(upper_path, true, kFixturePassword, log_path, kLogLimit);
  if (!IsResult(fixed)) Fail("memo fix result " + std::to_string(fixed));
  const std::string table_print = FileFingerprint(table_path);
  const std::string memo_print = FileFingerprint(memo_path);
  const uint16_t checked =
      MemoCheckOnFile(upper_path, false, kFixturePassword, log_path, kLogLimit);
  if (!IsResult(checked)) Fail("memo check result " + std::to_string(checked));
  if (FileFingerprint(table_path) != table_print) Fail("the memo check changed the table");
  if (FileFingerprint(memo_path) != memo_print) Fail("the memo check changed the memo file");
  return 0;
}
