// The daemon tunes its allocator before anything else (cmd/quorlane/serve.cpp);
// measure under the same settings.

#include "base/heap.hpp"

namespace {

[[maybe_unused]] const bool kTuned = [] {
  quorlane::base::TuneHeap();
  return true;
}();

}  // namespace
