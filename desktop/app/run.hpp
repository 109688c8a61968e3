#pragma once

namespace quorlane::desktop {

// Builds and runs the shell; the process ends inside, with the exit status.
int Run();

}  // namespace quorlane::desktop
