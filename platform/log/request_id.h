// TAVOTSP / TSP_RequestID: the request identifier of the calling thread.
//
// Every thread has its own identifier, starting at 0; whoever serves a request
// sets it so that the records written on its behalf can be tied together.
// `TSP_RequestID.get()` returns a pointer to the calling thread's value, valid
// for the life of that thread.
#pragma once

#include <cstdint>

class TAVOTSP {
 public:
  uint64_t* get() const;
};

extern TAVOTSP TSP_RequestID;
