/*
 * Turns environment variables and command output into the values the daemon's start needs.
 * Variables are read through the Getenv passed in, so the same rules work on the real environment
 * and on a made-up one. Malformed input raises no error: numbers that do not parse give way to a
 * default or are skipped.
 */
#include "core/sidecar_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/text.hpp"

namespace quorlane::desktop {
namespace {

// An optional "+" and ASCII digits, nothing else, within max.
std::optional<uint64_t> unsignedDecimal(std::string_view s, uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits fails in from_chars, a smaller one above max fails the last
  // test; neither is clamped.
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty s gives one empty piece.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    out.emplace_back(
        s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

}  // namespace

Getenv ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !base::IsValidUTF8(v)) return std::nullopt;
    // Copied, because a later change to the environment may overwrite what getenv points to.
    return std::string(v);
  };
}

uint16_t SidecarPort(const Getenv& env) {
  auto v = env("QUORLANE_PORT");
  if (!v) return kDefaultPort;
  auto port = unsignedDecimal(*v, 65535);
  // This tests whether a number was parsed, not its value, so "0" gives port 0 and not the
  // default.
  return port ? uint16_t(*port) : kDefaultPort;
}

std::string DataDir(const Getenv& env) {
  if (auto dir = env("QUORLANE_DATA_DIR"); dir && !dir->empty()) return *dir;
  return env("HOME").value_or("/tmp") + "/.quorlane";
}

std::string SidecarLogPath(const Getenv& env) {
  return DataDir(env) + "/desktop-sidecar.log";
}

std::string EnrichedPath(const Getenv& env, std::string_view systemPath) {
  const std::string home = env("HOME").value_or("/Users/unknown");
  std::vector<std::string> list = {home + "/.local/bin", home + "/.claude/local",
                                   "/opt/homebrew/bin",  "/opt/homebrew/sbin",
                                   home + "/.cargo/bin", "/usr/local/bin"};
  const std::string path = env("PATH").value_or("");
  // Comparing with the whole list drops repeats of the fixed folders as well as repeats within
  // PATH itself.
  for (auto& piece : split(path.empty() ? systemPath : std::string_view(path)))
    if (std::find(list.begin(), list.end(), piece) == list.end()) list.push_back(std::move(piece));
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ":" : "") + list[i];
  return out;
}

std::string SystemDefaultPath() {
  // With no buffer confstr returns the size it needs, counting the terminating NUL, or 0 when it
  // has no value.
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string buf(n, '\0');
  ::confstr(_CS_PATH, buf.data(), n);
  // Drops that NUL, which would otherwise sit inside the std::string.
  buf.resize(n - 1);
  return buf;
}

std::vector<uint32_t> ParsePids(std::string_view text, uint32_t self) {
  std::vector<uint32_t> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    auto pid = unsignedDecimal(base::TrimSpace(line), UINT32_MAX);
    // The limit given to unsignedDecimal makes the cast to 32 bits lossless.
    if (pid && *pid > 1 && *pid != self) out.push_back(uint32_t(*pid));
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorlane::desktop
