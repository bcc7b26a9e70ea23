// Sound tables and memo files of each kind the passes meet, and a seeded
// generator that damages them the way crashes, bad sectors and careless tools
// do. Used by the damage tests and to seed the fuzzer's corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvex::testing {

enum class FixtureKind {
  kPlain,          // no counters, no memo file
  kCounters,       // autoincrement and rowversion fields
  kEncrypted,      // enciphered field headers and records, a clear prefix
  kMemoV0,         // a version 0 memo file with a free run
  kMemoV1,         // a version 1 memo file with free runs and extended chains
  kEncryptedMemo,  // enciphered records pointing into a memo file
};

inline constexpr FixtureKind kFixtureKinds[] = {
    FixtureKind::kPlain,  FixtureKind::kCounters, FixtureKind::kEncrypted,
    FixtureKind::kMemoV0, FixtureKind::kMemoV1,   FixtureKind::kEncryptedMemo};

const char* FixtureKindName(FixtureKind kind);

// The password of the encrypted fixtures.
inline constexpr char kFixturePassword[] = "Kestrel-42";

// One table as files: the names as found on disk (mixed case), the bytes, and
// the password of an encrypted table.
struct TableFiles {
  std::string table_name;
  std::vector<uint8_t> table;
  std::string memo_name;  // empty: the table has no memo file
  std::vector<uint8_t> memo;
  std::string password;  // empty: not encrypted
};

// The sound files of `kind`: every check passes on them.
TableFiles SoundFiles(FixtureKind kind);

struct DamagedFiles {
  TableFiles files;
  std::string steps;  // the damage done, for failure messages
};

// The files of `kind` with one to three damage steps drawn from `seed`: wild
// header and field-header values, record flags, memo pointers, memo roots,
// free runs and chains (applied before enciphering, so that the passes see
// them), then raw byte flips, raw header values, truncation or extension.
// The same seed always gives the same files.
DamagedFiles DamageFiles(FixtureKind kind, uint32_t seed);

// Writes the table and its memo file into `dir`; false on failure.
bool WriteTableFiles(const std::string& dir, const TableFiles& files);

}  // namespace corvex::testing
