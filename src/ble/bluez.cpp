// The central on Linux: BlueZ's D-Bus API on the system bus, through GDBus.
// Method calls block the caller's thread; every signal handler runs on one
// thread of ours that iterates a main context of its own.

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ble/central.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

constexpr std::chrono::milliseconds kCallLimit = 10s;  // each method call
constexpr std::chrono::milliseconds kWaitLimit = 10s;  // each wait for a property
constexpr std::chrono::milliseconds kPollEvery = 100ms;

// ---- Owned references to GLib's types.

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct TextFree {
  void operator()(gchar* p) const { g_free(p); }
};
using Text = std::unique_ptr<gchar, TextFree>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

// For values from g_variant_new*, which start floating.
Variant sink(GVariant* floating) {
  return Variant(g_variant_ref_sink(floating));
}

template <class T>
ObjectRef<T> share(const ObjectRef<T>& o) {
  return ObjectRef<T>(o ? static_cast<T*>(g_object_ref(o.get())) : nullptr);
}

// A GError as our messages carry it: a D-Bus error's name, then its text.
std::string describe(GError* e) {
  if (e == nullptr) return "unknown error";
  if (Text name{g_dbus_error_get_remote_error(e)}) {
    g_dbus_error_strip_remote_error(e);
    return fmt::format("{}: {}", name.get(), e->message);
  }
  return e->message;
}

// ---- Reading values. A value of the wrong type counts as absent.

std::optional<std::string> stringOf(GVariant* v) {
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(v, nullptr));
}

bool boolOf(GVariant* v) {
  return v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(v);
}

// The properties of iface in one object's a{sa{sv}}; null when it has none.
Variant interfaceOf(GVariant* interfaces, const char* iface) {
  return Variant(g_variant_lookup_value(interfaces, iface, G_VARIANT_TYPE_VARDICT));
}

Variant lookup(GVariant* props, const char* name) {
  return Variant(g_variant_lookup_value(props, name, nullptr));
}

// fn(path, interfaces) for each object of a GetManagedObjects reply, in its
// order.
void forEachObject(GVariant* reply, const std::function<void(const char*, GVariant*)>& fn) {
  Variant objects(g_variant_get_child_value(reply, 0));
  GVariantIter it;
  g_variant_iter_init(&it, objects.get());
  const char* path = nullptr;
  GVariant* raw = nullptr;
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &raw)) {
    Variant interfaces(raw);
    fn(path, interfaces.get());
  }
}

// Whether path names an object below parent.
bool isBelow(std::string_view parent, std::string_view path) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// ---- Cancellation and waiting.

base::Error causeOf(const base::CancelToken& cancel) {
  return cancel.Cause().value_or(base::MakeError("cancelled", base::ErrorKind::Cancelled));
}

// The limit of one call: ours, or less when the token's deadline is nearer.
int callTimeoutMs(const base::CancelToken& cancel) {
  auto limit = kCallLimit;
  if (auto deadline = cancel.Deadline())
    limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
  return int(std::max(limit, 1ms).count());
}

