// The password steps of the passes: the check pass asks for a table's
// password and keeps it; the fix pass verifies the kept one.
#pragma once

#include <string>

#include "crypt/password_verify.h"
#include "passes/pass_context.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "table/table_format.h"

namespace corvex {

enum class PasswordOutcome { kCancelled, kRejected, kAccepted };

// The text shown by the password dialog for the table `name`, and its first
// sentence alone, which names the table without the dialog's buttons.
std::string PasswordPromptText(const std::string& name);
std::string PasswordPromptSubject(const std::string& name);

// Asks the pass's front end for the password of `name`, keeps it in
// `crypt`, keys the pass's cipher and compares the marker; logs the skip and
// invalid lines.
PasswordOutcome VerifyPasswordWithPrompt(const PassContext& pass, const std::string& name,
                                         const TableHeader& header, TableCryptInfo& crypt);

}  // namespace corvex
