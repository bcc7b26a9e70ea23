/*
 * Tests that hold the --json list to its published shape. The schema's code and verdict enums must
 * equal the program's tables, in order, and every code must appear as a row in docs/json.md.
 * ListJson must give a report's place only through the parts that are known, write both names as
 * hex bytes, and count, per code, the reports that were not kept.
 */
#include "cli/json_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace corvex::cli {
namespace {

// The schema is read afresh from the source tree on each call; parse throws on a missing or broken
// file, which fails the calling test.
nlohmann::json Schema() {
  std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/docs/corvex-list.schema.json");
  return nlohmann::json::parse(in);
}

// The documented codes are the program's, in its order: a code added,
// renamed or dropped on one side only fails here.
TEST(JsonListTest, TheSchemaListsEveryCodeOfTheProblemTable) {
  const nlohmann::json codes = Schema()["definitions"]["report"]["properties"]["code"]["enum"];
  std::vector<std::string> table;
  for (const ProblemInfo& info : ProblemTable()) table.push_back(info.code);
  EXPECT_EQ(codes.get<std::vector<std::string>>(), table);

  std::ifstream in(std::string(CORVEX_SOURCE_DIR) + "/docs/json.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& code : table) {
    // A code counts as documented only as a whole table cell: pipe, backquoted code, pipe.
    EXPECT_NE(doc.find("| `" + code + "` |"), std::string::npos) << code << " is not documented";
  }
}

// The words a program reads are the schema's, and each is the prefix the
// list shows without its padding: a verdict renamed on one side fails here.
TEST(JsonListTest, VerdictWordsAreTheSchemasAndThePrefixesWords) {
  const nlohmann::json schema =
      Schema()["properties"]["tables"]["items"]["properties"]["verdict"]["enum"];
  // The schema's verdict enum opens with null before the words; a bare entry's word is the empty
  // string instead, as checked at the end.
  nlohmann::json words = nlohmann::json::array({nullptr});
  for (const Verdict verdict : kShownVerdicts) {
    const std::string word = VerdictWord(verdict);
    // rfind at position 0 is a prefix test: the word plus one space must open the padded prefix.
    EXPECT_EQ(std::string(VerdictPrefix(verdict)).rfind(word + " ", 0), 0u) << word;
    words.push_back(word);
  }
  EXPECT_EQ(schema, words);
  EXPECT_STREQ(VerdictWord(Verdict::kNone), "");
}

TEST(JsonListTest, ReportsGiveTheirPlaceOnlyWhereKnownAndCountWhatWasNotKept) {
  RunState state;
  // The 0xff byte is not UTF-8, so only the hex fields can carry these names, one pair of digits
  // per byte.
  state.FileList = {"t\xff.kvf"};
  ListEntry entry;
  entry.name = "T\xff.KVF";
  entry.findings.Take(Problem::kMemoOverlap);
  // Memo block 0 is still written while the empty field is left out.
  entry.findings.kept.push_back({Problem::kMemoOverlap, "overlap\r\n", Where{7, "", 0}});
  entry.findings.Take(Problem::kAutoincLow);
  // Record -1 gives no record key, so only the field shows.
  entry.findings.kept.push_back({Problem::kAutoincLow, "low\r\n", Where{-1, "NextAutoinc"}});
  // No action is kept in detail, so the three past kReportsKept appear only in actions_omitted
  // below.
  for (uint64_t i = 0; i < kReportsKept + 3; ++i) entry.actions.Take(Problem::kRecordReset);
  state.FixFiles.push_back(entry);

  const nlohmann::json list = ListJson(state, true);
  ASSERT_EQ(list.size(), 1u);
  const nlohmann::json& t = list[0];
  EXPECT_EQ(t["file_hex"], "54ff2e4b5646");
  EXPECT_EQ(t["path_hex"], "74ff2e6b7666");
  EXPECT_EQ(t["findings"][0], (nlohmann::json{{"code", "memo-overlap"},
                                              {"kind", "finding"},
                                              {"log", "overlap\r\n"},
                                              {"record", 7},
                                              {"memo_block", 0}}));
  EXPECT_EQ(t["findings"][1], (nlohmann::json{{"code", "autoinc-low"},
                                              {"kind", "finding"},
                                              {"log", "low\r\n"},
                                              {"field", "NextAutoinc"}}));
  // Both findings were kept, so the key is absent rather than empty.
  EXPECT_FALSE(t.contains("findings_omitted"));
  EXPECT_EQ(t["actions_omitted"], (nlohmann::json{{"record-reset", 3}}));
  EXPECT_FALSE(ListJson(state, false)[0].contains("actions"));
}

}  // namespace
}  // namespace corvex::cli
