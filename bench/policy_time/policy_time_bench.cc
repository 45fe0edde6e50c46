// Policy calendar cost next to the C library calls it cannot avoid, in the
// same run, with logging filtered out (as in production at the default level
// for levels 0 and 1; level 2 and 3 lines are filtered here too so that only
// the arithmetic is measured):
//  - CalcExpirationTime per unit vs bare localtime_r + mktime;
//  - CalTimeWindow over ten windows (the tenth matches) vs a bare jsoncpp walk
//    of the same description plus one localtime_r, in separate loops and
//    alternating in one loop (the headline figure on a shared machine);
//  - DayCondition::Test per call (absolute), with ExtendedTime::Init beside it.
// Local time is Europe/Berlin. Figures are medians of three repetitions (CPU
// time); the ratio table follows Google Benchmark's own output.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/paired_timing.h"
#include "platform/log/log_proxy.h"
#include "policy_time/day_condition.h"
#include "policy_time/extended_time.h"
#include "policy_time/policy_time_calc.h"
#include "policy_time/time_window_calculator.h"

namespace {

using boost::posix_time::ptime;

constexpr int kInputs = 64;

// Three short repetitions; the console shows their mean, median and spread.
void Measure(benchmark::internal::Benchmark* b) {
  b->MinTime(0.1)->Repetitions(3)->DisplayAggregatesOnly(true);
}
constexpr int64_t kFirstSecond = 1704067200;  // 2024-01-01 00:00:00 UTC

// Creation moments spread over a year (one every ~5.7 days, varying time of day).
std::vector<time_t> Seconds() {
  std::vector<time_t> s;
  for (int i = 0; i < kInputs; ++i) s.push_back(kFirstSecond + i * 493417LL);
  return s;
}

std::vector<ptime> Moments() {
  std::vector<ptime> m;
  for (time_t t : Seconds()) m.push_back(PolicyTimeCalc::ToPtime(static_cast<uint64_t>(t)));
  return m;
}

void BM_CalcExpiration(benchmark::State& state) {
  const auto unit = static_cast<POLICY_SPECIFIC_EXPIRATION_UNIT_E>(state.range(0));
  const std::vector<ptime> moments = Moments();
  const std::vector<time_t> seconds = Seconds();
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t value =
        unit == POLICY_SPECIFIC_EXPIRATION_DATE ? static_cast<uint64_t>(seconds[i % kInputs]) : 3;
    benchmark::DoNotOptimize(PolicyTimeCalc::CalcExpirationTime(moments[i % kInputs], unit, value));
    ++i;
  }
}
BENCHMARK(BM_CalcExpiration)
    ->DenseRange(0, 4)
    ->MinTime(0.2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// What any expiration computation in local time must do: break a moment down
// and build the target moment back (the same for every unit; run once per unit
// so that each figure has its baseline beside it).
void BM_CalcExpiration_Baseline(benchmark::State& state) {
  const std::vector<time_t> seconds = Seconds();
  size_t i = 0;
  for (auto _ : state) {
    std::tm tm;
    localtime_r(&seconds[i % kInputs], &tm);
    tm.tm_mday += 3;
    tm.tm_isdst = -1;
    benchmark::DoNotOptimize(mktime(&tm));
    ++i;
  }
}
BENCHMARK(BM_CalcExpiration_Baseline)->DenseRange(0, 4)->Apply(Measure);

// Each unit alternating with its baseline in batches of 100 calls (see
// bench/paired_timing.h): the headline ratios on a shared machine.
void BM_CalcExpirationPaired(benchmark::State& state) {
  const auto unit = static_cast<POLICY_SPECIFIC_EXPIRATION_UNIT_E>(state.range(0));
  const std::vector<ptime> moments = Moments();
  const std::vector<time_t> seconds = Seconds();
  constexpr int kBatch = 100;
  size_t i = 0;
  auto ours = [&] {
    for (int k = 0; k < kBatch; ++k, ++i) {
      const uint64_t value =
          unit == POLICY_SPECIFIC_EXPIRATION_DATE ? static_cast<uint64_t>(seconds[i % kInputs]) : 3;
      benchmark::DoNotOptimize(
          PolicyTimeCalc::CalcExpirationTime(moments[i % kInputs], unit, value));
    }
  };
  auto theirs = [&] {
    for (int k = 0; k < kBatch; ++k, ++i) {
      std::tm tm;
      localtime_r(&seconds[i % kInputs], &tm);
      tm.tm_mday += 3;
      tm.tm_isdst = -1;
      benchmark::DoNotOptimize(mktime(&tm));
    }
  };
  bk::bench::RunPaired(state, kBatch, ours, theirs);
}
BENCHMARK(BM_CalcExpirationPaired)->DenseRange(0, 4)->Iterations(1000);

// Ten windows, none holding the creation minute but the last one.
Json::Value TenWindows() {
  Json::Value timming(Json::objectValue);
  Json::Value& times = timming["times_of_day"];
  for (int k = 0; k < 9; ++k) {
    Json::Value window(Json::objectValue);
    window["from"] = 1000 + k * 10;
    window["to"] = 1005 + k * 10;
    times.append(window);
  }
  Json::Value all(Json::objectValue);
  all["from"] = 0;
  all["to"] = 1439;
  times.append(all);
  return timming;
}

void BM_CalTimeWindow10(benchmark::State& state) {
  const Json::Value timming = TenWindows();
  const std::vector<time_t> seconds = Seconds();
  const TimeWindowCalculator calc;
  size_t i = 0;
  for (auto _ : state) {
    TimeWindow win;
    calc.CalTimeWindow(timming, static_cast<uint64_t>(seconds[i % kInputs]), win);
    benchmark::DoNotOptimize(win);
    ++i;
  }
}
BENCHMARK(BM_CalTimeWindow10)->Apply(Measure);

// What any reader of the description must do: walk "times_of_day" with plain
// jsoncpp, reading "from" and "to" of each element, and convert the creation
// moment to local time once.
long BareWalk(const Json::Value& timming, const time_t& seconds) {
  long sum = 0;
  for (const Json::Value& window : timming["times_of_day"]) {
    sum += window["from"].asInt() + window["to"].asInt();
  }
  std::tm tm;
  localtime_r(&seconds, &tm);
  return sum + tm.tm_hour * 60 + tm.tm_min;
}

void BM_CalTimeWindow10_Baseline(benchmark::State& state) {
  const Json::Value timming = TenWindows();
  const std::vector<time_t> seconds = Seconds();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BareWalk(timming, seconds[i % kInputs]));
    ++i;
  }
}
BENCHMARK(BM_CalTimeWindow10_Baseline)->Apply(Measure);

