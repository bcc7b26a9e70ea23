// The status that the file layer hands back: what a caller decides on (the
// kind) and what it shows (the message) must both survive the trip.
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace corvex {
namespace {

TEST(Status, SuccessCarriesNothing) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), Status::Code::kOk);
  EXPECT_EQ(ok.os_error(), 0);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.ToString(), "OK");
}

TEST(Status, SystemFailureNamesOperationAndFileAndKeepsTheNumber) {
  // The path is quoted in the message and the number is kept apart from it, so a caller can both
  // show and test it.
  const Status status = Status::FromSystem(ENOENT, "open", "dir/ORDERS.kvf");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.os_error(), ENOENT);
  // The expected text is built with strerror, so it is the system's own wording for ENOENT that
  // must appear after the colon.
  EXPECT_EQ(status.message(), std::string("open 'dir/ORDERS.kvf': ") + std::strerror(ENOENT));
  EXPECT_EQ(status.ToString(), "Not found: " + status.message());
}

// ENOSPC, EIO and EACCES have no kind of their own and must all fall to kIoError, while each keeps
// its number.
TEST(Status, KindFollowsTheSystemNumber) {
  const struct {
    int os_error;
    Status::Code code;
  } cases[] = {
      {ENOENT, Status::Code::kNotFound},
      {EEXIST, Status::Code::kExists},
      {EWOULDBLOCK, Status::Code::kInUse},
      {ENOSYS, Status::Code::kNotSupported},
      {EINVAL, Status::Code::kInvalidArgument},
      {ENOSPC, Status::Code::kIoError},
      {EIO, Status::Code::kIoError},
      {EACCES, Status::Code::kIoError},
  };
  for (const auto& c : cases) {
    const Status status = Status::FromSystem(c.os_error, "write", "t.kvf");
    // The number is streamed with a failure so the case that broke can be told apart.
    EXPECT_EQ(status.code(), c.code) << c.os_error;
    EXPECT_EQ(status.os_error(), c.os_error);
  }
}

TEST(Status, ErrorWithoutSystemNumberNamesNoSystemText) {
  const Status status = Status::Error(Status::Code::kInvalidArgument, "seek", "t.kvf");
  EXPECT_EQ(status.os_error(), 0);
  // With no system number the message ends after the quoted path, with no colon.
  EXPECT_EQ(status.message(), "seek 't.kvf'");
  // A failure asked for with the success kind is still a failure.
  EXPECT_FALSE(Status::Error(Status::Code::kOk, "read", "t.kvf").ok());
}

TEST(Status, WordedMessagesAreKeptAsGiven) {
  const Status refused = Status::Refused("the undo file could not be written: No space left");
  EXPECT_TRUE(refused.IsRefused());
  EXPECT_EQ(refused.message(), "the undo file could not be written: No space left");
  const Status worded = Status::WithMessage(Status::Code::kExists, "out/T.kvf exists", EEXIST);
  EXPECT_TRUE(worded.IsExists());
  EXPECT_EQ(worded.os_error(), EEXIST);
  EXPECT_EQ(worded.message(), "out/T.kvf exists");
  EXPECT_FALSE(Status::WithMessage(Status::Code::kOk, "no kind").ok());
}

TEST(Status, CopiesAreIndependent) {
  Status original = Status::FromSystem(EACCES, "create", "a.kvf");
  Status copy = original;
  // Assigning a success to the original must leave the copy intact, since the copy constructor
  // gave the copy its own Rep.
  original = Status::Ok();
  EXPECT_TRUE(original.ok());
  EXPECT_EQ(copy.os_error(), EACCES);
  // rfind from position 0 returns 0 only when the message begins with the operation and file.
  EXPECT_EQ(copy.message().rfind("create 'a.kvf'", 0), 0u);
  Status moved = std::move(copy);
  EXPECT_EQ(moved.os_error(), EACCES);
}

TEST(Result, HoldsAValueOrTheStatus) {
  const Result<uint64_t> value = uint64_t{42};
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42u);
  EXPECT_TRUE(value.status().ok());

  // A Status converts implicitly into the Result, so a failing call can return it as it stands.
  const Result<uint64_t> failed = Status::FromSystem(EIO, "read", "m.KVB");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().os_error(), EIO);
  // With no value, value_or hands back the fallback, here 7.
  EXPECT_EQ(failed.value_or(7), 7u);

  // A success without a value is no value.
  const Result<uint64_t> empty = Status::Ok();
  // Built from Status::Ok(), the result swaps in an invalid-argument failure, so both ok() and
  // status().ok() are false.
  EXPECT_FALSE(empty.ok());
  EXPECT_FALSE(empty.status().ok());
}

TEST(Result, MovesAnOwnedValueOut) {
  Result<std::unique_ptr<int>> result = std::make_unique<int>(5);
  ASSERT_TRUE(result);
  // The rvalue overload of value() moves the pointer out of the result.
  std::unique_ptr<int> owned = std::move(result).value();
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 5);
}

}  // namespace
}  // namespace corvex
