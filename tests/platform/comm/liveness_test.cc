// The liveness watchdog's arithmetic: the answer time learnt from round trips
// (TCP's retransmission time-out rule between a floor and a ceiling), and the
// per-connection rule of when to probe and when a connection is dead.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/comm/connection_liveness.h"
#include "platform/comm/liveness_estimator.h"

namespace bk {
namespace {

using std::chrono::milliseconds;

// Builds an estimator with the given floor and ceiling, feeds the samples in order and reads the
// time-out as whole milliseconds, truncated. The defaults of 1000 and 15000 are the bounds most
// cases use.
int64_t TimeoutMs(const std::vector<int>& samplesMs, int floorMs = 1000, int ceilingMs = 15000) {
  LivenessEstimator estimator{milliseconds(floorMs), milliseconds(ceilingMs)};
  for (int ms : samplesMs) estimator.AddSample(milliseconds(ms));
  return std::chrono::duration_cast<milliseconds>(estimator.Timeout()).count();
}

// Takes head by value, so the caller's vector is untouched, and appends times copies of ms.
// Nesting builds sequences: Then(Then({}, 10, 5), 3000, 1) is five 10s followed by one 3000.
std::vector<int> Then(std::vector<int> head, int ms, int times) {
  head.insert(head.end(), times, ms);
  return head;
}

// The expected values follow smoothed plus four times the variation, kept between floor and
// ceiling. For two 500 ms samples, the first gives smoothed 500 and variation 250. The second
// leaves smoothed at 500 and moves the variation a quarter of the way toward |500 - 500| = 0, down
// to 187.5. That gives 500 + 4 x 187.5 = 1250.
TEST(LivenessEstimatorTest, AnswerTimeFollowsTheRoundTripsWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<int> samplesMs;
    int floorMs;
    int ceilingMs;
    int64_t expectedMs;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no sample: the floor",                       {},                       1000, 15000, 1000},
      {"idle host: short round trips, the floor",    {2, 3, 2},                1000, 15000, 1000},
      {"first sample: 3x it (itself + 4 x half)",    {500},                    1000, 15000, 1500},
      {"steady 500 ms: the variation shrinks",       {500, 500},               1000, 15000, 1250},
      {"load building up",                           {100, 300, 900, 2700},    1000, 15000, 3787},
      {"short round trips only",                     Then({}, 10, 5),  1000, 15000, 1000},
      {"a sudden late answer raises it at once",     Then(Then({}, 10, 5), 3000, 1), 1000, 15000, 3378},
      {"steady 2 s round trips",                     Then({}, 2000, 30),      1000, 15000, 2000},
      {"load gone: back to the floor",               Then({2000}, 10, 30),    1000, 15000, 1000},
      {"never beyond the ceiling",                   {6000},                   1000, 15000, 15000},
      {"a ceiling at the floor: fixed",              {6000},                   1000, 1000,  1000},
      {"a ceiling below the floor: the floor",       {5000},                   1000, 500,   1000},
      {"a negative sample counts as 0",              {-5},                     1000, 15000, 1000},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The case name goes into the failure message, so a failing row is identified in a table that
    // shares one EXPECT.
    EXPECT_EQ(TimeoutMs(c.samplesMs, c.floorMs, c.ceilingMs), c.expectedMs) << c.name;
  }
}

// Checks the update rule directly. Smoothed is zero before any sample, the first sample sets it,
// and the variation starts at half of it.
TEST(LivenessEstimatorTest, FirstSampleSetsTheSmoothedValueAndHalfOfItAsVariation) {
  LivenessEstimator estimator{milliseconds(1000), milliseconds(15000)};
  EXPECT_EQ(estimator.Smoothed().count(), 0);
  estimator.AddSample(milliseconds(800));
  EXPECT_EQ(estimator.Smoothed(), milliseconds(800));
  EXPECT_EQ(estimator.Variation(), milliseconds(400));
  estimator.AddSample(milliseconds(0));  // |0 - 800| against 400: +100; 800 - 100
  EXPECT_EQ(estimator.Variation(), milliseconds(500));
  // Smoothed moves an eighth of the way toward the sample: 800 + (0 - 800) / 8 = 700. The
  // variation of 500 above was taken against the old 800. Measured against 700 it would be 475, so
  // the variation must be updated before the smoothed value.
  EXPECT_EQ(estimator.Smoothed(), milliseconds(700));
}

// The quiet time runs from the later of busySince and heard. For example, max(10000, 9000) + 1000
// = 11000. An outstanding probe is dead at probeSent plus the answer time (1000 + 1000 = 2000),
// unless heard is at or after probeSent, which clears it. Without a probe out, probing waits for
// the larger of keepalive and answer time: 0 + 5000 in the loaded rows, and still 1000 when the
// answer time is only 500.
TEST(ConnectionLivenessTest, ProbeWhenOverdueDeadAfterTheAnswerTime) {
  struct Case {
    const char* name;
    int64_t now, busySince, heard, probeSent;  // ms; keepalive 1000
    bool mayProbe;
    int64_t answer;
    LivenessStep step;
    int64_t due;  // for kWait
  };
  using S = LivenessStep;
  // clang-format off
  const std::vector<Case> cases = {
      {"busy, quiet less than the keepalive",      500,   0,     0,    0,    true,  1000, S::kWait,  1000},
      {"quiet for the keepalive: probe",           1000,  0,     0,    0,    true,  1000, S::kProbe, 0},
      {"...unless one is out or none is left",     1000,  0,     0,    0,    false, 1000, S::kWait,  2000},
      {"a reply restarts the quiet time",          1500,  0,     800,  0,    true,  1000, S::kWait,  1800},
      {"heard before it got busy: busy counts",    10500, 10000, 9000, 0,    true,  1000, S::kWait,  11000},
      {"probe out, within the answer time",        1999,  0,     0,    1000, false, 1000, S::kWait,  2000},
      {"probe unanswered for the answer time",     2000,  0,     0,    1000, false, 1000, S::kDead,     0},
      {"a loaded host's longer answer time",       3000,  0,     0,    1000, false, 5000, S::kWait,  6000},
      {"...and past it",                           6000,  0,     0,    1000, false, 5000, S::kDead,     0},
      {"a reply after the probe: alive",           2100,  0,     1200, 1000, false, 1000, S::kWait,  2200},
      {"heard at the probe's instant: alive",      1500,  0,     1000, 1000, true,  1000, S::kWait,  2000},
      {"alive, then quiet again: next probe",      2200,  0,     1200, 1000, true,  1000, S::kProbe, 0},
      {"loaded: not probed before answer time",    2000,  0,     0,    0,    true,  5000, S::kWait,  5000},
      {"...then probed",                           5000,  0,     0,    0,    true,  5000, S::kProbe, 0},
      {"loaded: quiet since the last reply",       6000,  0,     2000, 0,    true,  5000, S::kWait,  7000},
      {"short answer time: the keepalive",         700,   0,     0,    0,    true,  500,  S::kWait,  1000},
  };
  // clang-format on
  const int64_t ms = 1000000;
  for (const Case& c : cases) {
    // Seeded with -1 so that a kWait result which never wrote due cannot pass by chance. due is
    // compared only for kWait rows.
    int64_t due = -1;
    const LivenessStep step =
        NextLivenessStep(c.now * ms, c.busySince * ms, c.heard * ms, c.probeSent * ms, c.mayProbe,
                         1000 * ms, c.answer * ms, &due);
    EXPECT_EQ(step, c.step) << c.name;
    if (c.step == S::kWait) {
      EXPECT_EQ(due, c.due * ms) << c.name;
    }
  }
}

// The answer time: the round-trip time-out, unless answering the other
// waiting connections at the rate answers come in, or twice the age of the
// oldest request answered lately, takes longer.
TEST(ConnectionLivenessTest, AnswerTimeCoversTheQueueAndTheOldestAnswerOfTheOtherConnections) {
  // The answer time is the largest of three values, clamped to the floor and ceiling. The first is
  // the round-trip time-out. The second is four times the time the other busy connections take at
  // the answer rate: 1999 / 1000 s x 4 = 7996 ms, or 5000 / 1000 x 4 = 20000, which beats 2 x
  // 3000. The third is twice the oldest recent answer: 9000 gives 18000. With others waiting and a
  // rate of 0 the queue term is unbounded, so the ceiling is chosen.
  struct Case {
    const char* name;
    int64_t roundTripTimeout;  // ms; floor 1000, ceiling 30000
    int otherBusy;
    double answersPerSecond;
    int64_t oldestAnswered;  // ms
    int64_t expected;        // ms
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"alone: the round-trip time-out",              1000,  0,     0,    0,     1000},
      {"alone on a loaded path",                      3000,  0,     0,    0,     3000},
      {"alone, recent answers fast",                  1000,  0,     0,    20,    1000},
      {"a few others, answers flowing",               1000,  7,     50,   0,     1000},
      {"a burst: 1,999 others at 1,000 a second, x4", 1000,  1999,  1000, 0,     7996},
      {"the queue never beyond the ceiling",          1000,  9999,  100,  0,     30000},
      {"others wait and nothing is answered",         1000,  3,     0,    0,     30000},
      {"a longer round-trip time-out wins",           8000,  100,   1000, 0,     8000},
      {"others answered fast: the time-out",          1000,  100,   5000, 0,     1000},
      {"never below the floor",                       0,     0,     0,    0,     1000},
      {"a pass's tail: few left, answers 16 s old",   4000,  300,   600,  16000, 30000},
      {"answers 9 s old: twice that",                 4000,  300,   600,  9000,  18000},
      {"the queue longer than the oldest answer",     1000,  5000,  1000, 3000,  20000},
      {"a slow reply lately, a lone silent peer",     1000,  0,     0,    3000,  6000},
      {"the oldest answer never beyond the ceiling",  1000,  0,     0,    90000, 30000},
  };
  // clang-format on
  const int64_t ms = 1000000;
  // Every value is scaled to nanoseconds, with floor 1000 ms and ceiling 30000 ms. The result is
  // divided back to whole milliseconds for comparison.
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerTime(c.roundTripTimeout * ms, c.otherBusy, c.answersPerSecond,
                         c.oldestAnswered * ms, 1000 * ms, 30000 * ms) /
                  ms,
              c.expected)
        << c.name;
  }
}

