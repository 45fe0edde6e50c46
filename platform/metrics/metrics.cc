/*
 * Lets each domain declare a series type during static initialisation; Installed then builds one
 * object of each declared type in a registry, in declaration order, and ScopedMetricsInstall
 * publishes that set through one atomic pointer and puts back the earlier one when it ends. Every
 * declaration must come before the install that is to include it, because a declaration's number
 * is its position in the list.
 */
#include "platform/metrics/metrics.h"

#include <utility>

namespace bk {
namespace metrics {
namespace detail {
// Null means no install; Get() reads it with acquire, and installs write it with release.
std::atomic<const Installed*> installed{nullptr};

namespace {
// Filled during static initialisation, read by every install after it.
std::vector<Declaration>& Declarations() {
  // A function-local static is built on first call, so it exists before any SeriesDeclaration
  // constructor in another translation unit runs during static initialisation.
  static std::vector<Declaration> declarations;
  return declarations;
}
}  // namespace

size_t Declare(Declaration declaration) {
  Declarations().push_back(declaration);
  // The returned number is the position in the list; Installed fills sets_ in the same order, so
  // At(number) finds that domain's series.
  return Declarations().size() - 1;
}
}  // namespace detail

Installed::Installed(prometheus::Registry& registry) {
  const std::vector<detail::Declaration>& declarations = detail::Declarations();
  sets_.reserve(declarations.size());
  try {
    for (const detail::Declaration& d : declarations) sets_.push_back(d.make(registry));
  } catch (...) {
    // If a make throws, this object is never constructed and its destructor never runs, so the
    // series already built are destroyed here with their own destroy functions before rethrowing.
    for (size_t i = 0; i < sets_.size(); ++i) declarations[i].destroy(sets_[i]);
    throw;
  }
}

Installed::~Installed() {
  const std::vector<detail::Declaration>& declarations = detail::Declarations();
  for (size_t i = 0; i < sets_.size(); ++i) declarations[i].destroy(sets_[i]);
}

prometheus::Family<prometheus::Counter>& Counters(prometheus::Registry& r, const std::string& name,
                                                  const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge>& Gauges(prometheus::Registry& r, const std::string& name,
                                              const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

prometheus::Histogram* Durations(prometheus::Registry& r, const std::string& name,
                                 const std::string& help) {
  // Bounds in seconds, from 1 ms up to 60 s; anything longer goes to the +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return &prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add({}, kBuckets);
}

ScopedMetricsInstall::ScopedMetricsInstall(std::shared_ptr<prometheus::Registry> registry)
    : registry_(std::move(registry)),
      installed_(new Installed(*registry_)),
      previous_(detail::installed.exchange(installed_.get(), std::memory_order_acq_rel)) {}

ScopedMetricsInstall::~ScopedMetricsInstall() {
  // The store runs in the destructor body, before installed_ is destroyed, so new Get() calls stop
  // seeing the series before they are deleted.
  detail::installed.store(previous_, std::memory_order_release);
}

}  // namespace metrics
}  // namespace bk
