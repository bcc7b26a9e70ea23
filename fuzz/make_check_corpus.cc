// Writes a seed corpus for check_fuzzer into DIR: each sound fixture and a
// few seeded damaged copies of it, each as one input (the table, then the
// separator and the memo file when there is one).
//   corvex_check_corpus DIR [DAMAGED_PER_FIXTURE]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/damage_writer.h"
#include "testing/table_writer.h"

namespace {

using corvex::testing::TableFiles;

constexpr char kMemoSeparator[] = "~~KVB~~\n";  // as check_fuzzer.cc splits

std::vector<uint8_t> Input(const TableFiles& f) {
  std::vector<uint8_t> out = f.table;
  if (!f.memo_name.empty()) {
    out.insert(out.end(), kMemoSeparator, kMemoSeparator + sizeof kMemoSeparator - 1);
    out.insert(out.end(), f.memo.begin(), f.memo.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvex_check_corpus DIR [DAMAGED_PER_FIXTURE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long damaged = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 16;
  bool ok = true;
  for (corvex::testing::FixtureKind kind : corvex::testing::kFixtureKinds) {
    const std::string name = corvex::testing::FixtureKindName(kind);
    ok &= corvex::testing::WriteBytes(dir + "/" + name + "-sound",
                                      Input(corvex::testing::SoundFiles(kind)));
    for (unsigned long i = 0; i < damaged; ++i) {
      // Seeds apart from those of the damage tests.
      const auto seed =
          static_cast<uint32_t>(0x80000000u + (static_cast<uint32_t>(kind) << 16) + i);
      ok &= corvex::testing::WriteBytes(dir + "/" + name + "-" + std::to_string(seed),
                                        Input(corvex::testing::DamageFiles(kind, seed).files));
    }
  }
  if (!ok) std::fprintf(stderr, "corvex_check_corpus: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
