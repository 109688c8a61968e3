/*
 * Runs a private message bus and a scripted Bluetooth service as two child process groups, and
 * steers the service from the test. Events come back through a file of JSON lines that every query
 * reads anew; commands go out as D-Bus calls, each on a connection opened for it. The bus has to
 * be up before the service starts, as the service is given its address. A failed start kills what
 * it had started itself, since the destructor does not run when the constructor throws.
 */
#include "support/fake_bluez.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorlane::testutil {
namespace {

using namespace std::chrono_literals;

// No service activation and no policy to speak of: a bus for one test.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts argv in a process group of its own with env, its output appended
// to out and only descriptors 0 to 2.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out) {
  // The pointer arrays are built before the fork, so the child allocates nothing: in a threaded
  // process another thread could hold the allocator's lock at that moment. They borrow the
  // strings' memory, and execve needs the null that ends each.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null < 0 || fd < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close_range(3, ~0u, 0);
    // Exec keeps ignored signals ignored and keeps the blocked mask, so both are reset here. For
    // SIGKILL and SIGSTOP sigaction fails, and nothing needs changing there.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fake bluez: fork failed");
  ::setpgid(pid, pid);  // the child does the same; whichever comes first
  return pid;
}

// Signals the whole group that spawn made, so grandchildren in it die too, or the process alone if
// that fails; waitpid then reaps it. The guard matters: with the initial pid of -1, kill(-pid)
// would address process 1, and 0 would mean the caller's own group.
void stop(pid_t pid) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// WNOHANG gives 0 while the child lives. Once it has ended, the first call reaps it and later ones
// get -1, so the answer stays false.
bool running(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// This process's environment with both buses pointing at ours, so nothing
// the children do can reach the machine's.
std::vector<std::string> childEnv(const std::string& bus) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus);
  return env;
}

// Takes pairs of lower-case digits: "4f" gives 4 * 16 + 15 = 79. An odd digit at the end is
// ignored.
std::string fromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

GVariant* bytesValue(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.empty() ? "" : bytes.data(),
                                   bytes.size(), 1);
}

// One call of the stand-in's own interface on a connection made for it;
// none (and a test failure) when it fails.
GVariant* control(const std::string& address, const char* method, GVariant* args,
                  const GVariantType* reply) {
  // Sinking makes args ours, so the unref below frees them whether or not the connection came up;
  // left floating, they would be consumed by the call itself.
  g_variant_ref_sink(args);
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  GVariant* out = nullptr;
  if (bus != nullptr) {
    // A reply of another type than asked for counts as an error, as does none within 10 seconds; a
    // null reply type accepts any. The caller owns the result and has to unref it.
    out = g_dbus_connection_call_sync(bus, "org.bluez", "/", "org.quorlane.FakeBluez", method, args,
                                      reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_object_unref(bus);
  }
  g_variant_unref(args);
  if (out == nullptr) {
    ADD_FAILURE() << "fake bluez " << method << ": " << (err ? err->message : "failed");
    if (err) g_error_free(err);
  }
  return out;
}

}  // namespace

FakeBluez::FakeBluez(FakeBluezOptions o) {
  const std::string socket = dir_.File("bus");
  address_ = "unix:path=" + socket;
  events_ = dir_.File("events.jsonl");
  WriteFile(dir_.File("bus.conf"), fmt::format(kBusConfig, address_));
  const auto env = childEnv(address_);

  bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + dir_.File("bus.conf")}, env,
               dir_.File("bus.log"));
  // The wait also ends when the bus dies, so a bad start need not use up the full patience; the
  // second check tells the two outcomes apart.
  if (!Eventually([&] { return fs::exists(socket) || !running(bus_); }, "the bus to start") ||
      !running(bus_)) {
    stop(bus_);
    throw std::runtime_error("fake bluez: the bus did not start\n" + output());
  }

  std::vector<std::string> argv = {"/usr/bin/python3", QUORLANE_FAKE_BLUEZ, address_, events_,
                                   dir_.File("ready")};
  // Flags name departures from the defaults, so options that default to true are passed negated.
  // Default options add no flag at all, just the two delays of 200 and 100 ms.
  auto flag = [&](bool on, const char* name) {
    if (on) argv.emplace_back(name);
  };
  flag(!o.adapter, "--no-adapter");
  flag(!o.powered, "--powered-off");
  flag(!o.power_on, "--no-power-on");
  argv.push_back("--power-delay-ms=" + std::to_string(o.power_delay_ms));
  flag(o.device_at_start, "--device-at-start");
  flag(!o.paired, "--unpaired");
  flag(!o.trusted, "--untrusted");
  flag(!o.named, "--no-name");
  flag(o.name_wrong_type, "--name-wrong-type");
  flag(o.second_untrusted, "--second-untrusted");
  flag(o.trust_second_after_listing, "--trust-second-after-listing");
  flag(!o.mic, "--no-mic");
  flag(o.upper_case_uuids, "--upper-uuids");
  flag(!o.resolve_services, "--no-resolve");
  argv.push_back("--resolve-delay-ms=" + std::to_string(o.resolve_delay_ms));
  // Tested for presence, not value: 0 is a real setting, under which the very first write fails.
  if (o.fail_writes_after)
    argv.push_back("--fail-writes-after=" + std::to_string(*o.fail_writes_after));
  for (const auto& m : o.fail) argv.push_back("--fail=" + m);
  for (const auto& m : o.fail_once) argv.push_back("--fail-once=" + m);
  for (const auto& m : o.hang) argv.push_back("--hang=" + m);
  // A test that dies without its destructors takes the stand-in and the bus
  // with it.
  argv.push_back("--parent-pid=" + std::to_string(::getpid()));
  argv.push_back("--bus-pid=" + std::to_string(bus_));

  fake_ = spawn(argv, env, dir_.File("fake.log"));
  // Python with GLib takes a while to start on a loaded machine.
  if (!Eventually([&] { return fs::exists(dir_.File("ready")) || !running(fake_); },
                  "the stand-in to start") ||
      !running(fake_)) {
    const std::string text = output();
    stop(fake_);
    stop(bus_);
    throw std::runtime_error("fake bluez: the stand-in did not start\n" + text);
  }
}