// CalTimeWindow and its baseline alternating in batches of 100 calls (see
// bench/paired_timing.h): the headline ratio on a shared machine.
void BM_CalTimeWindow10Paired(benchmark::State& state) {
  const Json::Value timming = TenWindows();
  const std::vector<time_t> seconds = Seconds();
  const TimeWindowCalculator calc;
  constexpr int kBatch = 100;
  size_t i = 0;
  auto ours = [&] {
    for (int k = 0; k < kBatch; ++k, ++i) {
      TimeWindow win;
      calc.CalTimeWindow(timming, static_cast<uint64_t>(seconds[i % kInputs]), win);
      benchmark::DoNotOptimize(win);
    }
  };
  auto theirs = [&] {
    for (int k = 0; k < kBatch; ++k, ++i) {
      benchmark::DoNotOptimize(BareWalk(timming, seconds[i % kInputs]));
    }
  };
  bk::bench::RunPaired(state, kBatch, ours, theirs);
}
BENCHMARK(BM_CalTimeWindow10Paired)->Iterations(2000);

DayCondition Weekdays() {
  DayCondition c;
  c.week_days = std::bitset<7>("0111110");
  c.month_weeks.set();
  c.month_days.set();
  c.last_day_excluded = true;
  return c;
}

void BM_DayConditionTest(benchmark::State& state) {
  const DayCondition condition = Weekdays();
  std::vector<ExtendedTime> days(kInputs);
  const std::vector<ptime> moments = Moments();
  for (int k = 0; k < kInputs; ++k) days[k].Init(moments[k]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(condition.Test(days[i % kInputs]));
    ++i;
  }
}
BENCHMARK(BM_DayConditionTest)->Apply(Measure);

void BM_ExtendedTimeInit(benchmark::State& state) {
  const std::vector<ptime> moments = Moments();
  size_t i = 0;
  for (auto _ : state) {
    ExtendedTime t;
    t.Init(moments[i % kInputs]);
    benchmark::DoNotOptimize(t);
    ++i;
  }
}
BENCHMARK(BM_ExtendedTimeInit)->Apply(Measure);

// Keeps the median CPU time per iteration of every benchmark (CPU time: the
// machine is shared, and wall time counts the other processes' turns).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> ns;
  std::map<std::string, double> paired;
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& r : reports) {
      if (r.run_name.function_name.find("Paired") != std::string::npos) {
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        for (const auto& c : r.counters) paired[name + " " + c.first] = c.second;
      }
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      ns[name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(reports);
  }
};

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  bk::log::SetLevel(5);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const char* units[] = {"DATE", "DAYS", "WEEKS", "MONTHS", "YEARS"};
  std::printf("\n%-34s %10s %10s %7s %6s\n", "benchmark", "figure", "baseline", "ratio", "goal");
  auto row = [&](const std::string& label, const std::string& name, const std::string& base,
                 const char* goal) {
    if (!reporter.ns.count(name) || !reporter.ns.count(base)) return;
    const double f = reporter.ns[name], b = reporter.ns[base];
    std::printf("%-34s %8.1fns %8.1fns %6.2fx %6s\n", label.c_str(), f, b, f / b, goal);
  };
  for (int u = 0; u < 5; ++u) {
    row(std::string("CalcExpirationTime ") + units[u], "BM_CalcExpiration/" + std::to_string(u),
        "BM_CalcExpiration_Baseline/" + std::to_string(u), "1.3x");
  }
  row("CalTimeWindow, 10 windows", "BM_CalTimeWindow10", "BM_CalTimeWindow10_Baseline", "1.3x");
  auto pairedRow = [&](const std::string& label, const std::string& name, const char* goal) {
    if (!reporter.paired.count(name + " cpu_ns")) return;
    const double f = reporter.paired[name + " cpu_ns"], b = reporter.paired[name + " base_cpu_ns"];
    std::printf("%-34s %8.1fns %8.1fns %6.2fx %6s\n", label.c_str(), f, b, f / b, goal);
  };
  for (int u = 0; u < 5; ++u) {
    pairedRow(std::string("CalcExpirationTime ") + units[u] + ", paired",
              "BM_CalcExpirationPaired/" + std::to_string(u), "1.3x");
  }
  pairedRow("CalTimeWindow, 10 windows, paired", "BM_CalTimeWindow10Paired", "1.3x");
  for (const char* name : {"BM_DayConditionTest", "BM_ExtendedTimeInit"}) {
    if (reporter.ns.count(name)) std::printf("%-34s %8.1fns\n", name + 3, reporter.ns[name]);
  }
  benchmark::Shutdown();
  return 0;
}
