// IsOk: a bk::Status as a gtest assertion that prints the cause when it
// fails: ASSERT_TRUE(IsOk(client->Put(...))). Tests only; header only.
#pragma once

#include <gtest/gtest.h>

#include "platform/status/status.h"

namespace bk {
namespace test {

inline ::testing::AssertionResult IsOk(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.ToString();
}

}  // namespace test
}  // namespace bk
