// IsOk: a bk::Status as a gtest assertion that prints the cause when it
// fails: ASSERT_TRUE(IsOk(client->Put(...))). ValueOrFailure: the value of a
// bk::StatusOr, or an empty one after a non-fatal failure that prints the
// cause: auto layer = ValueOrFailure(GrpcLayer::Create(options)).
// Tests only; header only.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "platform/status/status.h"

namespace bk {
namespace test {

inline ::testing::AssertionResult IsOk(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.ToString();
}

template <typename T>
T ValueOrFailure(StatusOr<T> made) {
  if (made.ok()) return std::move(made).value();
  ADD_FAILURE() << made.status().ToString();
  return T{};
}

}  // namespace test
}  // namespace bk
