/*
 * Checks that the two batched paths give the same bytes as deciphering one record at a time with
 * CipherRun and its own seed. CipherRunUnits interleaves pairs of units on one thread, and
 * DecipherPool splits a batch among threads. Records lays test records end to end in one buffer
 * and builds both the expected output and the unit list over those same bytes, so each test only
 * has to compare two byte vectors.
 */
#include "crypt/decipher_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"

namespace corvex {
namespace {

// Passes the key's full size, so CipherInit does any cutting to 20 bytes.
TableCipher Keyed(const std::string& key) {
  TableCipher cipher;
  CipherInit(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint16_t>(key.size()),
             cipher);
  return cipher;
}

// Records of the given lengths, filled with distinct bytes, laid end to end.
struct Records {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;
  std::vector<int32_t> lengths;

  explicit Records(const std::vector<int32_t>& record_lengths) : lengths(record_lengths) {
    for (int32_t length : lengths) {
      offsets.push_back(bytes.size());
      // Each byte is its running offset times 7, cut to a byte: offsets 0, 1, 2 give 0, 7, 14.
      // Because 7 is odd, any 256 consecutive offsets give 256 different bytes, so a unit written
      // to the wrong place shows up.
      for (int32_t k = 0; k < length; ++k) bytes.push_back(static_cast<uint8_t>(bytes.size() * 7));
    }
  }
  // One stream per record, the record number (from `first`) as seed, the
  // way the record reader deciphers them one at a time.
  std::vector<uint8_t> OneStreamEach(TableCipher& cipher, uint32_t first) const {
    // Works on a copy deciphered in place, leaving `bytes` as the plain input for the units.
    std::vector<uint8_t> out = bytes;
    for (size_t k = 0; k < lengths.size(); ++k) {
      CipherRun(first + static_cast<uint32_t>(k), out.data() + offsets[k], out.data() + offsets[k],
                cipher, lengths[k]);
    }
    return out;
  }
  // Inputs point into this object's own `bytes` and outputs into `out` at the same offsets. So
  // `out` must be at least bytes.size() long, and both must outlive the returned units.
  std::vector<CipherUnit> Units(std::vector<uint8_t>& out, uint32_t first) const {
    std::vector<CipherUnit> units;
    for (size_t k = 0; k < lengths.size(); ++k) {
      units.push_back(CipherUnit{first + static_cast<uint32_t>(k), bytes.data() + offsets[k],
                                 out.data() + offsets[k], lengths[k]});
    }
    return units;
  }
};

struct UnitCase {
  const char* what;
  std::vector<int32_t> lengths;
};

// Pairs run interleaved up to the shorter length, so unequal neighbours,
// empty units and an odd last unit are where the two streams could mix.
TEST(CipherRunUnitsTest, EqualsOneStreamPerUnit) {
  // With {0, 50, 50, 0, 0} the pairs are (0, 50) and (50, 0), with nothing interleaved, and a lone
  // empty unit is left last. With {1000, 999}, 999 bytes run interleaved and the first unit's last
  // byte runs alone.
  const UnitCase cases[] = {
      {"one unit", {199}},
      {"a pair of equal units", {99, 99}},
      {"odd count, the last alone", {31, 31, 31}},
      {"first longer", {300, 17}},
      {"second longer", {17, 300}},
      {"empty units beside full ones", {0, 50, 50, 0, 0}},
      {"a unit past 256 bytes wraps the index", {1000, 999}},
  };
  TableCipher cipher = Keyed("Kestrel-42");
  for (const UnitCase& c : cases) {
    Records records(c.lengths);
    // CipherRun repositions `cipher` and stirs its working permutation, so the expected bytes are
    // built before the batch. CipherRunUnits reads only the saved permutation, and the copy taken
    // next checks that it stays untouched.
    const std::vector<uint8_t> expected = records.OneStreamEach(cipher, 7);
    std::vector<uint8_t> out(records.bytes.size(), 0);
    std::vector<CipherUnit> units = records.Units(out, 7);
    const TableCipher before = cipher;
    CipherRunUnits(cipher, units.data(), units.size());
    EXPECT_EQ(out, expected) << c.what;
    EXPECT_EQ(std::memcmp(&before.saved_permutation, &cipher.saved_permutation,
                          sizeof cipher.saved_permutation),
              0)
        << c.what;
  }
}

// Seed 0 takes the branch that starts i and j at 0 without the generator. Each unit's input equals
// its output here, so both units are deciphered in place.
TEST(CipherRunUnitsTest, InPlaceAndSeedZero) {
  TableCipher cipher = Keyed("harrier7");
  Records records({64, 64});
  std::vector<uint8_t> expected = records.bytes;
  CipherRun(0, expected.data(), expected.data(), cipher, 64);
  CipherRun(1, expected.data() + 64, expected.data() + 64, cipher, 64);
  std::vector<uint8_t> data = records.bytes;
  CipherUnit units[] = {{0, data.data(), data.data(), 64},
                        {1, data.data() + 64, data.data() + 64, 64}};
  CipherRunUnits(cipher, units, 2);
  EXPECT_EQ(data, expected);
}

// Batches cut into shares among threads give what one stream per record
// gives, whatever the batch's size against the number of shares.
TEST(DecipherPoolTest, BatchesEqualOneStreamDeciphering) {
  TableCipher cipher = Keyed("Bench-Pass-7");
  // With 1 thread, Run never starts a worker. With 2 and 3 threads it starts one and two workers
  // beside the caller. The pool is reused across counts, so workers start once and are woken again
  // for each later batch.
  for (unsigned threads : {1u, 2u, 3u}) {
    DecipherPool pool(threads);
    // 63 units stay on the caller's thread and 64 is the first parallel batch. 301 units make nine
    // pieces of 32 and a last piece of 13, whose odd count leaves its final unit to run alone.
    for (size_t count : {size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{301}}) {
      Records records(std::vector<int32_t>(count, 95));
      const std::vector<uint8_t> expected = records.OneStreamEach(cipher, 1000);
      std::vector<uint8_t> out(records.bytes.size(), 0);
      std::vector<CipherUnit> units = records.Units(out, 1000);
      pool.Run(cipher, units.data(), units.size());
      EXPECT_EQ(out, expected) << threads << " threads, " << count << " units";
    }
  }
}

TEST(DecipherPoolTest, SmallBatchesStartNoThread) {
  TableCipher cipher = Keyed("Bench-Pass-7");
  // Two threads mean one worker: StartWorkers starts threads_ - 1, and the caller's thread takes
  // the other share.
  DecipherPool pool(2);
  Records records(std::vector<int32_t>(DecipherPool::kMinParallelUnits - 1, 40));
  std::vector<uint8_t> out(records.bytes.size(), 0);
  std::vector<CipherUnit> units = records.Units(out, 1);
  pool.Run(cipher, units.data(), units.size());
  // Below kMinParallelUnits, Run returns before it calls StartWorkers.
  EXPECT_EQ(pool.started(), 0u);
  EXPECT_EQ(out, records.OneStreamEach(cipher, 1));

  Records more(std::vector<int32_t>(DecipherPool::kMinParallelUnits, 40));
  std::vector<uint8_t> out_more(more.bytes.size(), 0);
  std::vector<CipherUnit> units_more = more.Units(out_more, 1);
  pool.Run(cipher, units_more.data(), units_more.size());
  // A batch of exactly kMinParallelUnits is the first to start the worker.
  EXPECT_EQ(pool.started(), 1u);
  EXPECT_EQ(out_more, more.OneStreamEach(cipher, 1));
}

}  // namespace
}  // namespace corvex
