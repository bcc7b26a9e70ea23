#include "run/problems.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

// A text is found by its place: a row out of its place would log another
// text under another code.
TEST(LogTextTest, EveryTextHasItsRowInItsPlace) {
  const std::vector<LogTextInfo>& table = LogTextTable();
  ASSERT_EQ(table.size(), static_cast<size_t>(LogText::kCount));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(table[i].text), i);
    EXPECT_LT(static_cast<size_t>(table[i].problem), static_cast<size_t>(Problem::kCount)) << i;
  }
}

// Names come from the directory: a '%' in one is text, never a template.
TEST(LogTextTest, ValuesGoInAsTheyAreAndInOrder) {
  struct Case {
    LogText text;
    const char* first;
    const char* second;  // null: one value only
    const char* filled;
  };
  const Case cases[] = {
      {LogText::kCheckNotOpened, "A%s%d.KVF", nullptr,
       "    The file 'A%s%d.KVF' could not be opened.\r\n"},
      {LogText::kRepairNotOpened, "T.KVF", "    Cause: x.\r\n",
       "    The file 'T.KVF' could not be opened!\r\n    Cause: x.\r\n"},
      {LogText::kRepairNotOpened, "T.KVF", nullptr,
       "    The file 'T.KVF' could not be opened!\r\n"},
  };
  for (const Case& c : cases) {
    const std::string filled = c.second != nullptr ? FillLogText(c.text, {c.first, c.second})
                                                   : FillLogText(c.text, {c.first});
    EXPECT_EQ(filled, c.filled);
  }
}

}  // namespace
}  // namespace corvex
