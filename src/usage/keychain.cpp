#include "usage/keychain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/process.hpp"
#include "base/text.hpp"
#include "usage/internal.hpp"
#include "usage/usage.hpp"

namespace quorlane::usage {

using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// A keychain access prompt may wait for the user to click; still never forever.
constexpr auto kSecurityTimeout = 30s;
// Longest line `security -i` takes whole, its newline included.
constexpr size_t kInteractiveLineMax = 4095;

struct SecurityCall {
  std::vector<std::string> args;
  std::optional<std::string> input;  // secrets travel only here
  bool mergeOutput = false;
  bool newSession = false;
};

Result<base::ProcessResult> runSecurity(const SecurityCall& call);
// For calls whose output holds no secret: a failure quotes what the tool said.
Status runSecurityChecked(const SecurityCall& call, std::string_view context);
// The item's account attribute; "" when there is none or the tool fails.
std::string itemAccount(const std::string& service, const std::string& keychainPath);
// The line for `security -i` that stores data as the item of bundle.
Result<std::string> addItemLine(const TokenBundle& bundle, const std::string& account,
                                const std::string& data);
// One argument of a line for `security -i`.
Result<std::string> interactiveArg(std::string_view s);
// Values of `"name"<blob>="value"` attributes.
std::vector<std::string> attrValues(std::string_view text, std::string_view name);

}  // namespace

namespace internal {

Result<std::string> ReadKeychainItem(const std::string& service, const std::string& keychainPath) {
  SecurityCall call{{"find-generic-password", "-s", service, "-w"}};
  if (!keychainPath.empty()) call.args.push_back(keychainPath);
  const base::ProcessResult r = TRY(runSecurity(call));
  if (auto st = r.Check(); !st) return base::Wrap("security find-generic-password", st.error());
  return std::string(base::TrimSpace(r.stdout_data));
}

// The tool runs without a terminal so that it reads the password from stdin.
Status UnlockKeychain(const std::string& keychainPath, const std::string& password,
                      std::string_view context) {
  return runSecurityChecked({{"unlock-keychain", keychainPath}, password + "\n", true, true},
                            context);
}

Result<std::vector<std::string>> KeychainCandidates() {
  auto r = runSecurity({{"dump-keychain"}});
  if (!r || !r->Success()) return Fail("no keychain candidates found");
  auto names = ExtractServiceNames(r->stdout_data);
  if (names.empty()) return Fail("no keychain candidates found");
  return names;
}

std::vector<std::string> ExtractServiceNames(std::string_view dump) {
  std::set<std::string> names;
  for (auto& v : attrValues(dump, "svce")) {
    if (v.starts_with(kDefaultService) && v != kDefaultService) names.insert(std::move(v));
  }
  return {names.begin(), names.end()};
}

std::string AccountAttr(std::string_view attributes) {
  auto v = attrValues(attributes, "acct");
  return v.empty() ? "" : v.front();
}

}  // namespace internal

Status WriteBackKeychain(const TokenBundle& bundle, const std::string& newJSON) {
  if (bundle.Source != kSourceKeychain)
    return Fail(fmt::format("cannot write back to source {}", base::QuoteText(bundle.Source)));
  // Unlock before reading the account: a keychain that locked itself since
  // the read would hide it, and an update without it would add a second item.
  if (!bundle.KeychainPath.empty() && !bundle.KeychainPw.empty())
    TRY(internal::UnlockKeychain(bundle.KeychainPath, bundle.KeychainPw, "unlock for write-back"));
  const std::string account = itemAccount(bundle.KeychainItem, bundle.KeychainPath);
  std::string line = TRY(addItemLine(bundle, account, newJSON));
  return runSecurityChecked({{"-i"}, std::move(line), true, true}, "keychain write-back");
}

namespace {

Result<base::ProcessResult> runSecurity(const SecurityCall& call) {
  base::Command cmd;
  cmd.argv.reserve(call.args.size() + 1);
  cmd.argv.push_back("security");
  for (const auto& a : call.args) cmd.argv.push_back(a);
  cmd.stdin_data = call.input;
  cmd.merge_stderr = call.mergeOutput;
  cmd.new_session = call.newSession;
  cmd.timeout = kSecurityTimeout;
  return base::RunProcess(cmd);
}

// What of a call's input its output may echo: each line, and each blank-
// separated word of it (a password, the hex of a credential document).
std::vector<std::string_view> inputSecrets(const SecurityCall& call) {
  std::vector<std::string_view> out;
  if (!call.input) return out;
  base::ForEachLine(*call.input, [&](std::string_view line) {
    out.push_back(line);
    for (size_t w = 0; w < line.size();) {
      size_t blank = line.find(' ', w);
      if (blank == std::string_view::npos) blank = line.size();
      out.push_back(line.substr(w, blank - w));
      w = blank + 1;
    }
  });
  // The longest first, so no part of a line is left beside a redacted word.
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a.size() > b.size(); });
  return out;
}

Status runSecurityChecked(const SecurityCall& call, std::string_view context) {
  auto r = runSecurity(call);
  if (!r) return base::Wrap(context, r.error());
  if (auto st = r->Check(); !st) {
    // The tool's output may echo what it read: never the secrets on stdin.
    const std::string said =
        base::RedactSecrets(std::string(base::TrimSpace(r->stdout_data)), inputSecrets(call));
    return Fail(fmt::format("{}: {} ({})", context, st.error().message, said));
  }
  return {};
}

std::string itemAccount(const std::string& service, const std::string& keychainPath) {
  SecurityCall call{{"find-generic-password", "-s", service}};
  if (!keychainPath.empty()) call.args.push_back(keychainPath);
  auto r = runSecurity(call);
  if (!r || !r->Success()) return "";
  return internal::AccountAttr(r->stdout_data);
}

// The whole command goes on stdin of an interactive session, with the data as
// hex: neither the document nor anything else reaches the arguments.
Result<std::string> addItemLine(const TokenBundle& bundle, const std::string& account,
                                const std::string& data) {
  std::vector<std::string> parts = {"-U", "-s", bundle.KeychainItem};
  if (!account.empty()) {
    parts.push_back("-a");
    parts.push_back(account);
  }
  parts.push_back("-X");
  parts.push_back(base::LowerHex(data));
  if (!bundle.KeychainPath.empty()) parts.push_back(bundle.KeychainPath);
  std::string line = "add-generic-password";
  for (const std::string& part : parts) {
    auto arg = interactiveArg(part);
    if (!arg) return base::Wrap("keychain write-back", arg.error());
    line += ' ';
    line += *arg;
  }
  line += '\n';
  // The tool reads each interactive line into a 4 KiB buffer: a longer one is
  // cut into two commands, the first of which would store a truncated item.
  if (line.size() > kInteractiveLineMax)
    return Fail(fmt::format(
        "keychain write-back: credential document of {} bytes is too large for the keychain "
        "tool's standard input",
        data.size()));
  return line;
}

Result<std::string> interactiveArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\0') return Fail("keychain argument holds a line break");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> attrValues(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  std::string marker = fmt::format("\"{}\"<blob>=\"", name);
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string_view::npos) {
    size_t start = pos + marker.size();
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(start, end - start));
    pos = end + 1;
  }
  return out;
}

}  // namespace
}  // namespace quorlane::usage
