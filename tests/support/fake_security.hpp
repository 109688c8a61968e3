#pragma once

// The store behind the fake macOS `security` tool (tests/fixtures/fake_security.cpp)
// and the test-side view of it. Items live as files under one folder, named
// by FAKE_SECURITY_DIR for the tool:
//   <dir>/<keychain>/<hex service>.data   the item's data
//   <dir>/<keychain>/<hex service>.acct   its account attribute
//   <dir>/<keychain>/.password            set: the keychain is locked ...
//   <dir>/<keychain>/.unlocked            ... until unlocked with it
//   <dir>/ignore-writes                   add-generic-password succeeds, stores nothing
//   <dir>/dump-extra                      text appended to dump-keychain
//   <dir>/calls.log                       one JSON line per run: argv, stdin, env
// <keychain> is "default" for the default keychains, else "kc-" and the
// keychain path in hex.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testutil {

inline std::string FakeHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::filesystem::path FakeKeychainDir(const std::filesystem::path& root,
                                             const std::string& keychain) {
  return root / (keychain.empty() ? std::string("default") : "kc-" + FakeHex(keychain));
}

inline std::optional<std::string> FakeReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void FakeWriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// One run of the fake tool as it recorded itself.
struct SecurityCall {
  std::vector<std::string> argv;
  std::string stdin_data;
  std::vector<std::string> env;
};

class FakeSecurity {
 public:
  explicit FakeSecurity(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(FakeKeychainDir(root_, ""));
  }

  const std::filesystem::path& Root() const { return root_; }

  void PutItem(const std::string& keychain, const std::string& service, const std::string& data,
               const std::string& account = "") {
    auto dir = FakeKeychainDir(root_, keychain);
    FakeWriteFile(dir / (FakeHex(service) + ".data"), data);
    if (!account.empty()) FakeWriteFile(dir / (FakeHex(service) + ".acct"), account);
  }
  std::optional<std::string> Item(const std::string& keychain, const std::string& service) const {
    return FakeReadFile(FakeKeychainDir(root_, keychain) / (FakeHex(service) + ".data"));
  }
  std::optional<std::string> Account(const std::string& keychain,
                                     const std::string& service) const {
    return FakeReadFile(FakeKeychainDir(root_, keychain) / (FakeHex(service) + ".acct"));
  }
  void Lock(const std::string& keychain, const std::string& password) {
    auto dir = FakeKeychainDir(root_, keychain);
    FakeWriteFile(dir / ".password", password);
    std::filesystem::remove(dir / ".unlocked");
  }
  bool Unlocked(const std::string& keychain) const {
    return std::filesystem::exists(FakeKeychainDir(root_, keychain) / ".unlocked");
  }
  void IgnoreWrites() { FakeWriteFile(root_ / "ignore-writes", ""); }
  // From now on every call fails, its output the standard input it was given.
  void EchoAndFail() { FakeWriteFile(root_ / "echo-input", ""); }
  void AddDumpText(const std::string& text) {
    std::string old = FakeReadFile(root_ / "dump-extra").value_or("");
    FakeWriteFile(root_ / "dump-extra", old + text);
  }

  std::vector<SecurityCall> Calls() const {
    std::vector<SecurityCall> calls;
    std::ifstream in(root_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      calls.push_back({j.value("argv", std::vector<std::string>{}), j.value("stdin", ""),
                       j.value("env", std::vector<std::string>{})});
    }
    return calls;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quorlane::testutil