// Waits for d, or less once cancel is cancelled; false then.
bool pause(const base::CancelToken& cancel, std::chrono::milliseconds d) {
  if (cancel.Cancelled()) return false;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  base::CancelCallback wake(cancel, [&] {
    std::lock_guard l(mu);
    woken = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    auto until = Clock::now() + d;
    if (auto deadline = cancel.Deadline()) until = std::min(until, *deadline);
    cv.wait_until(l, until, [&] { return woken; });
  }
  return !cancel.Cancelled();
}

// Asks probe every kPollEvery until it says yes, or says false once
// kWaitLimit has passed; the token's cause once cancel is cancelled.
base::Result<bool> waitFor(const base::CancelToken& cancel,
                           const std::function<base::Result<bool>()>& probe) {
  const auto until = Clock::now() + kWaitLimit;
  for (;;) {
    if (TRY(probe())) return true;
    if (Clock::now() >= until) return false;
    if (!pause(cancel, kPollEvery)) return base::Fail(causeOf(cancel));
  }
}

// ---- Method calls.

// One call on org.bluez within kCallLimit, ended early by cancel. Errors:
// "<context>: <cause>", or the token's cause once cancel is cancelled.
base::Result<Variant> call(GDBusConnection* bus, const base::CancelToken& cancel,
                           std::string_view context, const std::string& path, const char* iface,
                           const char* method, Variant args = {},
                           const GVariantType* reply = nullptr) {
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  // GDBus only logs a bad path and returns nothing; it is the caller's error.
  if (!g_variant_is_object_path(path.c_str()))
    return base::Fail(fmt::format("{}: invalid object path", context));
  ObjectRef<GCancellable> cancellable(g_cancellable_new());
  base::CancelCallback onCancel(cancel, [c = cancellable.get()] { g_cancellable_cancel(c); });
  GError* raw = nullptr;
  Variant out(g_dbus_connection_call_sync(bus, kBluez, path.c_str(), iface, method, args.get(),
                                          reply, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs(cancel),
                                          cancellable.get(), &raw));
  ErrorPtr err(raw);
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  if (!out) return base::Fail(fmt::format("{}: {}", context, describe(err.get())));
  return out;
}

// A call whose answer nobody waits for, for the clean-ups of a scan and a
// failed connect: they must not hold up a cancellation. D-Bus keeps the
// order of one connection's messages, so BlueZ still sees it before our next
// call.
void send(GDBusConnection* bus, const std::string& path, const char* iface, const char* method) {
  if (!g_variant_is_object_path(path.c_str())) return;
  g_dbus_connection_call(bus, kBluez, path.c_str(), iface, method, nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

base::Result<Variant> managedObjects(GDBusConnection* bus, const base::CancelToken& cancel) {
  return call(bus, cancel, "GetManagedObjects", "/", kObjectManager, "GetManagedObjects", {},
              G_VARIANT_TYPE("(a{oa{sa{sv}}})"));
}

// The property's value as the object holds it.
base::Result<Variant> getProperty(GDBusConnection* bus, const base::CancelToken& cancel,
                                  const std::string& path, const char* iface, const char* name) {
  auto reply = TRY(call(bus, cancel, fmt::format("Get {}", name), path, kProperties, "Get",
                        sink(g_variant_new("(ss)", iface, name)), G_VARIANT_TYPE("(v)")));
  Variant boxed(g_variant_get_child_value(reply.get(), 0));
  return Variant(g_variant_get_variant(boxed.get()));
}

// Waits until the boolean property reads true: false when it did not within
// kWaitLimit.
base::Result<bool> waitForTrue(GDBusConnection* bus, const base::CancelToken& cancel,
                               const std::string& path, const char* iface, const char* name) {
  return waitFor(cancel, [&]() -> base::Result<bool> {
    auto value = TRY(getProperty(bus, cancel, path, iface, name));
    return boolOf(value.get());
  });
}

// ---- The callback thread.

// Opened once, from any thread.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The layer's one callback thread: it iterates a main context of our own for
// the central's life, and GDBus runs the handlers of every subscription made
// here on it.
class CallbackThread {
 public:
  CallbackThread()
      : context_(g_main_context_new()), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~CallbackThread() {
    thread_.request_stop();
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  // Runs fn on this thread and returns once it has returned; from this
  // thread, fn runs at once.
  void Run(const std::function<void()>& fn) {
    if (g_main_context_is_owner(context_)) return fn();
    Job job{fn};
    std::unique_lock l(mu_);
    jobs_.push_back(&job);
    g_main_context_invoke(context_, &CallbackThread::runJob, this);
    cv_.wait(l, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>& fn;
    bool done = false;  // guarded by mu_
  };

  // The jobs go through mu_ rather than through GLib's hand-over, which
  // ThreadSanitizer cannot see.
  static gboolean runJob(gpointer data) {
    auto* self = static_cast<CallbackThread*>(data);
    Job* job = nullptr;
    {
      std::lock_guard l(self->mu_);
      job = self->jobs_.front();
      self->jobs_.pop_front();
    }
    // An exception must not unwind through GLib's frames.
    try {
      job->fn();
    } catch (...) {
    }
    std::lock_guard l(self->mu_);
    job->done = true;
    self->cv_.notify_all();
    return G_SOURCE_REMOVE;
  }

  void run(std::stop_token stop) {
    g_main_context_push_thread_default(context_);
    while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    // What GLib queued last (a closed connection's event) still runs, so it
    // lets go of what it holds.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  std::mutex mu_;
  std::deque<Job*> jobs_;       // guarded by mu_
  std::condition_variable cv_;  // a job is done
  std::jthread thread_;
};

// One signal subscription of org.bluez whose handler runs on the callback
// thread. The destructor unsubscribes and waits until GLib has let go of the
// handler, so it neither runs nor will run; never destroy one on the callback
// thread.
class Subscription {
 public:
  using Handler = std::function<void(const char* path, GVariant* params)>;

  // path and arg0 may be null (any); path must be a valid object path.
  Subscription(CallbackThread& loop, GDBusConnection* bus, const char* iface, const char* member,
               const char* path, const char* arg0, Handler handler)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), released_(std::make_shared<Latch>()) {
    auto* target = new Target{std::move(handler), released_};
    // GDBus runs a handler on the thread-default context of the thread that
    // subscribed, which is ours only there.
    loop.Run([&] {
      id_ = g_dbus_connection_signal_subscribe(bus, kBluez, iface, member, path, arg0,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Subscription::dispatch,
                                               target, &Subscription::release);
      if (id_ == 0) release(target);
    });
  }
  ~Subscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
    released_->Wait();
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  struct Target {
    Handler handler;
    std::shared_ptr<Latch> released;
  };

  static void dispatch(GDBusConnection*, const char*, const char* path, const char*, const char*,
                       GVariant* params, gpointer data) {
    // An exception must not unwind through GLib's frames.
    try {
      static_cast<Target*>(data)->handler(path, params);
    } catch (...) {
    }
  }
  static void release(gpointer data) {
    auto* target = static_cast<Target*>(data);
    auto released = std::move(target->released);
    delete target;
    released->Open();
  }

  ObjectRef<GDBusConnection> bus_;
  guint id_ = 0;
  std::shared_ptr<Latch> released_;
};

// ---- Opening the bus.

// A connection being made on the callback thread. When the caller stops
// waiting first, the completion lets go of what it made.
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
  bool abandoned = false;
  GDBusConnection* bus = nullptr;
  std::string error;
  const ObjectRef<GCancellable> cancellable{g_cancellable_new()};

  static void done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Opening>> self(static_cast<std::shared_ptr<Opening>*>(data));
    Opening& op = **self;
    GError* raw = nullptr;
    ObjectRef<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, &raw));
    ErrorPtr err(raw);
    std::lock_guard l(op.mu);
    op.finished = true;
    if (op.abandoned) return;
    if (!bus) op.error = describe(err.get());
    op.bus = bus.release();
    op.cv.notify_all();
  }
};

// A connection of our own to the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set), within kCallLimit.
base::Result<ObjectRef<GDBusConnection>> openSystemBus(CallbackThread& loop,
                                                       const base::CancelToken& cancel) {
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  GError* raw = nullptr;
  Text address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  ErrorPtr err(raw);
  if (!address) return base::Fail(fmt::format("system bus: {}", describe(err.get())));

  auto op = std::make_shared<Opening>();
  // Made on the callback thread, so the connection's own events (its
  // closing) are delivered on our context rather than on one nobody runs.
  loop.Run([&] {
    g_dbus_connection_new_for_address(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, op->cancellable.get(), &Opening::done, new std::shared_ptr<Opening>(op));
  });
  base::CancelCallback wake(cancel, [op] {
    g_cancellable_cancel(op->cancellable.get());
    std::lock_guard l(op->mu);
    op->cancelled = true;
    op->cv.notify_all();
  });
  std::unique_lock l(op->mu);
  op->cv.wait_for(l, kCallLimit, [&] { return op->finished || op->cancelled; });
  ObjectRef<GDBusConnection> bus(std::exchange(op->bus, nullptr));
  const bool finished = op->finished;
  const std::string error = op->error;
  if (!finished) op->abandoned = true;
  l.unlock();

  if (!finished) g_cancellable_cancel(op->cancellable.get());
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  if (!finished) return base::Fail("system bus: timed out");
  if (!bus) return base::Fail(fmt::format("system bus: {}", error));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

// ---- Scanning.

// What a scan knows of one device: what the trust rule and the handler read.
struct DeviceInfo {
  std::optional<std::string> name;
  std::optional<std::string> address;
  bool paired = false;
  bool trusted = false;
};

// One property from its D-Bus value; null for one that went away.
void setProperty(DeviceInfo& d, std::string_view name, GVariant* value) {
  if (name == "Name")
    d.name = stringOf(value);
  else if (name == "Address")
    d.address = stringOf(value);
  else if (name == "Paired")
    d.paired = boolOf(value);
  else if (name == "Trusted")
    d.trusted = boolOf(value);
}

// Every property of an a{sv}.
void mergeProperties(DeviceInfo& d, GVariant* props) {
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const char* name = nullptr;
  GVariant* raw = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &name, &raw)) {
    Variant value(raw);
    setProperty(d, name, value.get());
  }
}

