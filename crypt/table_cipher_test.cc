/*
 * Tests the table cipher in three ways. Fixed keystream vectors check keying and seed 0.
 * Independently computed values check the generator and repositioning at other seeds. Further
 * tests cover the properties the record path relies on: the key cut at 20 bytes, the empty key,
 * in-place output, split calls continuing one stream, the null-output skip, and units that do not
 * depend on order. The helpers turn hex text into bytes, key a cipher, draw raw keystream by XOR
 * with zeros, and compare whole cipher states.
 */
#include "crypt/table_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace corvex {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  // Reads two digits at a time and skips spaces. A lone trailing digit is dropped, since the loop
  // needs two characters left.
  for (size_t k = 0; k + 1 < text.size();) {
    if (text[k] == ' ') {
      ++k;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16)));
    k += 2;
  }
  return bytes;
}

TableCipher Keyed(const std::vector<uint8_t>& key) {
  TableCipher cipher;
  // Passes the full size, so keys over 20 bytes reach CipherInit uncut.
  CipherInit(key.data(), static_cast<uint16_t>(key.size()), cipher);
  return cipher;
}

// `n` keystream bytes from the cipher's current position.
std::vector<uint8_t> Keystream(TableCipher& cipher, size_t n) {
  std::vector<uint8_t> bytes(n, 0);
  // XOR with zeros leaves the bare keystream. The cipher moves on by n bytes, so successive calls
  // continue one stream.
  CipherApply(bytes.data(), bytes.data(), cipher, static_cast<int32_t>(n));
  return bytes;
}

bool SameState(const TableCipher& a, const TableCipher& b) {
  // Covers both permutations and both indices, which together decide every later output.
  return std::memcmp(a.permutation, b.permutation, sizeof a.permutation) == 0 &&
         std::memcmp(a.saved_permutation, b.saved_permutation, sizeof a.saved_permutation) == 0 &&
         a.i == b.i && a.j == b.j;
}

// Published RC4 keystream test vectors (RFC 6229): 16 bytes at an offset of
// the keystream of a key.
struct Rc4Vector {
  const char* key;
  int offset;
  const char* bytes;
};

// Prints key and offset, so a failing parameter is named readably.
void PrintTo(const Rc4Vector& v, std::ostream* os) { *os << "key " << v.key << " at " << v.offset; }

