// DatabaseAdapterInterface: the calling process's database adapter, as the
// key-change procedure sees it.
//
// UpdateHistoryRecords starts the re-encryption of the secrets of the history
// records and returns at once the shared state of its result; the adapter sets
// the value (0 success, anything else failure) on its own thread when done.
// The meaning of the two arguments is the adapter's own.
//
// LastRunStatus gives the cause of the last run as a value once its result is
// there; an adapter that keeps none answers OK, and the caller then names the
// result alone.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "platform/status/status.h"
#include "support/promise.h"

class DatabaseAdapterInterface {
 public:
  virtual ~DatabaseAdapterInterface() = default;
  virtual boost::shared_ptr<tavo::future_shared_state<int32_t>> UpdateHistoryRecords(
      uint64_t& progress, int32_t flags) = 0;
  virtual bk::Status LastRunStatus() const { return bk::Status::Ok(); }
};
