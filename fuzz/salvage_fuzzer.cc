// libFuzzer harness for the salvage. The input is a table file, optionally
// followed by kMemoSeparator and its memo file, in an in-memory file system;
// odd sizes salvage with the fixtures' password. A third of the inputs come
// with a template that does not fit: an unrelated table (three text fields,
// no memo field), or the input's own first field header alone, which ends
// where the input's other field headers stood. Whatever the input, the
// salvage writes nothing to the sources, leaves no temporary file, and either
// refuses or writes a table that the check pass can judge: valid, or needing
// only what the fix pass mends; a table it calls a copy is the input byte for
// byte; a template without a memo field never serves a table beside a memo
// file, and no records are read from zeroed field header slots after a
// template's field headers. Any other outcome aborts, so libFuzzer keeps the
// input.

#include <algorithm>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "passes/check_pass.h"
#include "salvage/salvage.h"
#include "salvage/salvage_writer.h"
#include "testing/table_writer.h"

namespace {

constexpr char kTemplatePath[] = "/old/Old.kvf";

// The template of this input, written to kTemplatePath; false: none.
bool PutTemplate(corvex::testing::MemoryFileSystem& fs, const corvex::fuzz::Split& split,
                 size_t size) {
  fs.Remove(kTemplatePath);
  const size_t mode = (size / 2) % 3;
  if (mode == 0) return false;
  std::vector<uint8_t> bytes;
  if (mode == 1) {
    const uint32_t length = 20 + (split.table_size > 0 ? split.table[0] % 200u : 0u);
    corvex::testing::TableBuilder unrelated(length);
    unrelated.AddField(1, 5).AddField(1, 10).AddField(1, 15);
    unrelated.AddRecord()[5] = 'x';
    bytes = unrelated.Build();
  } else {
    constexpr size_t kOneField = corvex::kFieldHeadersOffset + corvex::kFieldHeaderSize;
    if (split.table_size < kOneField) return false;
    bytes.assign(split.table, split.table + kOneField);
    corvex::TableHeader header;
    std::copy_n(bytes.begin(), corvex::kTableHeaderSize, header.data());
    header.SetSignature();
    header.SetFieldCount(1);
    header.SetFirstRecordOffset(static_cast<uint32_t>(kOneField));
    header.SetTableFlags(0);
    std::copy_n(header.data(), corvex::kTableHeaderSize, bytes.begin());
  }
  fs.Put(kTemplatePath, bytes.data(), bytes.size());
  return true;
}

bool Zeros(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::fuzz;
  static corvex::testing::MemoryFileSystem fs;
  static constexpr char kOutTable[] = "/out/Fuzz.kvf";
  static constexpr char kOutMemo[] = "/out/fuzz.Kvb";
  const Split split = SplitInput(data, size);
  if (!Worthwhile(split)) return -1;
  PutInput(fs, split);
  fs.Remove(kOutTable);
  fs.Remove(kOutMemo);

  corvex::SalvageTemplate model;
  std::string error;
  const bool have_model = PutTemplate(fs, split, size) &&
                          corvex::ReadSalvageTemplate(fs, kTemplatePath, &model, &error);
  ScriptFrontEnd front_end;
  corvex::SalvageContext context{fs, front_end,
                                 (size & 1) != 0 ? corvex::testing::kFixturePassword : "",
                                 have_model ? &model : nullptr};
  corvex::SalvageFiles files;
  files.name = "Fuzz.kvf";
  files.table_path = kTablePath;
  files.memo_path = split.memo != nullptr ? kMemoPath : "";
  files.out_table = kOutTable;
  files.out_memo = kOutMemo;
  const corvex::SalvageReport report = corvex::SalvageTable(context, files);

  if (!fs.Same(kTablePath, split.table, split.table_size)) Fail("the salvage changed the table");
  if (split.memo != nullptr && !fs.Same(kMemoPath, split.memo, split.memo_size)) {
    Fail("the salvage changed the memo file");
  }
  for (const char* out : {kOutTable, kOutMemo}) {
    if (fs.Find(corvex::TemporaryNameFor(out, 0)) != nullptr) Fail("a temporary file was left");
  }
  if (report.outcome != corvex::SalvageOutcome::kSalvaged) {
    if (fs.Find(kOutTable) != nullptr || fs.Find(kOutMemo) != nullptr) {
      Fail("a refused table left files: " + report.reason);
    }
    return 0;
  }
  const std::vector<uint8_t>* out = fs.Find(kOutTable);
  if (out == nullptr) Fail("a salvaged table was not written");
  if (report.identity && !fs.Same(kOutTable, split.table, split.table_size)) {
    Fail("a table called a copy differs from its source");
  }
  if (report.memo_written != (fs.Find(kOutMemo) != nullptr)) Fail("the memo file is not as said");
  const bool template_fields =
      std::any_of(report.values.begin(), report.values.end(), [](const corvex::SalvagedValue& v) {
        return v.field == "FieldCount" && v.source == corvex::ValueSource::kTemplate;
      });
  if (template_fields) {
    const uint64_t first = corvex::kFieldHeadersOffset + model.head.size();
    bool memo_field = false;
    for (size_t k = 0; k < model.header.FieldCount(); ++k) {
      memo_field |=
          corvex::IsMemoField(corvex::FieldType(model.head.data() + k * corvex::kFieldHeaderSize));
    }
    if (split.memo != nullptr && !memo_field && !model.header.FieldHeadersEncrypted()) {
      Fail("a template without a memo field served a table beside a memo file");
    }
    if (split.table_size >= first + corvex::kFieldHeaderSize &&
        Zeros(split.table + corvex::kFieldHeadersOffset, first - corvex::kFieldHeadersOffset) &&
        Zeros(split.table + first, corvex::kFieldHeaderSize)) {
      Fail("records were read from zeroed field header slots");
    }
  }

  corvex::RunState state;
  PrepareRun(state, false);
  state.SelectDir = "/out";
  corvex::RunCheckPass(state, fs, front_end);
  CheckEntry(state);
  const corvex::ListEntry& entry = state.FixFiles[0];
  if (entry.verdict != corvex::Verdict::kValid && !entry.selected) {
    Fail("the salvaged table is '" + entry.text() + "'");
  }
  // Valid apart from what the report names, a kept memo root's free list
  // and chains included.
  if (report.left_for_fix.empty() && report.damaged_count == 0 &&
      entry.verdict != corvex::Verdict::kValid) {
    Fail("the salvaged table needs fixing and its report names nothing");
  }
  return 0;
}
