#pragma once

// What the shell works out from its environment before it starts the
// daemon: the port, the data folder, the child's search path, and the
// process ids in a command's output. Every call reads the environment anew.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::desktop {

inline constexpr uint16_t kDefaultPort = 9112;

// A variable's value; none when unset or not valid UTF-8.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
Getenv ProcessEnv();

// QUORLANE_PORT as an optional "+" and digits up to 65535; 9112 otherwise.
uint16_t SidecarPort(const Getenv& env);

// QUORLANE_DATA_DIR unchanged when set and not empty, else $HOME/.quorlane
// (/tmp for an unset HOME).
std::string DataDir(const Getenv& env);
// The daemon child's output file in that folder: DataDir + "/desktop-sidecar.log".
std::string SidecarLogPath(const Getenv& env);

// The child's PATH: the six folders agents are installed in first, then the
// shell's own PATH without repeats. With PATH unset or empty, the system's
// default path (systemPath, from confstr) takes its place, so the child never
// gets an empty entry (the working folder) and no /usr/bin.
std::string EnrichedPath(const Getenv& env, std::string_view systemPath);
// confstr(_CS_PATH).
std::string SystemDefaultPath();

// One process id a line; keeps ids above 1 other than self, sorted, once.
std::vector<uint32_t> ParsePids(std::string_view text, uint32_t self);

}  // namespace quorlane::desktop
