// What the check and fix harnesses share: how an input splits into a table
// and its memo file, the in-memory directory they are put in, and a front
// end that answers as a script would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/byte_order.h"
#include "run/run_state.h"
#include "run/silent_front_end.h"
#include "testing/damage_writer.h"
#include "testing/memory_file_system.h"

namespace corvex::fuzz {

inline constexpr char kMemoSeparator[] = "~~KVB~~\n";
// Records of 64 MiB or more are passed over: under AddressSanitizer each
// such buffer costs up to a second to poison and release.
inline constexpr uint32_t kMaxRecordLength = 64u << 20;
inline constexpr uint32_t kLogLimit = 1000000;
inline constexpr char kDir[] = "/tables";
inline constexpr char kTablePath[] = "/tables/Fuzz.kvf";
inline constexpr char kMemoPath[] = "/tables/fuzz.Kvb";

struct Split {
  const uint8_t* table;
  size_t table_size;
  const uint8_t* memo;  // nullptr: no memo file
  size_t memo_size;
};

inline Split SplitInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t at = input.find(kMemoSeparator);
  if (at == std::string_view::npos) return {data, size, nullptr, 0};
  const size_t memo_at = at + sizeof kMemoSeparator - 1;
  return {data, at, data + memo_at, size - memo_at};
}

inline bool Worthwhile(const Split& s) {
  return !(s.table_size >= 40 && GetU32LE(s.table + 36) >= kMaxRecordLength);
}

// Lays the input out in `fs`: the table, and the memo file or none.
inline void PutInput(testing::MemoryFileSystem& fs, const Split& s) {
  fs.Put(kTablePath, s.table, s.table_size);
  if (s.memo != nullptr) {
    fs.Put(kMemoPath, s.memo, s.memo_size);
  } else {
    fs.Remove(kMemoPath);
  }
}

// Lays the input out in `fs`; false when it is not worth a run.
inline bool LoadInput(testing::MemoryFileSystem& fs, const uint8_t* data, size_t size) {
  const Split split = SplitInput(data, size);
  if (!Worthwhile(split)) return false;
  PutInput(fs, split);
  return true;
}

inline void PrepareRun(RunState& state, bool archive_bits) {
  state.SelectDir = kDir;
  state.FileList = {"Fuzz.kvf"};
  state.LogInfo.LogFileName = "/corvex.log";
  state.ClearOptionBits = archive_bits;
  state.LogLimit = LogLimitOption{true, std::to_string(kLogLimit)};
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::abort();
}

// The check pass gives every verdict but that of a fix.
inline bool IsCheckVerdict(Verdict v) { return v != Verdict::kFixed; }

// Checks the one entry of a check pass: a known prefix, never selected with
// a verdict, the fix button enabled exactly when it is selected.
inline void CheckEntry(const RunState& state) {
  if (state.FixFiles.size() != 1) Fail("not one entry");
  const ListEntry& entry = state.FixFiles[0];
  if (entry.name != "FUZZ.KVF" || !IsCheckVerdict(entry.verdict) ||
      (entry.selected && entry.verdict != Verdict::kNone) ||
      state.FixFilesEnabled != entry.selected) {
    Fail("inconsistent entry '" + entry.text() + "'");
  }
}

// Answers the password dialog with the fixtures' password, declines every
// backup, agrees to cut extra bytes and to go on without a log.
class ScriptFrontEnd final : public SilentFrontEnd {
 public:
  bool AskYesNo(const Message& message) override {
    return message.kind == Prompt::kExtraBytes || message.kind == Prompt::kLogFailure;
  }
  bool AskPassword(const std::string&, const std::string&, std::string* password) override {
    *password = testing::kFixturePassword;
    return true;
  }
};

}  // namespace corvex::fuzz