// One running scan, shared by Scan, StopScan and the handlers; what follows
// mu is touched only on the callback thread.
struct ScanState {
  using Devices = std::map<std::string, DeviceInfo, std::less<>>;
  using Entry = Devices::value_type;

  ScanState(std::string adapterPath, ScanHandler handler)
      : adapter(std::move(adapterPath)), onResult(std::move(handler)) {}

  void Stop() {
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  }
  bool Stopped() {
    std::lock_guard l(mu);
    return stopped;
  }

  // Each takes one event and gives the entry of the device it was about:
  // null for none of ours or no device. Describe takes a device whole, as a
  // listing or InterfacesAdded has it.
  Entry* Describe(const char* path, GVariant* props) {
    if (!isBelow(adapter, path)) return nullptr;
    DeviceInfo d;
    mergeProperties(d, props);
    return &*devices.insert_or_assign(path, std::move(d)).first;
  }
  Entry* Added(GVariant* params) {
    Variant path(g_variant_get_child_value(params, 0));
    Variant interfaces(g_variant_get_child_value(params, 1));
    Variant props = interfaceOf(interfaces.get(), kDevice);
    return props ? Describe(g_variant_get_string(path.get(), nullptr), props.get()) : nullptr;
  }
  Entry* Changed(const char* path, GVariant* params) {
    Variant iface(g_variant_get_child_value(params, 0));
    if (std::string_view(g_variant_get_string(iface.get(), nullptr)) != kDevice) return nullptr;
    auto it = devices.find(std::string_view(path));
    if (it == devices.end()) return nullptr;
    Variant changed(g_variant_get_child_value(params, 1));
    Variant invalidated(g_variant_get_child_value(params, 2));
    mergeProperties(it->second, changed.get());
    GVariantIter names;
    g_variant_iter_init(&names, invalidated.get());
    const char* name = nullptr;
    while (g_variant_iter_next(&names, "&s", &name)) setProperty(it->second, name, nullptr);
    return &*it;
  }