// Offsets reach 4096 bytes, so i cycles through the permutation many times before the compared
// window.
const Rc4Vector kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 496, "42b7d0cdd918a8a33dd51781c81f4041"},
    {"0102030405", 512, "6459844432a7da923cfb3eb4980661f6"},
    {"0102030405", 752, "ec10327bde2beefd18f9277680457e22"},
    {"0102030405", 768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
    {"0102030405", 1008, "45129048e6a0ed0b56b490338f078da5"},
    {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
    {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
    {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
    {"0102030405", 2032, "1eb14a0c13b3bf47fa2a0ba93ad45b8b"},
    {"0102030405", 2048, "cc582f8ba9f265e2b1be9112e975d2d7"},
    {"0102030405", 3056, "f2e30f9bd102ecbf75aaade9bc35c43c"},
    {"0102030405", 3072, "ec0e11c479dc329dc8da7968fe965681"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"01020304050607", 16, "e620f1390d19bd84e2e0fd752031afc1"},
    {"01020304050607", 240, "914f02531c9218810df60f67e338154c"},
    {"01020304050607", 256, "d0fdb583073ce85ab83917740ec011d5"},
    {"01020304050607", 496, "75f81411e871cffa70b90c74c592e454"},
    {"01020304050607", 512, "0bb87202938dad609e87a5a1b079e5e4"},
    {"01020304050607", 752, "c2911246b612e7e7b903dfeda1dad866"},
    {"01020304050607", 768, "32828f91502b6291368de8081de36fc2"},
    {"01020304050607", 1008, "f3b9a7e3b297bf9ad804512f9063eff1"},
    {"01020304050607", 1024, "8ecb67a9ba1f55a5a067e2b026a3676f"},
    {"01020304050607", 1520, "d2aa902bd42d0d7cfd340cd45810529f"},
    {"01020304050607", 1536, "78b272c96e42eab4c60bd914e39d06e3"},
    {"01020304050607", 2032, "f4332fd31a079396ee3cee3f2a4ff049"},
    {"01020304050607", 2048, "05459781d41fda7f30c1be7e1246c623"},
    {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
    {"0102030405060708", 240, "9636ebc9841926f4f7d1f362bddf6e18"},
    {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
    {"0102030405060708", 496, "73239f1db7f41d80b643c0c52518ec63"},
    {"0102030405060708", 512, "163b319923a6bdb4527c626126703c0f"},
    {"0102030405060708", 752, "49d6c8af0f97144a87df21d91472f966"},
    {"0102030405060708", 768, "44173a103b6616c5d5ad1cee40c863d0"},
    {"0102030405060708", 1008, "273c9c4b27f322e4e716ef53a47de7a4"},
    {"0102030405060708", 1024, "c6d0e7b226259fa9023490b26167ad1d"},
    {"0102030405060708", 1520, "1fe8986713f07c3d9ae1c163ff8cf9d3"},
    {"0102030405060708", 1536, "8369e1a965610be887fbd0c79162aafb"},
    {"0102030405060708090a", 0, "ede3b04643e586cc907dc21851709902"},
    {"0102030405060708090a", 16, "03516ba78f413beb223aa5d4d2df6711"},
    {"0102030405060708090a", 240, "3cfd6cb58ee0fdde640176ad0000044d"},
    {"0102030405060708090a", 256, "48532b21fb6079c9114c0ffd9c04a1ad"},
    {"0102030405060708090a", 496, "3e8cea98017109979084b1ef92f99d86"},
    {"0102030405060708090a", 512, "e20fb49bdb337ee48b8d8dc0f4afeffe"},
    {"0102030405060708090a", 752, "5c2521eacd7966f15e056544bea0d315"},
    {"0102030405060708090a", 768, "e067a7031931a246a6c3875d2f678acb"},
    {"0102030405060708090a", 1008, "a64f70af88ae56b6f87581c0e23e6b08"},
    {"0102030405060708090a", 1024, "f449031de312814ec6f319291f4a0516"},
    {"0102030405060708090a", 1520, "bdae85924b3cb1d0a2e33a30c6d79599"},
    {"0102030405060708090a", 1536, "8a0feddbac865a09bcd127fb562ed60a"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 496, "b6d1e6c4a5e4771cad79538df295fb11"},
    {"0102030405060708090a0b0c0d0e0f10", 512, "c68c1d5c559a974123df1dbc52a43b89"},
    {"0102030405060708090a0b0c0d0e0f10", 752, "c5ecf88de897fd57fed301701b82a259"},
    {"0102030405060708090a0b0c0d0e0f10", 768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
    {"0102030405060708090a0b0c0d0e0f10", 1008, "e7a72574f8782ae26aabcf9ebcd66065"},
    {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 2032, "d03d1bc03cd33d70dff9fa5d71963ebd"},
    {"0102030405060708090a0b0c0d0e0f10", 2048, "8a44126411eaa78bd51e8d87a8879bf5"},
    {"0102030405060708090a0b0c0d0e0f10", 3056, "fabeb76028ade2d0e48722e46c4615a3"},
    {"0102030405060708090a0b0c0d0e0f10", 3072, "c05d88abd50357f935a63c59ee537623"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 16, "20f060c2f2e5126501d3d4fea10d5fc0"},
    {"1910833222772a", 0, "bc9222dbd3274d8fc66d14ccbda6690b"},
    {"1910833222772a", 16, "7ae627410c9a2be693df5bb7485a63e3"},
    {"ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
    {"ebb46227c6cc8b37641910833222772a", 16, "c366fdeacf9ca80436be7c358424d20b"},
};

class Rfc6229Test : public ::testing::TestWithParam<Rc4Vector> {};

TEST_P(Rfc6229Test, KeystreamAfterKeying) {
  const Rc4Vector& v = GetParam();
  TableCipher cipher = Keyed(Hex(v.key));
  // Draws from the start through offset + 16 and compares only the last 16 bytes, so all the
  // earlier bytes still advance the state.
  std::vector<uint8_t> stream = Keystream(cipher, static_cast<size_t>(v.offset) + 16);
  std::vector<uint8_t> window(stream.begin() + v.offset, stream.end());
  EXPECT_EQ(window, Hex(v.bytes));
}

// Seed 0 must return to the very start of the keystream, even after the
// permutation has been stirred by earlier output.
TEST_P(Rfc6229Test, KeystreamAfterRepositionToSeedZero) {
  const Rc4Vector& v = GetParam();
  TableCipher cipher = Keyed(Hex(v.key));
  // 777 is not a multiple of 256, so i ends at 9 instead of 0. Seed 0 must reset the indices as
  // well as the permutation.
  Keystream(cipher, 777);
  CipherReposition(0, cipher);
  std::vector<uint8_t> stream = Keystream(cipher, static_cast<size_t>(v.offset) + 16);
  std::vector<uint8_t> window(stream.begin() + v.offset, stream.end());
  EXPECT_EQ(window, Hex(v.bytes));
}

// The same through CipherRun over real input: output = input XOR keystream.
TEST_P(Rfc6229Test, CipherRunSeedZeroXorsInput) {
  const Rc4Vector& v = GetParam();
  TableCipher cipher = Keyed(Hex(v.key));
  std::vector<uint8_t> input(static_cast<size_t>(v.offset) + 16);
  // Bytes k * 7 + 3 vary along the input, so an output that ignored the input could not match.
  for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint8_t>(k * 7 + 3);
  std::vector<uint8_t> output(input.size());
  CipherRun(0, input.data(), output.data(), cipher, static_cast<int32_t>(input.size()));
  std::vector<uint8_t> expected = Hex(v.bytes);
  for (size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(output[v.offset + k], expected[k] ^ input[v.offset + k]) << "byte " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc6229Test, ::testing::ValuesIn(kRfc6229));

TEST(TableCipherTest, KeyIsCutToTwentyBytes) {
  std::vector<uint8_t> key(32);
  // Distinct key bytes from 0xA0 up.
  for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<uint8_t>(0xA0 + k);
  TableCipher first20 = Keyed(std::vector<uint8_t>(key.begin(), key.begin() + 20));
  TableCipher first19 = Keyed(std::vector<uint8_t>(key.begin(), key.begin() + 19));
  // Lengths 21, 25 and 32 must all give the first-20 state, while 19 bytes give another, which
  // shows the cut falls exactly at 20.
  for (size_t length : {21, 25, 32}) {
    TableCipher longer = Keyed(std::vector<uint8_t>(key.begin(), key.begin() + length));
    EXPECT_TRUE(SameState(longer, first20)) << length;
  }
  EXPECT_FALSE(SameState(first19, first20));
  TableCipher all32 = Keyed(key);
  EXPECT_EQ(Keystream(all32, 64), Keystream(first20, 64));
}

TEST(TableCipherTest, EmptyKeyReadsNothingAndLeavesIdentity) {
  TableCipher cipher;
  // A null key is allowed with length 0, because the loop that reads the key is skipped.
  CipherInit(nullptr, 0, cipher);
  for (int k = 0; k < 256; ++k) {
    ASSERT_EQ(cipher.permutation[k], k);
    ASSERT_EQ(cipher.saved_permutation[k], k);
  }
  EXPECT_EQ(cipher.i, 0);
  EXPECT_EQ(cipher.j, 0);
}

TEST(TableCipherTest, KeyingAgainReplacesEverything) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  Keystream(cipher, 100);
  std::vector<uint8_t> key = Hex("0102030405060708");
  CipherInit(key.data(), static_cast<uint16_t>(key.size()), cipher);
  // These are the first 16 bytes of the 8-byte key's vector above. So the 100 bytes drawn with the
  // old key leave nothing behind: i, j and both permutations are replaced.
  EXPECT_EQ(Keystream(cipher, 16), Hex("97ab8a1bf0afb96132f2f67258da15a8"));
}

TEST(TableCipherTest, InPlaceEqualsSeparateOutput) {
  TableCipher a = Keyed(Hex("0102030405"));
  // Two identical ciphers, one run into a separate buffer and one in place. Output never feeds
  // back into the swaps, so the states must match too.
  TableCipher b = a;
  std::vector<uint8_t> data(300);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
  std::vector<uint8_t> out(data.size());
  CipherRun(12, data.data(), out.data(), a, 300);
  CipherRun(12, data.data(), data.data(), b, 300);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(SameState(a, b));
}

TEST(TableCipherTest, SplitApplyContinuesTheStream) {
  const TableCipher keyed = Keyed(Hex("0102030405060708090a"));
  std::vector<uint8_t> input(600);
  for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint8_t>(k * 13);
  // The split points include 0 (a first call with no bytes), 599 (a last call of one byte) and 255
  // to 257, around one full cycle of i.
  for (int a : {0, 1, 255, 256, 257, 599}) {
    TableCipher whole = keyed;
    TableCipher split = keyed;
    CipherReposition(41, whole);
    CipherReposition(41, split);
    std::vector<uint8_t> once(input.size()), twice(input.size());
    CipherApply(input.data(), once.data(), whole, 600);
    CipherApply(input.data(), twice.data(), split, a);
    // The second call starts from the i, j and permutation the first one left, so the two parts
    // join into one stream.
    CipherApply(input.data() + a, twice.data() + a, split, 600 - a);
    EXPECT_EQ(once, twice) << "a = " << a;
    EXPECT_TRUE(SameState(whole, split)) << "a = " << a;
  }
}

TEST(TableCipherTest, ApplyWithoutOutputAdvancesIdentically) {
  TableCipher skipped = Keyed(Hex("01020304050607"));
  TableCipher produced = skipped;
  std::vector<uint8_t> zeros(1520, 0);
  // Input and output both null: only the swaps run.
  CipherApply(nullptr, nullptr, skipped, 1520);
  CipherApply(zeros.data(), zeros.data(), produced, 1520);
  EXPECT_TRUE(SameState(skipped, produced));
  // The 16 bytes after skipping 1520 are the 7-byte key's vector at offset 1520, so skipping lands
  // where producing output would have.
  EXPECT_EQ(Keystream(skipped, 16), Hex("d2aa902bd42d0d7cfd340cd45810529f"));
}

TEST(TableCipherTest, ApplyWithoutOutputReadsAndWritesNothing) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  const std::vector<uint8_t> original(50, 0x5A);
  std::vector<uint8_t> input = original;
  // Output null with a real input: the input bytes must come out unchanged.
  CipherApply(input.data(), nullptr, cipher, 50);
  EXPECT_EQ(input, original);
}

TEST(TableCipherTest, LengthZeroChangesNothing) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  // The state is taken mid-stream, after seed 99 and 10 bytes, so zero-length calls are checked
  // where i and j are not 0.
  CipherReposition(99, cipher);
  Keystream(cipher, 10);
  const TableCipher before = cipher;
  uint8_t byte = 0x77;
  CipherApply(&byte, &byte, cipher, 0);
  CipherApply(nullptr, nullptr, cipher, 0);
  EXPECT_EQ(byte, 0x77);
  EXPECT_TRUE(SameState(cipher, before));
}

TEST(TableCipherTest, RepositionRestoresThePermutationOfTheKeySchedule) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  const TableCipher keyed = cipher;
  Keystream(cipher, 1000);
  // Repositioning must bring back the keyed permutation, whatever the 1000 drawn bytes did to it
  // and whatever i and j seed 5 gives.
  CipherReposition(5, cipher);
  EXPECT_EQ(std::memcmp(cipher.permutation, keyed.permutation, sizeof cipher.permutation), 0);
  EXPECT_EQ(std::memcmp(cipher.saved_permutation, keyed.saved_permutation,
                        sizeof cipher.saved_permutation),
            0);
}

// Units are independent: record 7 alone deciphers exactly as it does after
// records 1 to 6 have used the same cipher.
TEST(TableCipherTest, UnitsDoNotDependOnOrder) {
  TableCipher in_order = Keyed(Hex("0102030405"));
  TableCipher alone = in_order;
  std::vector<uint8_t> record(40);
  for (size_t k = 0; k < record.size(); ++k) record[k] = static_cast<uint8_t>(200 - k);
  std::vector<uint8_t> out(record.size());
  // Runs records 1 to 7 in turn on one cipher. `out` keeps only the last one, record 7.
  for (uint32_t n = 1; n <= 7; ++n) {
    CipherRun(n, record.data(), out.data(), in_order, static_cast<int32_t>(record.size()));
  }
  std::vector<uint8_t> out_alone(record.size());
  CipherRun(7, record.data(), out_alone.data(), alone, static_cast<int32_t>(record.size()));
  EXPECT_EQ(out, out_alone);
}

TEST(TableCipherTest, CipherRunTwiceRestoresTheBytes) {
  TableCipher cipher = Keyed(Hex("0102030405060708090a0b0c0d0e0f10"));
  // The seeds cover 0 (no generator), 253 (q wraps to 0), a seed whose low 30 bits are 0, and the
  // largest 32-bit value.
  for (uint32_t seed : {0u, 1u, 69u, 253u, 0x40000000u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> plain(333);
    // XOR with the seed gives each seed different plain bytes.
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k ^ seed);
    std::vector<uint8_t> data = plain;
    CipherRun(seed, data.data(), data.data(), cipher, static_cast<int32_t>(data.size()));
    // Checks that the first run changed something, so a keystream of zeros cannot pass the round
    // trip.
    EXPECT_NE(data, plain) << seed;
    CipherRun(seed, data.data(), data.data(), cipher, static_cast<int32_t>(data.size()));
    EXPECT_EQ(data, plain) << seed;
  }
}

// Values of the generator and of repositioning, computed independently with
// this Python transcription of the generator steps (integers of unlimited
// width, so no overflow can hide), and of the RC4 key schedule for the key
// 01 02 03 04 05:
//   def gen(s1, s2):
//       s1 = 40014 * (s1 % 53668) - 12211 * (s1 // 53668)
//       if s1 < 0: s1 += 2147483563
//       s2 = 40692 * (s2 % 52774) - 3791 * (s2 // 52774)
//       if s2 < 0: s2 += 2147483399
//       z = s1 - s2
//       if z < 1: z += 2147483562
//       return s1, s2, z * 4.656613e-10          # printed with float.hex()
//   q = seed % 253; w = S[q] << 24 | S[q+1] << 16 | S[q+2] << 8 | S[q+3]
//   s1, s2 = w & 0x3FFFFFFF, seed & 0x3FFFFFFF
//   i = int(gen(...)[2] * 256); j = int(gen(...)[2] * 256)
// followed by the RC4 output loop from (i, j) for the first 8 bytes.
struct GeneratorDraw {
  int32_t s1, s2;  // state after the draw
  // Written as hex floats in the table, so the comparison can be exact.
  double u;
};

struct GeneratorCase {
  int32_t s1, s2;  // start
  GeneratorDraw draws[3];
};

// Three consecutive draws per start, with the state carried over. From (1, 1): 1 is below 53668,
// so s1 % 53668 is 1 and s1 / 53668 is 0, giving s1 = 40014 with no wrap, and likewise s2 = 40692.
const GeneratorCase kGeneratorCases[] = {
    {1,
     1,
     {{40014, 40692, 0x1.fffff4fa217c5p-1},
      {1601120196, 1655838864, 0x1.f2f43c5c2a466p-1},
      {1346387765, 2103410263, 0x1.4b8302b79891fp-1}}},
    {12345,
     67890,
     {{493972830, 615096481, 0x1.e31f3278ecdfap-1},
      {390105768, 586989507, 0x1.d10f2b10aa5dap-1},
      {1781664868, 1466655166, 0x1.2c6aaae96068ep-3}}},
    // A second component of 0 stays 0: only the first one moves.
    {0x3FFFFFFF,
     0,
     {{1660581, 0, 0x1.956a50b9641eap-11},
      {2021981244, 0, 0x1.e213f1cc72a99p-1},
      {1114261391, 0, 0x1.09a91eb57bad9p-1}}},
    {0x3FFFFFFF,
     0x3FFFFFFF,
     {{1660581, 5025462, 0x1.ff329f4dc396bp-1},
      {2021981244, 485176799, 0x1.6e671a1b8d192p-1},
      {1114261391, 999417901, 0x1.b617d94855918p-5}}},
};

TEST(CombinedGeneratorTest, MatchesIndependentValues) {
  for (const GeneratorCase& c : kGeneratorCases) {
    int32_t s1 = c.s1;
    int32_t s2 = c.s2;
    for (const GeneratorDraw& d : c.draws) {
      double u = CombinedGenerator(s1, s2);
      EXPECT_EQ(s1, d.s1) << c.s1 << "," << c.s2;
      EXPECT_EQ(s2, d.s2) << c.s1 << "," << c.s2;
      EXPECT_EQ(u, d.u) << c.s1 << "," << c.s2;  // exact: same double steps
      EXPECT_GT(u, 0.0);
      EXPECT_LT(u, 1.0);
    }
  }
}

// The largest possible difference still stays below 1, the smallest above 0.
TEST(CombinedGeneratorTest, DrawsStayInsideTheOpenInterval) {
  // Starts from the largest seeds that repositioning can give. The check on u * 256 is the one
  // StartIndices needs: an index below 256.
  int32_t s1 = 0x3FFFFFFF;
  int32_t s2 = 0x3FFFFFFF;
  for (int k = 0; k < 100000; ++k) {
    double u = CombinedGenerator(s1, s2);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_LT(static_cast<int>(u * 256), 256);
  }
}

// The generator's definition, computed directly in 64 bits: each component
// multiplies by its constant modulo its prime, and the draw is their
// difference modulo m1 - 1, with 0 standing for m1 - 1.
constexpr int64_t kM1 = 2147483563;
// The two moduli CombinedGenerator reduces by. In 64 bits, products such as 40014 * (kM1 - 1) fit
// without any splitting.
constexpr int64_t kM2 = 2147483399;

// Square and multiply modulo m. m is below 2^31, so every product stays below 2^62. Before uses it
// for the inverse a^(m-2) to step a state back.
int64_t PowMod(int64_t base, int64_t exponent, int64_t m) {
  int64_t result = 1;
  for (base %= m; exponent > 0; exponent >>= 1, base = base * base % m) {
    if (exponent & 1) result = result * base % m;
  }
  return result;
}

// The state that steps to `next`.
int64_t Before(int64_t next, int64_t a, int64_t m) { return next * PowMod(a, m - 2, m) % m; }

struct Definition {
  int64_t s1, s2, z;
};

Definition Step(int64_t s1, int64_t s2) {
  const int64_t n1 = 40014 * s1 % kM1;
  const int64_t n2 = 40692 * s2 % kM2;
  // The remainder is made non-negative in 0 to kM1 - 2, and 0 then stands for kM1 - 1, the same
  // range CombinedGenerator gets from its single wrap.
  const int64_t z = ((n1 - n2) % (kM1 - 1) + (kM1 - 1)) % (kM1 - 1);
  return {n1, n2, z == 0 ? kM1 - 1 : z};
}

TEST(CombinedGeneratorTest, FollowsItsDefinitionAtTheEdgesOfItsStates) {
  // {53668, 52774} makes s1 % 53668 equal 0 and s1 / 53668 equal 1, so the first step gives
  // -12211, which must wrap by adding kM1. The second component does the same with -3791.
  std::vector<std::pair<int64_t, int64_t>> starts = {
      {0, 0},  // 0 stays 0: the second component starts there for some seeds
      {1, 1},
      {kM1 - 1, kM2 - 1},        // largest
      {0x3FFFFFFF, 0x3FFFFFFF},  // largest seeds repositioning gives
      // Each component's first step goes below zero before its wrap.
      {53668, 52774},
      {53668 * 40013 + 1, 52774 * 40691 + 1},
  };
  // Draws on both sides of the wrap of the difference, and its extremes.
  const std::pair<int64_t, int64_t> nexts[] = {
      {1000, 1000}, {1001, 1000}, {1000, 1001}, {kM1 - 1, 1}, {1, kM2 - 1}, {1, 1}, {2, 1},
  };
  // Each pair is stepped back one state, so the first draw lands on it. {1000, 1000} gives a
  // difference of 0, replaced by kM1 - 1, while {1001, 1000} and {1000, 1001} give 1 and -1 on
  // either side of the wrap.
  for (auto [n1, n2] : nexts) starts.emplace_back(Before(n1, 40014, kM1), Before(n2, 40692, kM2));
  for (auto [start1, start2] : starts) {
    int64_t d1 = start1;
    int64_t d2 = start2;
    // Exact conversions, since every start is below 2^31.
    int32_t s1 = static_cast<int32_t>(start1);
    int32_t s2 = static_cast<int32_t>(start2);
    // 1000 draws from each start also check the carried state, not just the first step.
    for (int k = 0; k < 1000; ++k) {
      const Definition d = Step(d1, d2);
      const double u = CombinedGenerator(s1, s2);
      ASSERT_EQ(s1, d.s1) << start1 << "," << start2 << " draw " << k;
      ASSERT_EQ(s2, d.s2) << start1 << "," << start2 << " draw " << k;
      ASSERT_EQ(u, static_cast<double>(d.z) * 4.656613e-10)
          << start1 << "," << start2 << " draw " << k;
      d1 = d.s1;
      d2 = d.s2;
    }
  }
}

struct RepositionCase {
  uint32_t seed;
  int32_t i, j;
  const char* stream;  // first 8 keystream bytes after repositioning
};

// Seeds 252 and 253 sit on either side of the wrap of q. 0xFFFFFFFF masks to the largest 30-bit
// second component. For 0xC0000000, i and j happen to coincide.
const RepositionCase kRepositionCases[] = {
    {1, 142, 4, "70a236dafc9d68ef"},
    {2, 108, 222, "c3b969134f62b242"},
    {7, 9, 149, "1ac65af70d53e3d4"},
    {69, 102, 197, "07ce5d43abb30b63"},
    {207, 32, 71, "b27bfd16ca798250"},
    {252, 123, 170, "23262c8f48586d57"},
    {253, 79, 177, "bf6a1aa085635766"},          // q wraps to 0
    {0x40000000, 86, 219, "48401cd8ad44a82a"},   // low 30 bits 0
    {0xC0000000, 189, 189, "2778277a42dcbf47"},  // low 30 bits 0
    {0xFFFFFFFF, 157, 148, "9eb0d7880fa01799"},
};

TEST(CipherRepositionTest, MatchesIndependentValues) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  for (const RepositionCase& c : kRepositionCases) {
    Keystream(cipher, 37);  // stir the permutation first; repositioning must undo it
    CipherReposition(c.seed, cipher);
    EXPECT_EQ(cipher.i, c.i) << c.seed;
    EXPECT_EQ(cipher.j, c.j) << c.seed;
    EXPECT_EQ(Keystream(cipher, 8), Hex(c.stream)) << c.seed;
  }
}

// With the low 30 bits of the seed 0, the indices come from the first
// component alone, seeded by the four permutation entries.
TEST(CipherRepositionTest, SeedWithLowBitsZeroUsesFirstComponentOnly) {
  TableCipher cipher = Keyed(Hex("0102030405"));
  // These seeds differ only above bit 29, so s2 is 0 for each. q still depends on the whole seed
  // and picks different permutation entries for s1.
  for (uint32_t seed : {0x40000000u, 0x80000000u, 0xC0000000u}) {
    uint32_t q = seed % 253;
    // Reads the saved permutation, as StartIndices does, not the working one.
    const int32_t* s = cipher.saved_permutation;
    int32_t s1 = static_cast<int32_t>(
        ((static_cast<uint32_t>(s[q]) << 24) | (static_cast<uint32_t>(s[q + 1]) << 16) |
         (static_cast<uint32_t>(s[q + 2]) << 8) | static_cast<uint32_t>(s[q + 3])) &
        0x3FFFFFFF);
    int32_t s2 = 0;
    int32_t i = static_cast<int32_t>(CombinedGenerator(s1, s2) * 256);
    int32_t j = static_cast<int32_t>(CombinedGenerator(s1, s2) * 256);
    // 40692 * 0 - 3791 * 0 is 0, so s2 is still 0 after both draws.
    EXPECT_EQ(s2, 0);
    CipherReposition(seed, cipher);
    EXPECT_EQ(cipher.i, i) << seed;
    EXPECT_EQ(cipher.j, j) << seed;
    // Each index truncated from a draw times 256 must lie within 0 to 255.
    EXPECT_GE(cipher.i, 0);
    EXPECT_LE(cipher.i, 255);
    EXPECT_GE(cipher.j, 0);
    EXPECT_LE(cipher.j, 255);
  }
}

}  // namespace
}  // namespace corvex
