/*
 * Keeps one request identifier per thread, starting at zero.
 */
#include "platform/log/request_id.h"

TAVOTSP TSP_RequestID;

uint64_t* TAVOTSP::get() const {
  thread_local uint64_t value = 0;
  return &value;
}