// The oldest answer is remembered for one to two windows, then forgotten.
TEST(ConnectionLivenessTest, RecentMaxKeepsTheLargestOfTheLastWindows) {
  // Windows start at multiples of the window length, and Get returns the larger of the current and
  // the previous window's maximum. At 4 s the window is 4 to 6 and the previous one, 2 to 4, held
  // 4. The 5 added at 0 is therefore gone. At 25 s both the current window, 24 to 26, and the
  // previous one, 22 to 24, are empty, so the result is 0.
  struct Step {
    int64_t now;    // s; window 2 s
    int64_t added;  // 0: nothing added
    int64_t expected;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {0,  0,  0},   // nothing yet
      {0,  5,  5},
      {1,  3,  5},   // the larger one stays
      {2,  0,  5},   // a new window: the last one still counts
      {3,  4,  5},
      {4,  0,  4},   // the 5 is two windows old
      {5,  9,  9},
      {6,  0,  9},   // window from 6: the last held 9
      {8,  0,  0},   // window from 8: the one from 6 held nothing
      {20, 7,  7},   // after a long gap: only what is new
      {21, 0,  7},
      {25, 0,  0},   // more than two windows later: forgotten
  };
  // clang-format on
  const int64_t s = 1000000000;
  // The window is 2 s, expressed in nanoseconds like every time passed to Add and Get.
  RecentMax recent(2 * s);
  for (const Step& step : steps) {
    // An added value of 0 marks a step with no Add, so this test never records a zero. Get runs on
    // every step, including right after an Add.
    if (step.added != 0) recent.Add(step.now * s, step.added * s);
    EXPECT_EQ(recent.Get(step.now * s), step.expected * s) << "at " << step.now << " s";
  }
}

}  // namespace
}  // namespace bk
