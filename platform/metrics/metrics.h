// Metrics: the library's Prometheus series, filled only when the hosting
// process installs a registry.
//
// A process that wants metrics creates a prometheus::Registry, installs it
// with ScopedMetricsInstall for as long as the library may run, and exposes
// the registry itself: an HTTP endpoint belongs to the process (the node
// agent, bkctl dispatch), never to the library.
//
// Each domain declares its own series beside the code that moves them: a
// struct whose constructor registers them in a registry, declared once with
// SeriesDeclaration, and an accessor that domain code asks:
//
//   // vault_metrics.h
//   struct VaultSeries { explicit VaultSeries(prometheus::Registry& r); prometheus::Counter* ok; };
//   const VaultSeries* VaultMetrics();  // null when nothing is installed
//   // vault_metrics.cc
//   const metrics::SeriesDeclaration<VaultSeries> kSeries;
//   const VaultSeries* VaultMetrics() { return kSeries.Get(); }
//   // vault.cc
//   if (const VaultSeries* m = VaultMetrics()) m->ok->Increment();
//
// Installing creates the series of every domain linked into the process, all
// up front, so a scrape shows each at 0 before it first moves. With nothing
// installed an accessor is one atomic load that yields null, so the hot
// paths pay nothing more and nothing is collected.
//
// Names follow Prometheus conventions (docs/monitoring.md lists them): the
// bkcore_ prefix, base units, _total for counters, _seconds for durations.
// Label values come from small fixed sets only: no node address, session,
// key, secret or free text ever becomes a label; labels named after an enum
// come from a function that switches over the enum, so a new value cannot go
// unnamed.
//
// Ownership: ScopedMetricsInstall owns the series it installs and shares the
// registry; it must outlive every thread that may still call into the library
// (as the installed communication layer must). Installs nest: the destructor
// puts back whatever was installed before it.
//
// Threads: accessors and the updates of the series from any thread. Install
// and remove from one thread (the process's start and shutdown); series are
// declared during static initialisation only.
//
// Failure: installing throws what prometheus-cpp throws when one of the
// names is already registered in the registry as another type.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace bk {
namespace metrics {

// The series of every declared domain for one installed registry.
class Installed {
 public:
  explicit Installed(prometheus::Registry& registry);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The series of the declaration numbered `index`.
  const void* At(size_t index) const { return sets_[index]; }

 private:
  std::vector<void*> sets_;
};

namespace detail {
extern std::atomic<const Installed*> installed;

struct Declaration {
  void* (*make)(prometheus::Registry& registry);
  void (*destroy)(void* series);
};
// Adds a domain's series to every later install; its number.
size_t Declare(Declaration declaration);
}  // namespace detail

// What is installed, or null.
inline const Installed* Get() { return detail::installed.load(std::memory_order_acquire); }

// Declares the series struct `T` (constructed from a prometheus::Registry&)
// for every install: one namespace-scope constant per domain, in the .cc
// that also defines the domain's accessor.
template <typename T>
class SeriesDeclaration {
 public:
  SeriesDeclaration() : index_(detail::Declare({&Make, &Destroy})) {}
  // The installed series, or null.
  const T* Get() const {
    const Installed* installed = metrics::Get();
    return installed ? static_cast<const T*>(installed->At(index_)) : nullptr;
  }

 private:
  static void* Make(prometheus::Registry& registry) { return new T(registry); }
  static void Destroy(void* series) { delete static_cast<T*>(series); }
  const size_t index_;
};

// Adds one to a counter of installed series, if any:
//   Count(DispatchMetrics(), &DispatchSeries::dispatcherSendsRefused);
template <typename T>
void Count(const T* series, prometheus::Counter* T::*counter) {
  if (series) (series->*counter)->Increment();
}

// The families a domain registers its series in.
prometheus::Family<prometheus::Counter>& Counters(prometheus::Registry& registry,
                                                  const std::string& name, const std::string& help);
prometheus::Family<prometheus::Gauge>& Gauges(prometheus::Registry& registry,
                                              const std::string& name, const std::string& help);
// A histogram of durations in seconds, from a loopback round trip to a pass
// over a large cluster.
prometheus::Histogram* Durations(prometheus::Registry& registry, const std::string& name,
                                 const std::string& help);

class ScopedMetricsInstall {
 public:
  explicit ScopedMetricsInstall(std::shared_ptr<prometheus::Registry> registry);
  ~ScopedMetricsInstall();
  ScopedMetricsInstall(const ScopedMetricsInstall&) = delete;
  ScopedMetricsInstall& operator=(const ScopedMetricsInstall&) = delete;

  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Installed> installed_;
  const Installed* previous_;
};

// Measures one duration into `histogram` (null: measures nothing, reads no
// clock) when it goes out of scope.
class DurationTimer {
 public:
  explicit DurationTimer(prometheus::Histogram* histogram) : histogram_(histogram) {
    if (histogram_) start_ = std::chrono::steady_clock::now();
  }
  ~DurationTimer() {
    if (histogram_) {
      histogram_->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
  }
  DurationTimer(const DurationTimer&) = delete;
  DurationTimer& operator=(const DurationTimer&) = delete;

 private:
  prometheus::Histogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace metrics
}  // namespace bk
