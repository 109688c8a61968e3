// The daemon keeps freed memory instead of returning it to the kernel
// (cmd/quorlane/serve.cpp); measure under the same allocator settings.

#include <malloc.h>

namespace {

[[maybe_unused]] const bool kTuned = [] {
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}();

}  // namespace
