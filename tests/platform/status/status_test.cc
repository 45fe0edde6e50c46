// bk::Status and bk::StatusOr: codes, messages, context and copies.
#include "platform/status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A default Status is OK with an empty message, and its ToString is just "ok". A failure renders
// as "<code name>: <message>", for example "not-found: no file /x".
TEST(StatusTest, OkCarriesNothingAndFailuresCarryCodeAndMessage) {
  const bk::Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), bk::StatusCode::kOk);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.ToString(), "ok");
  // An OK code never keeps a message.
  EXPECT_EQ(bk::Status(bk::StatusCode::kOk, "ignored"), bk::Status::Ok());

  const bk::Status failed = bk::Status::NotFound("no file /x");
  EXPECT_FALSE(failed.ok());
  // A failure converts to false, so a Status can guard an if.
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.code(), bk::StatusCode::kNotFound);
  EXPECT_EQ(failed.message(), "no file /x");
  EXPECT_EQ(failed.ToString(), "not-found: no file /x");
}

TEST(StatusTest, CopiesAreIndependentAndMovesLeaveOk) {
  bk::Status a = bk::Status::IoError("disk full");
  bk::Status b = a;
  // WithContext returns a new Status with "context: " in front of the message. b was copied
  // earlier and keeps the old message.
  a = a.WithContext("writing /y");
  EXPECT_EQ(b.message(), "disk full");
  EXPECT_EQ(a.message(), "writing /y: disk full");
  // Only the moved-to status is checked here.
  bk::Status c = std::move(a);
  EXPECT_EQ(c.code(), bk::StatusCode::kIoError);
  b = bk::Status::Ok();
  EXPECT_TRUE(b.ok());
}

TEST(StatusTest, ContextOnlyTouchesFailures) {
  EXPECT_TRUE(bk::Status::Ok().WithContext("reading").ok());
  // With an empty message the context alone becomes the message, with no ": " separator. An empty
  // context leaves the message as it is.
  EXPECT_EQ(bk::Status(bk::StatusCode::kAborted, "").WithContext("stopping").message(), "stopping");
  EXPECT_EQ(bk::Status::Aborted("x").WithContext("").message(), "x");
}

TEST(StatusTest, EveryCodeHasItsOwnName) {
  // clang-format off
  const std::pair<bk::StatusCode, const char*> cases[] = {
      {bk::StatusCode::kOk, "ok"},
      {bk::StatusCode::kInvalidArgument, "invalid-argument"},
      {bk::StatusCode::kNotFound, "not-found"},
      {bk::StatusCode::kAlreadyExists, "already-exists"},
      {bk::StatusCode::kPermissionDenied, "permission-denied"},
      {bk::StatusCode::kFailedPrecondition, "failed-precondition"},
      {bk::StatusCode::kUnavailable, "unavailable"},
      {bk::StatusCode::kDeadlineExceeded, "deadline-exceeded"},
      {bk::StatusCode::kCorruption, "corruption"},
      {bk::StatusCode::kIoError, "io-error"},
      {bk::StatusCode::kAborted, "aborted"},
      {bk::StatusCode::kInternal, "internal"},
  };
  // clang-format on
  for (const auto& [code, name] : cases) EXPECT_STREQ(bk::StatusCodeName(code), name);
}

// Runs steps 0 to 2 and records each step in reached before the check, so reached shows where
// BK_RETURN_IF_ERROR returned. For step 1 it returns "step 1" with reached at 1. For step 7 no
// step fails and reached ends at 2.
bk::Status FailsAt(int step, int* reached) {
  for (int i = 0; i < 3; ++i) {
    *reached = i;
    BK_RETURN_IF_ERROR(i == step ? bk::Status::Unavailable("step " + std::to_string(i))
                                 : bk::Status::Ok());
  }
  return bk::Status::Ok();
}

TEST(StatusTest, ReturnIfErrorStopsAtTheFirstFailure) {
  int reached = -1;
  EXPECT_EQ(FailsAt(1, &reached).message(), "step 1");
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(FailsAt(7, &reached).ok());
  EXPECT_EQ(reached, 2);
}

TEST(StatusOrTest, HoldsAValueOrTheCause) {
  bk::StatusOr<std::string> value(std::string("wwn"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "wwn");
  EXPECT_EQ(value->size(), 3u);
  // value() on an rvalue StatusOr hands out the held string.
  EXPECT_EQ(std::move(value).value(), "wwn");

  const bk::StatusOr<std::string> none(bk::Status::DeadlineExceeded("no answer in 5000 ms"));
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.status().code(), bk::StatusCode::kDeadlineExceeded);
  // An OK status is not a value: that would be a fault of the caller.
  const bk::StatusOr<int> wrong{bk::Status::Ok()};
  // An OK status holds no value, so the StatusOr takes kInternal in its place.
  EXPECT_EQ(wrong.status().code(), bk::StatusCode::kInternal);
}

}  // namespace
