// tavo::promise / future / future_shared_state, the one-shot promise of the
// node queries, as their callers include it. It lives in support/ so that the
// history adapters, which answer with the same shared state, and the key
// change that waits on it see it without depending on the node queries.
#pragma once

#include "support/promise.h"
