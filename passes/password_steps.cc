// The password steps of the passes: the check pass asks the front end for
// an encrypted table's password and verifies it against the header's
// marker.
//
// Relies on: a header whose signature was found and which says the table
// is encrypted.
//
// Leaves behind: the password kept in the table's crypt info and the cipher
// keyed with it, for the rest of the check and for the fix pass; the skip
// or invalid-password line in the log when it was not accepted.

#include "passes/password_steps.h"

namespace corvex {

std::string PasswordPromptSubject(const std::string& name) {
  return "Table '" + name + "' must be decrypted before Corvex can analyze it.";
}

std::string PasswordPromptText(const std::string& name) {
  return PasswordPromptSubject(name) +
         "  Enter the table password below or click cancel to skip this table.";
}

PasswordOutcome VerifyPasswordWithPrompt(const PassContext& pass, const std::string& name,
                                         const TableHeader& header, TableCryptInfo& crypt) {
  Log& log = pass.log;
  std::string typed;
  if (!pass.front_end.AskPassword(name, PasswordPromptText(name), &typed)) {
    Report(log, LogText::kNoPassword, {name});
    return PasswordOutcome::kCancelled;
  }
  FillPasswordBuffer(typed, crypt.Password);
  if (!VerifyKeptPassword(header.PasswordMarker(), crypt, pass.cipher)) {
    Report(log, LogText::kBadPassword, {name});
    return PasswordOutcome::kRejected;
  }
  return PasswordOutcome::kAccepted;
}

}  // namespace corvex
