// Writes the seed corpora of the fuzz harnesses into DIR:
//   DIR/check          each sound fixture and a few seeded damaged copies of
//                      it (the table, then the separator and the memo file
//                      when there is one); the fix harness uses it too
//   DIR/options        argument lists, NUL-separated
//   DIR/password_file  password file texts
//   corvex_fuzz_corpus DIR [DAMAGED_PER_FIXTURE]

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/damage_writer.h"
#include "testing/table_writer.h"

namespace {

using corvex::testing::TableFiles;
using corvex::testing::WriteBytes;

constexpr char kMemoSeparator[] = "~~KVB~~\n";  // as fuzz_input.h splits

std::vector<uint8_t> Input(const TableFiles& f) {
  std::vector<uint8_t> out = f.table;
  if (!f.memo_name.empty()) {
    out.insert(out.end(), kMemoSeparator, kMemoSeparator + sizeof kMemoSeparator - 1);
    out.insert(out.end(), f.memo.begin(), f.memo.end());
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i == 0 ? "" : std::string(1, '\0')) + args[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvex_fuzz_corpus DIR [DAMAGED_PER_FIXTURE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long damaged = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 16;
  for (const char* sub : {"", "/check", "/options", "/password_file"}) {
    ::mkdir((dir + sub).c_str(), 0777);
  }
  bool ok = true;
  for (corvex::testing::FixtureKind kind : corvex::testing::kFixtureKinds) {
    const std::string name = dir + "/check/" + corvex::testing::FixtureKindName(kind);
    ok &= WriteBytes(name + "-sound", Input(corvex::testing::SoundFiles(kind)));
    for (unsigned long i = 0; i < damaged; ++i) {
      // Seeds apart from those of the damage tests.
      const auto seed =
          static_cast<uint32_t>(0x80000000u + (static_cast<uint32_t>(kind) << 16) + i);
      ok &= WriteBytes(name + "-" + std::to_string(seed),
                       Input(corvex::testing::DamageFiles(kind, seed).files));
    }
  }
  const std::vector<std::vector<std::string>> options = {
      {"check", "/tmp"},
      {"check", "--json", "--archive-bits", "--log-limit", "00000000010", "/tmp"},
      {"check", "--log", "x.log", "--password", "a.kvf=pw", "--password=B.KVF=x", "/tmp"},
      {"check", "--password-file", "pw.txt", "--log-limit=4294967295", "/"},
      {"--help"},
      {"check", "--version"},
  };
  for (size_t i = 0; i < options.size(); ++i) {
    ok &= WriteBytes(dir + "/options/" + std::to_string(i), Bytes(Args(options[i])));
  }
  const std::vector<std::string> password_files = {
      "a.kvf=one\nb.kvf=two\n",
      "a.kvf=one\r\n\r\nSealed.KVF=t=w\r\nc.kvf=",
      "no equals\n",
      "",
  };
  for (size_t i = 0; i < password_files.size(); ++i) {
    ok &= WriteBytes(dir + "/password_file/" + std::to_string(i), Bytes(password_files[i]));
  }
  if (!ok) std::fprintf(stderr, "corvex_fuzz_corpus: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
