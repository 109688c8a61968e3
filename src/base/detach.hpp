#pragma once

// Work that nobody waits for (clean-ups after a run, notifications): it runs
// on a thread of its own and may outlive its caller. The daemon does not wait
// for it: it ends with std::_Exit, so no static destructor races what still
// runs. Only tests ask DetachedRunning, to wait until such work has ended.

#include <cstddef>
#include <functional>

namespace quorlane::base {

// Runs fn on a detached thread; fn must own everything it uses. When no
// thread can be made, fn runs on the caller's thread before Detach returns.
void Detach(std::function<void()> fn);

// How many functions handed to Detach have not yet returned.
size_t DetachedRunning();

}  // namespace quorlane::base
