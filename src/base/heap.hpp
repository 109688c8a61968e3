#pragma once

namespace quorlane::base {

// Sets how the process's allocator keeps and gives back freed memory. Call
// it once, before any thread starts: the arena cap only binds threads that
// have not allocated yet. Programs and benchmarks that measure the daemon
// call the same.
void TuneHeap();

}  // namespace quorlane::base