FakeBluez::~FakeBluez() {
  stop(fake_);
  stop(bus_);
}

std::string FakeBluez::output() const {
  return ReadFile(dir_.File("bus.log")) + ReadFile(dir_.File("fake.log"));
}

std::vector<nlohmann::json> FakeBluez::Events() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : ReadLines(events_)) {
    // The last line may be half written.
    auto event = nlohmann::json::parse(line, nullptr, false);
    // A half-written line parses to a discarded value, which is no object, and is left out; a
    // later call can read it whole.
    if (event.is_object()) out.push_back(std::move(event));
  }
  return out;
}

int FakeBluez::Count(std::string_view event) const {
  int n = 0;
  for (const auto& e : Events())
    if (e.value("event", "") == event) ++n;
  return n;
}

std::vector<FakeBluezWrite> FakeBluez::Writes() const {
  std::vector<FakeBluezWrite> out;
  for (const auto& e : Events()) {
    if (e.value("event", "") != "write") continue;
    FakeBluezWrite w;
    w.path = e.value("path", "");
    w.value = fromHex(e.value("hex", ""));
    if (e.contains("type") && e["type"].is_string()) w.type = e["type"].get<std::string>();
    // "t" counts seconds on the monotonic clock, which steady_clock reads on Linux, so these times
    // compare with a test's own steady_clock::now(). A "t" of 12.5 becomes the point 12.5 s after
    // that clock's epoch.
    w.at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(e.value("t", 0.0))));
    out.push_back(std::move(w));
  }
  return out;
}

bool FakeBluez::Notify(std::string_view bytes) const {
  GVariant* reply =
      control(address_, "Notify", g_variant_new("(@ay)", bytesValue(bytes)), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  // gboolean is an int and "(b)" writes a whole one, so a C++ bool would be too small here.
  gboolean sent = FALSE;
  g_variant_get(reply, "(b)", &sent);
  g_variant_unref(reply);
  return sent;
}

void FakeBluez::SetProperty(std::string_view path, std::string_view iface, std::string_view name,
                            const FakeValue& value) const {
  // Picks the D-Bus type by the variant's alternative, which keeps text and raw bytes apart: a
  // string goes out as "s", FakeBytes as "ay".
  struct {
    GVariant* operator()(bool b) const { return g_variant_new_boolean(b); }
    GVariant* operator()(int32_t i) const { return g_variant_new_int32(i); }
    GVariant* operator()(const std::string& s) const { return g_variant_new_string(s.c_str()); }
    GVariant* operator()(const FakeBytes& b) const { return bytesValue(b.bytes); }
  } toVariant;
  const std::string p(path), i(iface), n(name);
  GVariant* reply = control(
      address_, "SetProperty",
      g_variant_new("(ossv)", p.c_str(), i.c_str(), n.c_str(), std::visit(toVariant, value)),
      nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

::testing::AssertionResult FakeBluez::WaitForEvent(std::string_view event, int count,
                                                   std::chrono::milliseconds timeout) const {
  // Reads the event file again on each try and accepts more than count; a test that needs an exact
  // number has to check Count as well.
  return Eventually([&] { return Count(event) >= count; }, timeout,
                    fmt::format("{} {} events", count, event));
}

}  // namespace quorlane::testutil
