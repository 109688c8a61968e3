#include "base/heap.hpp"

#include <malloc.h>

namespace quorlane::base {

void TuneHeap() {
  // The daemon builds and drops the same large buffers all day: a prompt of
  // a few hundred kilobytes per launch, the whole queue read every tick.
  // Handing each back to the kernel on free and faulting it in again on the
  // next allocation cost more than the work itself; a long-lived process
  // keeps them instead. A heap top past the largest block kept in the heap
  // is a rarer burst (a large body or answer) and goes back once freed: a
  // thread's heap is 64 MiB at most, so with a higher threshold no thread
  // but the main one ever gave memory back.
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Every connection has a thread, and glibc gives threads up to eight
  // arenas per core. An arena other than the main one keeps its free top up
  // to the threshold above, and malloc_trim gives back only the main one's:
  // after a busy minute some 60 arenas held 30 MiB each for good, and even
  // one more arena kept over 25 MiB. With the main arena alone, the
  // scheduler's trim returns it all; the threads' own caches keep small
  // allocations off its lock.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace quorlane::base