  const std::string adapter;
  const ScanHandler onResult;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu

  Devices devices;
  // The listing reaches the callback thread by another way than the
  // signals, so those that come first wait for it; path is empty for
  // InterfacesAdded.
  struct Early {
    std::string path;
    Variant params;
  };
  bool listed = false;
  std::vector<Early> early;
};

// ---- The central.

class BlueZCentral final : public Central {
 public:
  explicit BlueZCentral(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}
  ~BlueZCentral() override {
    StopScan();
    dropConnection();
  }

  base::Status Enable(const base::CancelToken& cancel) override;
  base::Status Scan(const base::CancelToken& cancel, ScanHandler onResult) override;
  void StopScan() override;
  base::Result<Device> Connect(const base::CancelToken& cancel,
                               const std::string& address) override;
  void Disconnect(const Device& device) override;
  base::Result<std::vector<Service>> DiscoverServices(
      const base::CancelToken& cancel, const Device& device,
      const std::vector<std::string>& uuids) override;
  base::Result<std::vector<Characteristic>> DiscoverCharacteristics(
      const base::CancelToken& cancel, const Device& device, const Service& service,
      const std::vector<std::string>& uuids) override;
  base::Status EnableNotifications(const base::CancelToken& cancel, const Device& device,
                                   const Characteristic& ch, NotifyHandler onValue) override;
  base::Status Write(const base::CancelToken& cancel, const Characteristic& ch,
                     std::string_view value) override;

 private:
  // What the operations after Enable need, taken under the lock and used
  // outside it.
  struct Session {
    ObjectRef<GDBusConnection> bus;
    std::string adapter;
  };
  base::Result<Session> session();
  base::Result<ObjectRef<GDBusConnection>> connection(const base::CancelToken& cancel);
  void dropConnection();

  base::Status runScan(const base::CancelToken& cancel, const Session& s,
                       const std::shared_ptr<ScanState>& scan);
  // The handlers' steps, on the callback thread.
  void onInterfacesAdded(ScanState& scan, GVariant* params);
  void onDeviceChanged(ScanState& scan, const char* path, GVariant* params);
  void takeListing(ScanState& scan, GVariant* listing);
  void consider(ScanState& scan, const std::string& path, const DeviceInfo& d);
  void warnUntrusted(const std::string& path, const DeviceInfo& d);

