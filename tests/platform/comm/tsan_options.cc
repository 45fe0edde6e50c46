// ThreadSanitizer defaults for the suites that run gRPC.
//
// gRPC is a system library built without ThreadSanitizer: the memory it
// allocates, copies and frees through intercepted calls (malloc, memcpy,
// read, free) is ordered by its own uninstrumented atomics, which TSan cannot
// see. ignore_noninstrumented_modules=1 makes TSan disregard those
// intercepted accesses when they come from such a library, instead of
// reporting (and symbolising, which makes a suite crawl) each of them as a
// race with the instrumented code on the other side. TSAN_OPTIONS still
// overrides anything set here.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
