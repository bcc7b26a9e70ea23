/*
 * Checks BlockMap against plain sets of block numbers. MapWith builds a map with the given blocks
 * set, SetBlocks reads back every set block through IsSet, and With adds a run to a set.
 * Parameterized suites compare TestAndSetRun, sequences through a RunMarker, and SetUpToUsed with
 * the sets expected. Single tests cover ClearRun, SharesBlockWith and Add, moves, and the Allocate
 * limit.
 */
#include "memo/block_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <vector>

namespace corvex {
namespace {

// Map of 200 blocks (N = 199: 25 bytes, words 0-3 of which 3 is partly
// past the map).
constexpr uint32_t kMapBlocks = 200;

// A limit of UINT64_MAX leaves only a refused allocation to fail, and Set drops any block at or
// past the map's end.
BlockMap MapWith(const std::set<uint32_t>& blocks, uint32_t n = kMapBlocks - 1) {
  BlockMap map;
  EXPECT_TRUE(map.Allocate(n, UINT64_MAX));
  for (const uint32_t b : blocks) map.Set(b);
  return map;
}

// IsSet answers false past the map's bits, so scanning up to 300 cannot show stray bits in the
// tail of the last word; only a larger map that adds this one would show them.
std::set<uint32_t> SetBlocks(const BlockMap& map, uint32_t upto = 300) {
  std::set<uint32_t> out;
  for (uint32_t b = 0; b < upto; ++b) {
    if (map.IsSet(b)) out.insert(b);
  }
  return out;
}

// first and count are 64-bit, so first + count cannot wrap.
std::set<uint32_t> With(std::set<uint32_t> blocks, uint64_t first, uint64_t count) {
  for (uint64_t b = first; b < first + count; ++b) blocks.insert(static_cast<uint32_t>(b));
  return blocks;
}

struct RunCase {
  const char* name;
  std::set<uint32_t> before;
  uint32_t first;
  uint32_t count;
  bool taken;  // the run is then set; else the map is as before
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TestAndSetRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(TestAndSetRunTest, SetsAWholeClearRunOrNothing) {
  const RunCase& c = GetParam();
  BlockMap map = MapWith(c.before);
  EXPECT_EQ(map.TestAndSetRun(c.first, c.count), c.taken);
  EXPECT_EQ(SetBlocks(map), c.taken ? With(c.before, c.first, c.count) : c.before);

  // A marker takes the same run the same way, within bounds that do not
  // refuse it, and leaves the same map.
  BlockMap marked = MapWith(c.before);
  {
    // Bounds 0 to 200 match the map's own, so the marker refuses no run the map would take.
    BlockMap::RunMarker marker(marked, 0, kMapBlocks);
    EXPECT_EQ(marker.TestAndSetRun(c.first, c.count), c.taken);
  }
  // The marker's destructor at the closing brace has already written its held word back, so marked
  // is up to date here.
  EXPECT_EQ(SetBlocks(marked), SetBlocks(map));
}

// OverAWordEdge: blocks 62-65 give head bits 62-63 of word 0 and tail bits 0-1 of word 1, clear of
// 61 and 66, so the run is taken. WouldWrapIn32Bits is refused because UINT32_MAX + 2 is computed
// in 64 bits and exceeds 200. Both empty runs are taken before any bounds test.
INSTANTIATE_TEST_SUITE_P(
    Runs, TestAndSetRunTest,
    ::testing::Values(RunCase{"InOneWord", {2, 6}, 3, 3, true},
                      RunCase{"TouchesASetBlock", {6}, 3, 4, false},
                      RunCase{"EndsAtAWordsLastBit", {59, 64}, 60, 4, true},
                      RunCase{"StartsAtAWordsFirstBit", {63, 67}, 64, 3, true},
                      RunCase{"OverAWordEdge", {61, 66}, 62, 4, true},
                      RunCase{"OverAWordEdgeSetAfterIt", {65}, 62, 4, false},
                      RunCase{"OverAWordEdgeSetBeforeIt", {62}, 62, 4, false},
                      RunCase{"OverThreeWordsSetInTheMiddleOne", {100}, 10, 140, false},
                      RunCase{"OverThreeWordsSetInTheLastOne", {149}, 10, 140, false},
                      RunCase{"OverThreeWordsClear", {9, 150}, 10, 140, true},
                      RunCase{"WholeWord", {63, 128}, 64, 64, true},
                      RunCase{"EndsAtTheMapsLastBlock", {189}, 190, 10, true},
                      RunCase{"EndsPastTheMap", {}, 195, 6, false},
                      RunCase{"StartsPastTheMap", {}, 200, 1, false},
                      RunCase{"WouldWrapIn32Bits", {}, UINT32_MAX, 2, false},
                      RunCase{"LongestRun", {}, 0, UINT32_MAX, false},
                      RunCase{"Empty", {5}, 5, 0, true},
                      RunCase{"EmptyPastTheMap", {}, 500, 0, true}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A marker holds one word in a register and writes it back when it moves
// on: whatever the order of the runs, it must answer and leave the map as
// the map's own TestAndSetRun does, run by run.
struct MarkerCase {
  const char* name;
  std::set<uint32_t> before;
  uint32_t begin;
  uint32_t end;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first, count
  // One expected answer per run, in order.
  std::vector<bool> taken;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class RunMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(RunMarkerTest, AnswersAsTheMapDoesRunByRun) {
  const MarkerCase& c = GetParam();
  BlockMap map = MapWith(c.before);
  std::vector<bool> taken;
  {
    BlockMap::RunMarker marker(map, c.begin, c.end);
    for (const auto& [first, count] : c.runs) taken.push_back(marker.TestAndSetRun(first, count));
  }
  EXPECT_EQ(taken, c.taken);
  // Built from the expected answers rather than the actual ones, so a wrong answer also shows up
  // as a wrong map.
  std::set<uint32_t> want = c.before;
  for (size_t i = 0; i < c.runs.size(); ++i) {
    if (c.taken[i]) want = With(want, c.runs[i].first, c.runs[i].second);
  }
  EXPECT_EQ(SetBlocks(map), want);
}

// WideRunAfterARunHeldInTheRegister: blocks 60-61 sit unwritten in the held word when 40-69 spans
// two words. The flush before the map's own test writes them, so the map refuses the wide run, and
// 62 is then taken from the reloaded word. In Bounds the end is exclusive: 99 is taken, 98-100 and
// 100 are refused, and the empty run at 14 is taken even below begin.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RunMarkerTest,
    ::testing::Values(
        MarkerCase{"SideBySideInAWord", {}, 0, 200, {{1, 2}, {3, 1}, {4, 5}}, {true, true, true}},
        MarkerCase{"OverlapsARunHeldInTheRegister", {}, 0, 200, {{1, 4}, {4, 2}}, {true, false}},
        MarkerCase{
            "OverlapsASetBlockInTheNextWord", {70}, 0, 200, {{60, 2}, {68, 3}}, {true, false}},
        MarkerCase{"WideRunAfterARunHeldInTheRegister",
                   {},
                   0,
                   200,
                   {{60, 2}, {40, 30}, {62, 1}},
                   {true, false, true}},
        MarkerCase{"WideRunThenBackInItsLastWord",
                   {},
                   0,
                   200,
                   {{60, 10}, {70, 2}, {65, 1}},
                   {true, true, false}},
        MarkerCase{"BackToAnEarlierWord",
                   {},
                   0,
                   200,
                   {{1, 2}, {130, 2}, {2, 1}, {131, 1}},
                   {true, true, false, false}},
        MarkerCase{"Bounds",
                   {},
                   16,
                   100,
                   {{15, 1}, {16, 1}, {99, 1}, {98, 3}, {100, 1}, {14, 0}},
                   {false, true, true, false, false, true}},
        MarkerCase{
            "EndPastTheMap", {}, 0, 5000, {{199, 1}, {199, 2}, {200, 1}}, {true, false, false}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

// {60, 10} clears bits 60-63 of word 0 and bits 0-5 of word 1. {190, 50} reaches past block 199
// but clears only 190-199.
TEST(BlockMapRunsTest, ClearRunClearsItsBlocksWithinTheMapOnly) {
  const std::set<uint32_t> all = With({}, 0, kMapBlocks);
  for (const auto& [first, count] : std::vector<std::pair<uint32_t, uint32_t>>{
           {3, 4}, {60, 10}, {0, 64}, {10, 140}, {190, 50}}) {
    SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
    BlockMap map = MapWith(all);
    map.ClearRun(first, count);
    std::set<uint32_t> want;
    for (const uint32_t b : all) {
      if (b < first || b >= uint64_t{first} + count) want.insert(b);
    }
    EXPECT_EQ(SetBlocks(map), want);
  }
}

struct UpToUsedCase {
  const char* name;
  std::set<uint32_t> before;
  uint32_t first;
  uint32_t count;
  uint64_t result;
  std::set<uint32_t> after;
};

void PrintTo(const UpToUsedCase& c, std::ostream* os) { *os << c.name; }

class SetUpToUsedTest : public ::testing::TestWithParam<UpToUsedCase> {};

TEST_P(SetUpToUsedTest, SetsTheRunUpToItsFirstUsedBlock) {
  const UpToUsedCase& c = GetParam();
  BlockMap map = MapWith(c.before);
  EXPECT_EQ(map.SetUpToUsed(c.first, c.count), c.result);
  EXPECT_EQ(SetBlocks(map), c.after);
}

// UsedJustPastTheRun: the run 60-67 is clear and block 68 lies outside its mask, so all eight
// blocks are set and 68, which is first + count, is returned. PastTheMap sets 190-199, counts
// 200-209 as clear, and returns 210.
INSTANTIATE_TEST_SUITE_P(
    Runs, SetUpToUsedTest,
    ::testing::Values(UpToUsedCase{"Clear", {}, 60, 8, 68, With({}, 60, 8)},
                      UpToUsedCase{"UsedAtItsFirstBlock", {60}, 60, 8, 60, {60}},
                      UpToUsedCase{"UsedInTheNextWord", {66}, 60, 8, 66, With({66}, 60, 6)},
                      UpToUsedCase{
                          "UsedAtANextWordsFirstBit", {128}, 10, 140, 128, With({}, 10, 119)},
                      UpToUsedCase{"UsedJustPastTheRun", {68}, 60, 8, 68, With({}, 60, 9)},
                      UpToUsedCase{"PastTheMap", {}, 190, 20, 210, With({}, 190, 10)},
                      UpToUsedCase{"Empty", {}, 7, 0, 7, {}}),
    [](const ::testing::TestParamInfo<UpToUsedCase>& info) { return info.param.name; });

TEST(BlockMapJoinTest, SharesAndAdds) {
  // 3 and 4, and 63 and 64, sit on either side of a word edge, and 198 and 199 lie in the last,
  // partly used word, so neighbouring blocks must not count as shared.
  BlockMap first = MapWith({3, 63, 199});
  BlockMap second = MapWith({4, 64, 198});
  EXPECT_FALSE(first.SharesBlockWith(second));
  EXPECT_FALSE(second.SharesBlockWith(first));
  EXPECT_TRUE(first.SharesBlockWith(MapWith({199})));
  EXPECT_TRUE(MapWith({64}).SharesBlockWith(second));
  // Maps of different sizes are not of one memo file.
  EXPECT_TRUE(first.SharesBlockWith(MapWith({}, 103)));

  first.Add(second);
  EXPECT_EQ(SetBlocks(first), (std::set<uint32_t>{3, 4, 63, 64, 198, 199}));
  EXPECT_EQ(SetBlocks(second), (std::set<uint32_t>{4, 64, 198}));
}

TEST(BlockMapJoinTest, AddsWithinItsOwnBlocksOnly) {
  // 104 blocks (13 bytes) take two words: blocks 104-127 lie in the second
  // but not in the map, and must stay clear there.
  BlockMap small = MapWith({3}, 103);
  // Add walks only the two words both maps have and masks word 1 below block 104. Block 110 is
  // dropped there, and 199, in word 3, is never read.
  small.Add(MapWith({70, 103, 110, 199}));
  EXPECT_EQ(SetBlocks(small), (std::set<uint32_t>{3, 70, 103}));
  BlockMap large = MapWith({});
  large.Add(small);
  EXPECT_EQ(SetBlocks(large), (std::set<uint32_t>{3, 70, 103}));
}

TEST(BlockMapTest, AMovedFromMapIsEmpty) {
  BlockMap map = MapWith({5});
  BlockMap moved(std::move(map));
  EXPECT_TRUE(moved.IsSet(5));
  EXPECT_FALSE(map.IsSet(5));  // NOLINT(bugprone-use-after-move): what is left
  // The map's bit count is 0 after the move, so even block 5 lies past the map and the run is
  // refused.
  EXPECT_FALSE(map.TestAndSetRun(5, 1));
  map = std::move(moved);
  EXPECT_TRUE(map.IsSet(5));
  EXPECT_FALSE(moved.IsSet(5));  // NOLINT(bugprone-use-after-move)
}

TEST(BlockMapTest, TheLimitIsOnTheBytesTheMapStandsFor) {
  BlockMap map;
  EXPECT_TRUE(map.Allocate(8, 2));  // blocks 0-15 in 2 bytes, though held in a word
  // 16 / 8 + 1 = 3 bytes exceeds the limit of 2, even though those bytes would still fit in one
  // word.
  EXPECT_FALSE(map.Allocate(16, 2));
}

}  // namespace
}  // namespace corvex
