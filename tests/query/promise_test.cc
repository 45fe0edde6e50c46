// The one-shot promise: the value crosses threads intact, a value set before
// anyone waits is kept, and the shared state outlives the promise that made it.
#include "query/promise.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "proto/bkcore.pb.h"

namespace {

TEST(PromiseTest, ValueSetBeforeWaitingOutlivesThePromise) {
  tavo::future<std::string> future(nullptr);
  boost::shared_ptr<tavo::future_shared_state<std::string>> state;
  {
    tavo::promise<std::string> promise;
    promise.set_value("0x5000c500a1b2c3d4");
    future = promise.get_future();
    state = promise.shared_state();
    EXPECT_TRUE(state->valueStored);
    EXPECT_FALSE(state->valueTaken);
  }
  EXPECT_EQ(future.get(), "0x5000c500a1b2c3d4");
  EXPECT_TRUE(state->valueTaken);
}

TEST(PromiseTest, ProtobufValueCrossesThreads) {
  for (int i = 0; i < 200; ++i) {
    tavo::promise<GetLunWwnReply> promise;
    tavo::future<GetLunWwnReply> future = promise.get_future();
    std::thread completion([&promise, i] {
      GetLunWwnReply reply;
      reply.add_wwn("wwn-" + std::to_string(i));
      reply.add_wwn("second");
      promise.set_value(reply);
    });
    GetLunWwnReply got = future.get();
    completion.join();
    ASSERT_EQ(got.wwn_size(), 2);
    EXPECT_EQ(got.wwn(0), "wwn-" + std::to_string(i));
  }
}

}  // namespace
