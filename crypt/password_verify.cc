#include "crypt/password_verify.h"

#include <cstring>

namespace corvex {
namespace {

constexpr uint32_t kMarkerSeed = 69;

// Decodes one UTF-8 character at `text[*i]`; returns its code point, or -1
// for a malformed or overlong sequence (one byte is consumed then).
long NextCodePoint(const std::string& text, size_t* i) {
  auto c = static_cast<unsigned char>(text[*i]);
  int extra;
  long cp;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++*i;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    if (*i + k >= text.size() || (static_cast<unsigned char>(text[*i + k]) & 0xC0) != 0x80) {
      ++*i;
      return -1;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[*i + k]) & 0x3F);
  }
  static constexpr long kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[extra]) {
    ++*i;
    return -1;
  }
  *i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

void FillPasswordBuffer(const std::string& utf8, char (&buffer)[21]) {
  std::memset(buffer, 0, sizeof buffer);
  size_t i = 0;
  for (int n = 0; n < 20 && i < utf8.size(); ++n) {
    long cp = NextCodePoint(utf8, &i);
    buffer[n] = (cp >= 0 && cp <= 0xFF) ? static_cast<char>(cp) : '?';
  }
}

bool VerifyKeptPassword(const uint8_t* enciphered, const TableCryptInfo& crypt,
                        TableCipher& cipher) {
  size_t length = strnlen(crypt.Password, 20);
  // An empty key would only give the identity stream; refuse it as wrong.
  if (length == 0) return false;
  CipherInit(reinterpret_cast<const uint8_t*>(crypt.Password), static_cast<uint16_t>(length),
             cipher);
  uint8_t marker[kMarkerBytes];
  CipherRun(kMarkerSeed, enciphered, marker, cipher, kMarkerBytes);
  return std::memcmp(marker, "OVINDRALE", 10) == 0;  // the 10th byte must be the NUL
}

}  // namespace corvex
