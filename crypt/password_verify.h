// Verification of a table password against the enciphered marker in the
// table header. On acceptance the cipher stays keyed with the password.
// Asking for a password is the passes' business (passes/password_steps.h).
#pragma once

#include <cstdint>
#include <string>

#include "crypt/table_cipher.h"
#include "run/table_crypt_info.h"

namespace corvex {

// The dialog's `PasswordBuffer` rule applied to `utf8`: each character
// becomes its Latin-1 byte ("?" outside Latin-1, and for a byte that is not
// valid UTF-8), the first 20 are kept, the rest of the 21 bytes is zero.
void FillPasswordBuffer(const std::string& utf8, char (&buffer)[21]);

// The enciphered marker's size in the table header.
inline constexpr uint32_t kMarkerBytes = 20;

// Keys `cipher` with the kept password and compares the header's enciphered
// `marker` (kMarkerBytes). Logs nothing. An empty password is rejected
// before the key schedule.
bool VerifyKeptPassword(const uint8_t* marker, const TableCryptInfo& crypt, TableCipher& cipher);

}  // namespace corvex
