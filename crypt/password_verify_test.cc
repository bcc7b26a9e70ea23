/*
 * Tests the two password steps. FillPasswordBuffer turns typed UTF-8 into at most 20 Latin-1
 * bytes, padded with zeros to 21. VerifyKeptPassword keys the cipher with the kept password and
 * deciphers the header's marker. The fill cases walk the UTF-8 decoding edges one case at a time.
 * The verify cases build a header whose marker is enciphered under one key and expect acceptance
 * only when the kept password deciphers it to the expected text.
 */
#include "crypt/password_verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "table/table_format.h"

namespace corvex {
namespace {

std::string BufferBytes(const char (&buffer)[21]) { return std::string(buffer, 21); }

// `text` followed by zero bytes up to 21.
std::string Padded(const std::string& text) { return text + std::string(21 - text.size(), '\0'); }

struct FillCase {
  const char* label;
  std::string typed;  // UTF-8
  std::string kept;   // the Latin-1 bytes kept
};

// Names a failing case by its label rather than by its raw bytes.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.label; }

class FillPasswordBufferTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillPasswordBufferTest, KeepsLatin1BytesOfTheFirstTwentyCharacters) {
  char buffer[21];
  // Filling with 'x' first shows that all 21 bytes are written, the zero padding included.
  std::memset(buffer, 'x', sizeof buffer);
  FillPasswordBuffer(GetParam().typed, buffer);
  EXPECT_EQ(BufferBytes(buffer), Padded(GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillPasswordBufferTest,
    ::testing::Values(FillCase{"empty", "", ""}, FillCase{"ascii", "Kestrel-42", "Kestrel-42"},
                      FillCase{"exactly20", "abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
                      FillCase{"cut25", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
                      FillCase{"latin1", "caf\xC3\xA9 \xC3\xBF\xC2\xA0", "caf\xE9 \xFF\xA0"},
                      FillCase{"beyondLatin1", "\xE2\x82\xACuro \xC4\x80", "?uro ?"},
                      FillCase{"fourByteCharacter", "\xF0\x9F\x98\x80x", "?x"},
                      FillCase{"strayByte",
                               "\xFF"
                               "ab\x80",
                               "?ab?"},
                      FillCase{"overlong", "\xC0\x80z", "??z"},
                      // Each length's smallest code point, and the one below it,
                      // written overlong: its bytes stand alone.
                      FillCase{"largestOneByte", "\x7F", "\x7F"},
                      FillCase{"smallestTwoByte", "\xC2\x80z", "\x80z"},
                      FillCase{"overlongTwoByte", "\xC1\xBFz", "??z"},
                      FillCase{"smallestThreeByte", "\xE0\xA0\x80z", "?z"},
                      FillCase{"overlongThreeByte", "\xE0\x9F\xBFz", "???z"},
                      FillCase{"smallestFourByte", "\xF0\x90\x80\x80z", "?z"},
                      FillCase{"overlongFourByte", "\xF0\x8F\xBF\xBFz", "????z"},
                      // 0xF0 to 0xF7 lead four bytes; 0xF8 and above lead nothing.
                      FillCase{"leadF7", "\xF7\xBF\xBF\xBFz", "?z"},
                      FillCase{"leadF8", "\xF8\x90\x80\x80z", "????z"},
                      FillCase{"leadFF", "\xFF\x90\x80\x80z", "????z"},
                      FillCase{"truncatedAtEnd", "ab\xE2\x82", "ab??"},
                      // The cut counts characters, not UTF-8 bytes.
                      FillCase{"cutCountsCharacters", "abcdefghijklmnopqrs\xC3\xA9zz",
                               "abcdefghijklmnopqrs\xE9"},
                      FillCase{"cutAfterReplacement", "abcdefghijklmnopqrs\xE2\x82\xAC\xE2\x82\xAC",
                               "abcdefghijklmnopqrs?"}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.label); });

// A header whose marker is `plain` enciphered with `key` (seed 69).
TableHeader MarkerHeader(const std::string& key, const std::string& plain) {
  TableHeader header;
  header.SetSignature();
  header.SetTableFlags(kTableEncrypted);
  // Zero-filled first, so marker bytes past `plain` are zeros before enciphering.
  uint8_t marker[kPasswordMarkerSize] = {};
  std::memcpy(marker, plain.data(), plain.size());
  TableCipher cipher;
  CipherInit(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint16_t>(key.size()),
             cipher);
  // Enciphers straight into the header with the same seed that VerifyKeptPassword deciphers with,
  // so only the key decides the result.
  CipherRun(69, marker, header.PasswordMarker(), cipher, kPasswordMarkerSize);
  return header;
}

// Twenty bytes: nine letters, a NUL, then ten more bytes. VerifyKeptPassword compares only the
// first 10, so the tail never matters.
const std::string kMarker("OVINDRALE\0junk after", 20);

struct KeptCase {
  const char* label;
  std::string key;    // the marker is enciphered with this
  std::string plain;  // marker text before enciphering
  std::string kept;   // the kept password
  bool accepted;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.label; }

class VerifyKeptPasswordTest : public ::testing::TestWithParam<KeptCase> {};

TEST_P(VerifyKeptPasswordTest, ComparesTheDecipheredMarker) {
  const KeptCase& c = GetParam();
  TableHeader header = MarkerHeader(c.key, c.plain);
  // The whole header is compared afterwards, because verifying deciphers into a local buffer and
  // must not write the marker back.
  const TableHeader before = header;
  TableCryptInfo crypt;
  crypt.Encrypted = 1;
  std::memcpy(crypt.Password, c.kept.data(), c.kept.size());
  TableCipher cipher{};
  EXPECT_EQ(VerifyKeptPassword(header.PasswordMarker(), crypt, cipher), c.accepted);
  EXPECT_EQ(std::memcmp(header.data(), before.data(), kTableHeaderSize), 0);
  // The saved permutation must equal a fresh key schedule of the same password, since record units
  // are deciphered from it later.
  if (c.accepted) {  // keyed with the password, ready for the table's units
    TableCipher expected;
    CipherInit(reinterpret_cast<const uint8_t*>(c.kept.data()),
               static_cast<uint16_t>(c.kept.size()), expected);
    EXPECT_EQ(std::memcmp(cipher.saved_permutation, expected.saved_permutation,
                          sizeof expected.saved_permutation),
              0);
  }
}

// In otherCase and prefixOfRight the kept password keys a different permutation, so the marker
// deciphers to other bytes. markerWithoutNul fails on its tenth byte and markerShort on its ninth.
// markerNulAndZeros passes, since MarkerHeader zero-fills the rest and those bytes are not
// compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyKeptPasswordTest,
    ::testing::Values(
        KeptCase{"right", "Kestrel-42", kMarker, "Kestrel-42", true},
        KeptCase{"otherCase", "Kestrel-42", kMarker, "kestrel-42", false},
        KeptCase{"prefixOfRight", "Kestrel-42", kMarker, "Kestrel-4", false},
        KeptCase{"twentyCharacters", "abcdefghijklmnopqrst", kMarker, "abcdefghijklmnopqrst", true},
        KeptCase{"latin1Key", "caf\xE9", kMarker, "caf\xE9", true},
        KeptCase{"markerWithoutNul", "pw", "OVINDRALEX", "pw", false},
        KeptCase{"markerShort", "pw", std::string("OVINDRAL\0E", 10), "pw", false},
        KeptCase{"markerLowerCase", "pw", std::string("ovindrale\0", 10), "pw", false},
        KeptCase{"markerNulAndZeros", "pw", std::string("OVINDRALE\0", 10), "pw", true}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.label); });

// An empty password is turned away before the key schedule, even for a
// marker that the empty key would decipher correctly.
TEST(VerifyKeptPasswordTest, EmptyPasswordIsRejectedBeforeKeying) {
  TableHeader header = MarkerHeader("", kMarker);
  TableCryptInfo crypt;
  crypt.Encrypted = 1;
  TableCipher cipher;
  // Filling the cipher with 0xAB makes any write by the key schedule visible. The memcmp
  // afterwards shows that the early return touched nothing.
  std::memset(&cipher, 0xAB, sizeof cipher);
  TableCipher untouched = cipher;
  EXPECT_FALSE(VerifyKeptPassword(header.PasswordMarker(), crypt, cipher));
  EXPECT_EQ(std::memcmp(&cipher, &untouched, sizeof cipher), 0);
}

}  // namespace
}  // namespace corvex
