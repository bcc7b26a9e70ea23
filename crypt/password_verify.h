// Verification of a table password against the enciphered marker in the
// table header. On acceptance the cipher stays keyed with the password.
#pragma once

#include <string>

#include "app/front_end.h"
#include "app/log_file.h"
#include "crypt/table_cipher.h"
#include "crypt/table_crypt_info.h"
#include "table/table_format.h"

namespace corvex {

enum class PasswordOutcome { kCancelled, kRejected, kAccepted };

// The dialog's `PasswordBuffer` rule applied to `utf8`: each character
// becomes its Latin-1 byte ("?" outside Latin-1, and for a byte that is not
// valid UTF-8), the first 20 are kept, the rest of the 21 bytes is zero.
void FillPasswordBuffer(const std::string& utf8, char (&buffer)[21]);

// The text shown by the password dialog for the table `name`.
std::string PasswordPromptText(const std::string& name);

// Asks the front end for the password of `name`, keeps it in `crypt`, keys
// `cipher` and compares the marker; logs the skip and invalid lines.
PasswordOutcome VerifyPasswordWithPrompt(const std::string& name, const TableHeader& header,
                                         TableCryptInfo& crypt, TableCipher& cipher, Log& log,
                                         FrontEnd& front_end);

// Keys `cipher` with the kept password and compares the marker. Logs
// nothing. An empty password is rejected before the key schedule.
bool VerifyKeptPassword(const TableHeader& header, const TableCryptInfo& crypt,
                        TableCipher& cipher);

}  // namespace corvex