  template <class T>
  base::Result<std::vector<T>> discover(const base::CancelToken& cancel, const std::string& parent,
                                        const char* iface, const std::vector<std::string>& uuids);

  std::shared_ptr<log::Logger> logger_;
  // Declared first, so it is the last to go: the subscriptions below need it
  // running until they are gone.
  CallbackThread loop_;

  std::mutex mu_;
  ObjectRef<GDBusConnection> bus_;  // guarded by mu_, like the next two
  std::string adapter_;             // empty until Enable succeeds
  std::multimap<std::string, std::unique_ptr<Subscription>> notify_;  // by device path

  std::mutex scanMu_;
  std::shared_ptr<ScanState> scan_;  // the scan running, guarded by scanMu_

  std::mutex warnMu_;
  std::set<std::string> warned_;  // untrusted devices warned about, by path
};

base::Result<BlueZCentral::Session> BlueZCentral::session() {
  std::lock_guard l(mu_);
  if (!bus_ || adapter_.empty()) return base::Fail("bluetooth is not enabled");
  return Session{share(bus_), adapter_};
}

base::Result<ObjectRef<GDBusConnection>> BlueZCentral::connection(const base::CancelToken& cancel) {
  {
    std::lock_guard l(mu_);
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return share(bus_);
  }
  dropConnection();
  auto bus = TRY(openSystemBus(loop_, cancel));
  std::lock_guard l(mu_);
  bus_ = share(bus);
  return bus;
}

