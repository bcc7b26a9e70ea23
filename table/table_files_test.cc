#include "table/table_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace corvex {
namespace {

// Every order a directory could list them in gives the same list. "[" sits
// between the two letter cases, so only folding A to Z puts it first; names
// equal when folded keep byte order; a folded prefix comes first.
TEST(TableFiles, NameOrderDoesNotDependOnTheDirectory) {
  const std::vector<std::string> sorted = {"[.kvf",  "A.KVF", "a.kvf", "A.kvf.kvf",
                                           "Ab.kvf", "Z.KVF", "z.kvf"};
  std::vector<std::string> listed = sorted;
  std::sort(listed.begin(), listed.end());
  do {
    std::vector<std::string> names = listed;
    SortTableNames(names);
    ASSERT_EQ(names, sorted) << ::testing::PrintToString(listed);
  } while (std::next_permutation(listed.begin(), listed.end()));
}

TEST(TableFiles, OnlyNamesSharingAnUpperCaseFormKeepTheirSpelling) {
  EXPECT_EQ(EntryNames({"A.KVF", "a.kvf", "b.kvf", "Orders.kvf", "ORDERS.kvf", "orders.KVF"}),
            (std::vector<std::string>{"A.KVF", "a.kvf", "B.KVF", "Orders.kvf", "ORDERS.kvf",
                                      "orders.KVF"}));
}

// A directory that cannot be read says why, so the user is told the cause
// rather than an empty list.
TEST(TableFiles, AnUnreadableDirectoryGivesItsCause) {
  testing::TempDir dir;
  const TableFileList list = ReadTableFiles(dir / "missing");
  EXPECT_FALSE(list.readable);
  EXPECT_NE(list.error, 0);
  EXPECT_TRUE(list.names.empty());
}

struct MemoPathCase {
  const char* table;
  const char* memo;
};

class MemoPathTest : public ::testing::TestWithParam<MemoPathCase> {};

TEST_P(MemoPathTest, ExtensionOfTheLastComponentBecomesKvb) {
  EXPECT_EQ(MemoPathFor(GetParam().table), GetParam().memo);
}

INSTANTIATE_TEST_SUITE_P(Paths, MemoPathTest,
                         ::testing::Values(MemoPathCase{"/dir/ORDERS.KVF", "/dir/ORDERS.KVB"},
                                           MemoPathCase{"/dir/Orders.kvf", "/dir/Orders.KVB"},
                                           MemoPathCase{"/dir/ORDERS", "/dir/ORDERS.KVB"},
                                           MemoPathCase{"/d.x/ORDERS", "/d.x/ORDERS.KVB"},
                                           MemoPathCase{"A.B.KVF", "A.B.KVB"},
                                           MemoPathCase{"ORDERS", "ORDERS.KVB"}));

}  // namespace
}  // namespace corvex
