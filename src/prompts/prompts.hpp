#pragma once

// The instruction texts the agent is given, compiled in from prompts/*.md at
// build time and never changed at run time. Each is Markdown ending with one
// line feed. Their placeholders (${WORKTREE_PATH}, ${BRANCH},
// ${DEFAULT_BRANCH}, ${BASE_CODE_DIR}, ${WORKDIR}) are left for the agent to
// resolve from the prompt's runtime context; nothing substitutes them.
//
// The views point at constant arrays and are constant-initialised
// (constinit), so they are safe to read from other static initialisers.

#include <string_view>

namespace quorlane::prompts {

extern const std::string_view WorkerNew;       // repository mode, new run
extern const std::string_view WorkerFollowup;  // repository mode, follow-up run
extern const std::string_view WorkerResume;    // repository mode, resume
extern const std::string_view WorkerAgent;     // agent mode, every run
extern const std::string_view WorkerContinue;  // continuation after an auto-denied call
extern const std::string_view DenialPolicy;    // closing section of every prompt
extern const std::string_view EffortLevels;    // the level-of-effort section

}  // namespace quorlane::prompts