// Lets go of the connection and of every subscription made on it.
void BlueZCentral::dropConnection() {
  std::multimap<std::string, std::unique_ptr<Subscription>> ending;
  ObjectRef<GDBusConnection> bus;
  {
    std::lock_guard l(mu_);
    ending.swap(notify_);
    bus = std::move(bus_);
    adapter_.clear();
  }
  ending.clear();
  // Calls sent without waiting (a last StopDiscovery) still go out.
  if (bus) (void)g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

base::Status BlueZCentral::Enable(const base::CancelToken& cancel) {
  auto bus = TRY(connection(cancel));
  auto listing = managedObjects(bus.get(), cancel);
  // The bus itself went away since the last Enable (a restarted
  // dbus-daemon): one more try on a fresh connection.
  if (!listing && g_dbus_connection_is_closed(bus.get())) {
    bus = TRY(connection(cancel));
    listing = managedObjects(bus.get(), cancel);
  }
  if (!listing) return std::unexpected(listing.error());

  std::string adapter;
  bool powered = false;
  forEachObject(listing->get(), [&](const char* path, GVariant* interfaces) {
    if (!adapter.empty()) return;
    if (Variant props = interfaceOf(interfaces, kAdapter)) {
      adapter = path;
      powered = boolOf(lookup(props.get(), "Powered").get());
    }
  });
  {
    std::lock_guard l(mu_);
    adapter_.clear();
  }
  if (adapter.empty()) return base::Fail("no bluetooth adapter");
  if (!powered) {
    TRY(call(bus.get(), cancel, "Set Powered", adapter, kProperties, "Set",
             sink(g_variant_new("(ssv)", kAdapter, "Powered", g_variant_new_boolean(TRUE)))));
    if (!TRY(waitForTrue(bus.get(), cancel, adapter, kAdapter, "Powered")))
      return base::Fail("adapter did not power on");
  }
  std::lock_guard l(mu_);
  if (bus_.get() == bus.get()) adapter_ = adapter;
  return {};
}

base::Status BlueZCentral::Scan(const base::CancelToken& cancel, ScanHandler onResult) {
  auto s = TRY(session());
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  auto scan = std::make_shared<ScanState>(s.adapter, std::move(onResult));
  {
    std::lock_guard l(scanMu_);
    scan_ = scan;
  }
  base::Status done = runScan(cancel, s, scan);
  {
    std::lock_guard l(scanMu_);
    if (scan_ == scan) scan_.reset();
  }
  return done;
}

base::Status BlueZCentral::runScan(const base::CancelToken& cancel, const Session& s,
                                   const std::shared_ptr<ScanState>& scan) {
  GDBusConnection* bus = s.bus.get();
  // Subscribed before the listing, so no device falls in between.
  Subscription added(loop_, bus, kObjectManager, "InterfacesAdded", "/", nullptr,
                     [this, scan](const char*, GVariant* p) { onInterfacesAdded(*scan, p); });
  Subscription changed(
      loop_, bus, kProperties, "PropertiesChanged", nullptr, kDevice,
      [this, scan](const char* path, GVariant* p) { onDeviceChanged(*scan, path, p); });

  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  TRY(call(bus, cancel, "SetDiscoveryFilter", s.adapter, kAdapter, "SetDiscoveryFilter",
           sink(g_variant_new("(a{sv})", &filter))));
  TRY(call(bus, cancel, "StartDiscovery", s.adapter, kAdapter, "StartDiscovery"));
  // However the scan ends from here on; its answer changes nothing.
  struct StopDiscovery {
    GDBusConnection* bus;
    const std::string& adapter;
    ~StopDiscovery() { send(bus, adapter, kAdapter, "StopDiscovery"); }
  } stopDiscovery{bus, s.adapter};

  auto listing = TRY(managedObjects(bus, cancel));
  // The devices BlueZ knew already take the handlers' way, on their thread.
  loop_.Run([&] { takeListing(*scan, listing.get()); });

  {
    base::CancelCallback wake(cancel, [&scan] { scan->Stop(); });
    std::unique_lock l(scan->mu);
    if (auto deadline = cancel.Deadline())
      scan->cv.wait_until(l, *deadline, [&] { return scan->stopped; });
    else
      scan->cv.wait(l, [&] { return scan->stopped; });
  }
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  return {};
}

void BlueZCentral::StopScan() {
  std::shared_ptr<ScanState> scan;
  {
    std::lock_guard l(scanMu_);
    scan = scan_;
  }
  if (scan) scan->Stop();
}

void BlueZCentral::onInterfacesAdded(ScanState& scan, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
  if (!scan.listed) return scan.early.push_back({"", Variant(g_variant_ref(params))});
  if (auto* entry = scan.Added(params)) consider(scan, entry->first, entry->second);
}

void BlueZCentral::onDeviceChanged(ScanState& scan, const char* path, GVariant* params) {
  if (path == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  if (!scan.listed) return scan.early.push_back({path, Variant(g_variant_ref(params))});
  if (auto* entry = scan.Changed(path, params)) consider(scan, entry->first, entry->second);
}

void BlueZCentral::takeListing(ScanState& scan, GVariant* listing) {
  forEachObject(listing, [&](const char* path, GVariant* interfaces) {
    if (Variant props = interfaceOf(interfaces, kDevice)) scan.Describe(path, props.get());
  });
  // What came meanwhile repeats the listing or is newer; taken in order on
  // top of it, each device ends as BlueZ has it now.
  for (auto& e : scan.early) {
    if (e.path.empty())
      scan.Added(e.params.get());
    else
      scan.Changed(e.path.c_str(), e.params.get());
  }
  scan.early.clear();
  scan.listed = true;
  for (const auto& [path, d] : scan.devices) consider(scan, path, d);
}

void BlueZCentral::consider(ScanState& scan, const std::string& path, const DeviceInfo& d) {
  // Anyone nearby can name a device quorpod; only one the user paired or
  // trusted is ours.
  if (d.name == kDeviceName && !d.paired && !d.trusted) return warnUntrusted(path, d);
  if (scan.Stopped()) return;
  scan.onResult(path, d.name.value_or(""));
}

void BlueZCentral::warnUntrusted(const std::string& path, const DeviceInfo& d) {
  {
    std::lock_guard l(warnMu_);
    if (!warned_.insert(path).second) return;
  }
  const std::string& address = d.address ? *d.address : path;
  log::Warn(logger_, "ble: ignoring untrusted {} {} (trust it with: bluetoothctl trust {})",
            kDeviceName, address, address);
}

base::Result<Device> BlueZCentral::Connect(const base::CancelToken& cancel,
                                           const std::string& address) {
  auto s = TRY(session());
  GDBusConnection* bus = s.bus.get();
  if (auto connected = call(bus, cancel, "Connect", address, kDevice, "Connect"); !connected) {
    // BlueZ may still finish a Connect we stopped waiting for.
    if (cancel.Cancelled()) send(bus, address, kDevice, "Disconnect");
    return std::unexpected(connected.error());
  }
  auto resolved = waitForTrue(bus, cancel, address, kDevice, "ServicesResolved");
  if (resolved && *resolved) return Device{address};
  // No half-made link stays behind.
  send(bus, address, kDevice, "Disconnect");
  if (!resolved) return std::unexpected(resolved.error());
  return base::Fail("connect: services not resolved");
}

void BlueZCentral::Disconnect(const Device& device) {
  std::vector<std::unique_ptr<Subscription>> ending;
  ObjectRef<GDBusConnection> bus;
  {
    std::lock_guard l(mu_);
    auto [first, last] = notify_.equal_range(device.address);
    for (auto it = first; it != last; ++it) ending.push_back(std::move(it->second));
    notify_.erase(first, last);
    bus = share(bus_);
  }
  ending.clear();  // returns once no handler of the device runs
  if (bus) (void)call(bus.get(), {}, "Disconnect", device.address, kDevice, "Disconnect");
}

template <class T>
base::Result<std::vector<T>> BlueZCentral::discover(const base::CancelToken& cancel,
                                                    const std::string& parent, const char* iface,
                                                    const std::vector<std::string>& uuids) {
  auto s = TRY(session());
  auto listing = TRY(managedObjects(s.bus.get(), cancel));
  std::vector<T> found;
  forEachObject(listing.get(), [&](const char* path, GVariant* interfaces) {
    if (!isBelow(parent, path)) return;
    Variant props = interfaceOf(interfaces, iface);
    if (!props) return;
    auto uuid = stringOf(lookup(props.get(), "UUID").get());
    if (!uuid) return;
    std::string lower = asciiLower(std::move(*uuid));
    if (std::ranges::find(uuids, lower) == uuids.end()) return;
    found.push_back(T{std::move(lower), path});
  });
  std::ranges::sort(found, {}, &T::id);
  return found;
}

base::Result<std::vector<Service>> BlueZCentral::DiscoverServices(
    const base::CancelToken& cancel, const Device& device, const std::vector<std::string>& uuids) {
  return discover<Service>(cancel, device.address, kGattService, uuids);
}

base::Result<std::vector<Characteristic>> BlueZCentral::DiscoverCharacteristics(
    const base::CancelToken& cancel, const Device&, const Service& service,
    const std::vector<std::string>& uuids) {
  return discover<Characteristic>(cancel, service.id, kGattCharacteristic, uuids);
}

// Calls fn with the bytes of a characteristic's PropertiesChanged that
// carries Value as "ay".
void withNotifiedValue(GVariant* params, const NotifyHandler& fn) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  Variant changed(g_variant_get_child_value(params, 1));
  Variant value(g_variant_lookup_value(changed.get(), "Value", G_VARIANT_TYPE_BYTESTRING));
  if (!value) return;
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(value.get(), &size, 1);
  fn(std::string_view(static_cast<const char*>(data), data ? size : 0));
}

base::Status BlueZCentral::EnableNotifications(const base::CancelToken& cancel,
                                               const Device& device, const Characteristic& ch,
                                               NotifyHandler onValue) {
  auto s = TRY(session());
  if (cancel.Cancelled()) return base::Fail(causeOf(cancel));
  if (!g_variant_is_object_path(ch.id.c_str()))
    return base::Fail("StartNotify: invalid object path");
  // Subscribed before StartNotify, so the first value is not missed.
  auto sub = std::make_unique<Subscription>(
      loop_, s.bus.get(), kProperties, "PropertiesChanged", ch.id.c_str(), kGattCharacteristic,
      [fn = std::move(onValue)](const char*, GVariant* p) { withNotifiedValue(p, fn); });
  TRY(call(s.bus.get(), cancel, "StartNotify", ch.id, kGattCharacteristic, "StartNotify"));
  std::lock_guard l(mu_);
  notify_.emplace(device.address, std::move(sub));
  return {};
}

base::Status BlueZCentral::Write(const base::CancelToken& cancel, const Characteristic& ch,
                                 std::string_view value) {
  auto s = TRY(session());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // A write with response: BlueZ answers once the device confirmed it.
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE,
                                              value.empty() ? "" : value.data(), value.size(), 1);
  TRY(call(s.bus.get(), cancel, "WriteValue", ch.id, kGattCharacteristic, "WriteValue",
           sink(g_variant_new("(@aya{sv})", bytes, &options))));
  return {};
}

}  // namespace

std::unique_ptr<Central> NewBlueZCentral(std::shared_ptr<log::Logger> logger) {
  return std::make_unique<BlueZCentral>(std::move(logger));
}

}  // namespace quorlane::ble
