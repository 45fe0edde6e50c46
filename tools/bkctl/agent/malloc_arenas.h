// The allocator setting of a bkctl process that talks to thousands of nodes.
//
// glibc gives every thread that allocates under contention an arena of its
// own (up to eight per core), and memory freed into one arena serves only the
// threads of that arena. A dispatcher's requests are built on its own thread
// and completed on the layer's threads, so each arena keeps its own high-water
// mark of a whole pass in flight: measured over 1,000 nodes, `bkctl dispatch`
// held about twice the library's resident memory per node, and as much as
// the library with a single arena, at no measurable CPU cost (see
// docs/PERFORMANCE.md). The library leaves the allocator to the process that
// embeds it; this is bkctl's choice for its own process.
//
// Threading: call before the process starts its threads (threads that already
// have an arena keep it). Failure: none; an operator's own MALLOC_ARENA_MAX or
// glibc.malloc.arena_max tunable is left in force.
#ifndef BKCORE_TOOLS_BKCTL_MALLOC_ARENAS_H_
#define BKCORE_TOOLS_BKCTL_MALLOC_ARENAS_H_

namespace bk {
namespace cli {

// Makes every thread allocate from one arena, unless the environment already
// sets the number of arenas.
void UseOneMallocArena();

}  // namespace cli
}  // namespace bk

#endif  // BKCORE_TOOLS_BKCTL_MALLOC_ARENAS_H_
