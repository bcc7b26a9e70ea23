/*
 * Tests the password dialog's text and VerifyPasswordWithPrompt. A table is built encrypted with a
 * known password, and a recording front end answers the prompt with a scripted string or with
 * Cancel. Each case then checks the outcome, the log file's text, the single prompt shown, and all
 * 21 bytes of the kept password buffer.
 */
#include "passes/password_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadText;
using testing::RecordingFrontEnd;
using testing::TempDir;

// Takes all 21 bytes, trailing zeros included, so a missing or stray byte after the text fails the
// comparison.
std::string BufferBytes(const char (&buffer)[21]) { return std::string(buffer, 21); }

// `text` followed by zero bytes up to 21.
std::string Padded(const std::string& text) { return text + std::string(21 - text.size(), '\0'); }

TEST(PasswordPromptTest, Text) {
  EXPECT_EQ(PasswordPromptText("PEOPLE.KVF"),
            "Table 'PEOPLE.KVF' must be decrypted before Corvex can analyze it.  Enter the table "
            "password below or click cancel to skip this table.");
}

// One scripted answer to the prompt, with the outcome, log text and kept password it must produce.
struct PromptCase {
  const char* label;
  std::optional<std::string> typed;  // nothing: Cancel
  PasswordOutcome outcome;
  std::string log;
  std::string kept;  // the Password field afterwards
};

// Lets gtest print a case by its label rather than by its raw fields.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.label; }

class VerifyPasswordWithPromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(VerifyPasswordWithPromptTest, OutcomeLogAndKeptPassword) {
  const PromptCase& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  LogState state;
  Log log{&state, testing::CreateReadableLog(dir / "corvex.log")};
  ASSERT_TRUE(log.handle);

  // A password of 20 characters (23 UTF-8 bytes as typed): the Latin-1 byte
  // of "é", and "?" for a character that has none.
  testing::TableBuilder table(24);
  table.Encrypt("S\xE9same ?uvre-toi 123", false);
  const TableHeader& header = table.header();
  TableCryptInfo crypt;
  crypt.Encrypted = 1;
  TableCipher cipher{};
  RecordingFrontEnd front_end;
  // With no password entry, the recording front end answers as if Cancel were clicked.
  if (c.typed) front_end.passwords["SECRET.KVF"] = *c.typed;

  RunState run;
  const PassContext pass{run, RealFileSystem(), front_end, log, cipher};
  EXPECT_EQ(VerifyPasswordWithPrompt(pass, "SECRET.KVF", header, crypt), c.outcome);
  // Releases the log's handle so its lines are in the file before it is read back.
  log.handle.reset();
  EXPECT_EQ(ReadText((dir / "corvex.log")), c.log);
  // The prompt is shown exactly once, whether the answer is accepted, rejected or cancelled.
  ASSERT_EQ(front_end.password_prompts.size(), 1u);
  EXPECT_EQ(front_end.password_prompts[0], PasswordPromptText("SECRET.KVF"));
  EXPECT_EQ(BufferBytes(crypt.Password), Padded(c.kept));
  EXPECT_EQ(crypt.Encrypted, 1);
}

const char kInvalid[] = "     Invalid password for table 'SECRET.KVF'\r\n";

// In cutToTwenty, the typed 25 characters keep only their first 20, the same as in right, so that
// answer is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyPasswordWithPromptTest,
    ::testing::Values(PromptCase{"right", "S\xC3\xA9same \xC5\x92uvre-toi 123",
                                 PasswordOutcome::kAccepted, "", "S\xE9same ?uvre-toi 123"},
                      PromptCase{"cutToTwenty", "S\xC3\xA9same \xC5\x92uvre-toi 12345678",
                                 PasswordOutcome::kAccepted, "", "S\xE9same ?uvre-toi 123"},
                      PromptCase{"wrongKeepsTheText", "sesame", PasswordOutcome::kRejected,
                                 kInvalid, "sesame"},
                      PromptCase{"empty", "", PasswordOutcome::kRejected, kInvalid, ""},
                      PromptCase{"cancelled", std::nullopt, PasswordOutcome::kCancelled,
                                 "     Skipping encrypted table 'SECRET.KVF'\r\n", ""}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvex
