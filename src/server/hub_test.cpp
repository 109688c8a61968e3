// The event hub and the stream loop, with queues and a recording sink in
// place of connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "server/internal.hpp"
#include "support/testutil.hpp"

namespace quorlane::server::internal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for things that should happen at once; only a hang reaches them.
using testutil::kPatience;
constexpr auto kForever = std::chrono::hours(1);

// Waits until the thread whose id lands in tid sleeps: a taker in its wait.
::testing::AssertionResult asleep(const std::atomic<pid_t>& tid) {
  return testutil::Eventually([&] { return tid != 0 && testutil::ProcState(tid) == 'S'; },
                              "the taker to wait");
}

// Whatever the queue holds now, oldest first, without waiting.
std::vector<Event> drain(ClientQueue& q) {
  std::vector<Event> out;
  Event e;
  while (q.Take(e, Clock::now()) == ClientQueue::Next::Event) out.push_back(e);
  return out;
}

std::vector<std::string> payloads(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::string(e.Data()));
  return out;
}

Event event(std::string_view type, std::string_view data) {
  return MakeEvent(type, data);
}

// ---------------------------------------------------------------------------
// ClientQueue

TEST(ClientQueueTest, FirstInFirstOutUpToCapacity) {
  ClientQueue q(2);
  const uint64_t dropped = DroppedEvents();
  EXPECT_TRUE(q.Offer(event("a", "1")));
  EXPECT_TRUE(q.Offer(event("a", "2")));
  EXPECT_FALSE(q.Offer(event("a", "3")));  // full: dropped, not waited for
  EXPECT_EQ(DroppedEvents(), dropped + 1);

  Event e;
  ASSERT_EQ(q.Take(e, Clock::now()), ClientQueue::Next::Event);
  EXPECT_EQ(e.Data(), "1");
  EXPECT_TRUE(q.Offer(event("a", "4")));  // room again
  EXPECT_EQ(payloads(drain(q)), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(q.Take(e, Clock::now() + 1ms), ClientQueue::Next::Timeout);
}

TEST(ClientQueueTest, ClosedRefusesOffersAndEndsTakers) {
  ClientQueue q;
  const uint64_t dropped = DroppedEvents();
  std::atomic<pid_t> tid{0};
  auto taker = std::async(std::launch::async, [&] {
    tid = ::gettid();
    Event e;
    return q.Take(e, Clock::now() + kForever);
  });
  // The close must end a taker that waits already.
  EXPECT_TRUE(asleep(tid));
  q.Close();
  ASSERT_EQ(taker.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(taker.get(), ClientQueue::Next::Closed);
  EXPECT_FALSE(q.Offer(event("a", "1")));
  EXPECT_EQ(DroppedEvents(), dropped) << "a closed queue is no full one";
  Event e;
  EXPECT_EQ(q.Take(e, Clock::now()), ClientQueue::Next::Closed);
}

TEST(ClientQueueTest, TakeWakesForAnOffer) {
  ClientQueue q;
  std::atomic<pid_t> tid{0};
  auto taker = std::async(std::launch::async, [&] {
    tid = ::gettid();
    Event e;
    auto next = q.Take(e, Clock::now() + kForever);
    return std::make_pair(next, e.frame ? std::string(e.Data()) : std::string());
  });
  EXPECT_TRUE(asleep(tid));
  ASSERT_TRUE(q.Offer(event("task", "[]")));
  ASSERT_EQ(taker.wait_for(kPatience), std::future_status::ready);
  auto [next, data] = taker.get();
  EXPECT_EQ(next, ClientQueue::Next::Event);
  EXPECT_EQ(data, "[]");
}

// A full queue lets the newest state event ("task", "status", "usage") take
// the place of the newest queued one of its kind, at the end: it comes after
// everything sent before it. Anything else, and a state event with none of
// its kind queued, is turned away as before.
TEST(ClientQueueTest, AFullQueueKeepsTheLastStateOfEachKind) {
  struct Offer {
    std::string type, data;
    bool taken;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> queued;  // fills the queue
    std::vector<Offer> offers;
    std::vector<std::string> want;  // "type:data", oldest first
  };
  const Case cases[] = {
      {"a task goes last, after what was sent before it",
       {{"task", "t1"}, {"task", "t2"}, {"run", "r1"}},
       {{"task", "t3", true}},
       {"task:t1", "run:r1", "task:t3"}},
      {"each state kind pushes out only its own",
       {{"status", "s1"}, {"task", "t1"}, {"usage", "u1"}},
       {{"usage", "u2", true}, {"status", "s2", true}, {"task", "t2", true}},
       {"usage:u2", "status:s2", "task:t2"}},
      {"a state with none of its kind queued is turned away",
       {{"task", "t1"}, {"run", "r1"}, {"run", "r2"}},
       {{"status", "s1", false}, {"usage", "u1", false}},
       {"task:t1", "run:r1", "run:r2"}},
      {"other events are turned away even by a queue of them",
       {{"run", "r1"}, {"notification", "n1"}, {"task", "t1"}},
       {{"run", "r2", false}, {"notification", "n2", false}, {"request", "q1", false}},
       {"run:r1", "notification:n1", "task:t1"}},
      {"a burst leaves the oldest in place and the last state at the end",
       {{"run", "r0"}, {"task", "t0"}, {"status", "s0"}},
       {{"task", "t1", true},
        {"status", "s1", true},
        {"run", "r1", false},
        {"task", "t2", true},
        {"status", "s2", true}},
       {"run:r0", "task:t2", "status:s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientQueue q(c.queued.size());
    for (const auto& [type, data] : c.queued) ASSERT_TRUE(q.Offer(event(type, data)));
    const uint64_t dropped = DroppedEvents();
    for (const auto& o : c.offers) EXPECT_EQ(q.Offer(event(o.type, o.data)), o.taken) << o.data;
    // Every offer cost the client one event: the offered or the pushed out.
    EXPECT_EQ(DroppedEvents(), dropped + c.offers.size());
    std::vector<std::string> got;
    for (const auto& e : drain(q)) got.push_back(e.type + ":" + std::string(e.Data()));
    EXPECT_EQ(got, c.want);
  }
}

// A queue with room takes every state event: only a full one replaces.
TEST(ClientQueueTest, StateEventsQueueUpWhileThereIsRoom) {
  ClientQueue q(4);
  const uint64_t dropped = DroppedEvents();
  for (const auto* data : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(q.Offer(event("task", data)));
  EXPECT_EQ(DroppedEvents(), dropped);
  EXPECT_EQ(payloads(drain(q)), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
}

// ---------------------------------------------------------------------------
// Hub

TEST(HubTest, EveryClientGetsEveryBroadcastInOrder) {
  Hub hub;
  auto [a, unsubA] = hub.Subscribe();
  auto [b, unsubB] = hub.Subscribe();
  EXPECT_EQ(hub.Clients(), 2u);
  for (int i = 0; i < 10; ++i) hub.Broadcast("n", nlohmann::json(i));
  hub.Broadcast("task", nlohmann::json::array());
  hub.Broadcast("voice-open", nlohmann::json(nullptr));

  const std::vector<std::string> want = {"0", "1", "2", "3", "4",  "5",
                                         "6", "7", "8", "9", "[]", "null"};
  for (auto* q : {a.get(), b.get()}) {
    auto got = drain(*q);
    EXPECT_EQ(payloads(got), want);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[9].type, "n");
    EXPECT_EQ(got[10].type, "task");
    EXPECT_EQ(got[11].type, "voice-open");
  }
  unsubA();
  unsubB();
}

// A client subscribed later sees only what comes after it.
TEST(HubTest, NoHistory) {
  Hub hub;
  hub.Broadcast("task", nlohmann::json::array());
  auto [q, unsub] = hub.Subscribe();
  EXPECT_TRUE(drain(*q).empty());
  hub.Broadcast("run", nlohmann::json::array());
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "run");
  unsub();
}

// Broadcasts racing from several threads reach every client in one order,
// and each sender's own events stay in the order it sent them.
TEST(HubTest, ConcurrentBroadcastsKeepOneOrderForAllClients) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = static_cast<int>(kClientQueueCapacity) / kSenders;
  constexpr int kClients = 3;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Hub hub;
    std::vector<std::shared_ptr<ClientQueue>> queues;
    std::vector<Hub::Unsubscribe> unsubs;
    for (int c = 0; c < kClients; ++c) {
      auto [q, u] = hub.Subscribe();
      queues.push_back(q);
      unsubs.push_back(u);
    }
    std::latch start(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerSender; ++i) hub.Broadcast("n", nlohmann::json::array({s, i}));
      });
    }
    for (auto& t : senders) t.join();

    auto first = payloads(drain(*queues[0]));
    ASSERT_EQ(first.size(), static_cast<size_t>(kSenders * kPerSender));
    for (int c = 1; c < kClients; ++c) EXPECT_EQ(payloads(drain(*queues[c])), first) << c;
    std::vector<int> next(kSenders, 0);
    for (const auto& p : first) {
      auto v = nlohmann::json::parse(p);
      int s = v[0].get<int>();
      EXPECT_EQ(v[1].get<int>(), next[s]) << "sender " << s;
      next[s] = v[1].get<int>() + 1;
    }
    for (auto& u : unsubs) u();
  }
}

// Clients come and go while broadcasts run: every client sees each
// sender's events in sending order (with gaps where its queue was full), and
// nothing reaches a queue after its unsubscribe.
TEST(HubTest, SubscribersComeAndGoDuringBroadcasts) {
  constexpr int kSenders = 2;
  constexpr int kPerSender = 2000;
  constexpr int kChurners = 2;
  Hub hub;
  std::atomic<bool> sending = true;
  std::vector<std::thread> threads;
  std::latch start(kSenders + kChurners);
  std::atomic<int> outOfOrder = 0, afterUnsubscribe = 0, received = 0;
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&] {
      // The first queue is in before any broadcast, so it surely gets some.
      auto sub = hub.Subscribe();
      start.arrive_and_wait();
      for (bool first = true; first || sending; first = false) {
        if (!first) sub = hub.Subscribe();
        auto& [q, unsub] = sub;
        std::vector<int> last(kSenders, -1);
        auto check = [&](const Event& e) {
          auto v = nlohmann::json::parse(e.Data());
          int s = v[0].get<int>(), n = v[1].get<int>();
          if (n <= last[s]) ++outOfOrder;
          last[s] = n;
          ++received;
        };
        Event e;
        if (first && q->Take(e, Clock::now() + kPatience) == ClientQueue::Next::Event) check(e);
        for (int i = 0; i < 20; ++i) {
          for (const auto& got : drain(*q)) check(got);
          std::this_thread::yield();
        }
        unsub();
        if (q->Offer(event("n", "[0,0]"))) ++afterUnsubscribe;
        if (q->Take(e, Clock::now()) != ClientQueue::Next::Closed) ++afterUnsubscribe;
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerSender; ++i) hub.Broadcast("n", nlohmann::json::array({s, i}));
    });
  }
  for (size_t t = kChurners; t < threads.size(); ++t) threads[t].join();
  sending = false;
  for (int t = 0; t < kChurners; ++t) threads[t].join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(afterUnsubscribe, 0);
  EXPECT_GE(received, kChurners);
  EXPECT_EQ(hub.Clients(), 0u);
}

// A client that stops reading keeps the oldest 64 and misses the rest;
// the one that reads gets every event.
TEST(HubTest, AFullQueueDropsOnlyForItsClient) {
  Hub hub;
  auto [stalled, unsubStalled] = hub.Subscribe();
  auto [reader, unsubReader] = hub.Subscribe();
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    hub.Broadcast("n", nlohmann::json(i));
    auto got = drain(*reader);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].Data(), std::to_string(i));
  }
  auto kept = payloads(drain(*stalled));
  ASSERT_EQ(kept.size(), kClientQueueCapacity);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], std::to_string(i));

  // Both are still subscribed; once drained, the stalled one gets events again.
  EXPECT_EQ(hub.Clients(), 2u);
  hub.Broadcast("n", nlohmann::json("again"));
  EXPECT_EQ(payloads(drain(*stalled)), (std::vector<std::string>{"\"again\""}));
  EXPECT_EQ(payloads(drain(*reader)), (std::vector<std::string>{"\"again\""}));
  unsubStalled();
  unsubReader();
}

// A client that stops reading through a long run of changes still ends on
// the last task list, status and usage reading sent, in the order they were
// sent, with its queue bounded; the one that reads gets everything.
TEST(HubTest, AStalledClientStillGetsTheLastState) {
  Hub hub;
  auto [stalled, unsubStalled] = hub.Subscribe();
  auto [reader, unsubReader] = hub.Subscribe();
  constexpr int kRounds = 200;
  const char* kinds[] = {"run", "task", "status", "usage", "notification"};
  std::vector<std::string> sent;
  for (int i = 0; i < kRounds; ++i) {
    for (const char* kind : kinds) {
      hub.Broadcast(kind, nlohmann::json(std::string(kind) + std::to_string(i)));
      sent.push_back(std::string(kind) + std::to_string(i));
    }
    EXPECT_EQ(drain(*reader).size(), std::size(kinds)) << i;
  }
  auto kept = drain(*stalled);
  ASSERT_EQ(kept.size(), kClientQueueCapacity);
  std::map<std::string, std::string> last;
  size_t at = 0;  // kept must be in sending order
  for (const auto& e : kept) {
    const std::string text = nlohmann::json::parse(e.Data()).get<std::string>();
    last[e.type] = text;
    while (at < sent.size() && sent[at] != text) ++at;
    EXPECT_LT(at, sent.size()) << text << " out of order";
  }
  const std::string final = std::to_string(kRounds - 1);
  EXPECT_EQ(last["task"], "task" + final);
  EXPECT_EQ(last["status"], "status" + final);
  EXPECT_EQ(last["usage"], "usage" + final);
  // The others are what fitted first, as before.
  EXPECT_EQ(last["run"], "run" + std::to_string(kClientQueueCapacity / std::size(kinds)));
  unsubStalled();
  unsubReader();
}

TEST(HubTest, UnsubscribeClosesTheQueueAndIsSafeTwice) {
  Hub hub;
  auto [gone, unsubGone] = hub.Subscribe();
  auto [stays, unsubStays] = hub.Subscribe();
  hub.Broadcast("n", nlohmann::json(1));
  unsubGone();
  EXPECT_EQ(hub.Clients(), 1u);

  hub.Broadcast("n", nlohmann::json(2));
  Event e;
  EXPECT_EQ(gone->Take(e, Clock::now()), ClientQueue::Next::Closed);
  EXPECT_FALSE(gone->Offer(event("n", "3")));

  unsubGone();
  EXPECT_EQ(hub.Clients(), 1u);
  EXPECT_EQ(payloads(drain(*stays)), (std::vector<std::string>{"1", "2"}));

  unsubStays();
  EXPECT_EQ(hub.Clients(), 0u);
  hub.Broadcast("n", nlohmann::json(4));  // nobody left: nothing to do
}

// Unsubscribing after the stream dropped its queue is harmless too.
TEST(HubTest, UnsubscribeAfterTheQueueIsReleased) {
  Hub hub;
  auto sub = hub.Subscribe();
  auto unsub = sub.second;
  sub.first.reset();
  unsub();
  EXPECT_EQ(hub.Clients(), 0u);
  unsub();
}

TEST(HubTest, CloseAllEndsWaitingTakersAndLaterSubscriptionsWork) {
  Hub hub;
  auto [a, unsubA] = hub.Subscribe();
  auto [b, unsubB] = hub.Subscribe();
  std::atomic<pid_t> tidA{0}, tidB{0};
  auto waitOn = [](std::shared_ptr<ClientQueue> q, std::atomic<pid_t>& tid) {
    return std::async(std::launch::async, [q, &tid] {
      tid = ::gettid();
      Event e;
      return q->Take(e, Clock::now() + kForever);
    });
  };
  auto takerA = waitOn(a, tidA);
  auto takerB = waitOn(b, tidB);
  EXPECT_TRUE(asleep(tidA));
  EXPECT_TRUE(asleep(tidB));
  hub.CloseAll();
  ASSERT_EQ(takerA.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(takerB.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(takerA.get(), ClientQueue::Next::Closed);
  EXPECT_EQ(takerB.get(), ClientQueue::Next::Closed);
  EXPECT_EQ(hub.Clients(), 0u);

  auto [c, unsubC] = hub.Subscribe();
  EXPECT_EQ(hub.Clients(), 1u);
  // The old unsubscribes must not touch the new client.
  unsubA();
  unsubB();
  EXPECT_EQ(hub.Clients(), 1u);
  hub.Broadcast("task", nlohmann::json::array());
  EXPECT_EQ(payloads(drain(*c)), (std::vector<std::string>{"[]"}));
  unsubC();
}

// One encoding per broadcast, shared by every client, with the wire rules.
TEST(HubTest, PayloadIsEncodedOnceAndShared) {
  Hub hub;
  std::vector<std::shared_ptr<ClientQueue>> queues;
  std::vector<Hub::Unsubscribe> unsubs;
  for (int i = 0; i < 5; ++i) {
    auto [q, u] = hub.Subscribe();
    queues.push_back(q);
    unsubs.push_back(u);
  }
  base::json::Value record = base::json::Value::object();
  record["title"] = "<b>&";
  record["id"] = 3;
  hub.Broadcast("task", base::json::Value::array({record}));

  std::vector<Event> got;
  for (auto& q : queues) {
    auto events = drain(*q);
    ASSERT_EQ(events.size(), 1u);
    got.push_back(events[0]);
  }
  for (const auto& e : got) {
    EXPECT_EQ(e.frame.get(), got[0].frame.get());
    EXPECT_EQ(e.type, "task");
  }
  EXPECT_EQ(got[0].Data(), "[{\"title\":\"\\u003cb\\u003e\\u0026\",\"id\":3}]");
  EXPECT_EQ(got[0].frame->Join(),
            "event: task\ndata: [{\"title\":\"\\u003cb\\u003e\\u0026\",\"id\":3}]\n\n");
  for (auto& u : unsubs) u();
}

// ---------------------------------------------------------------------------
// runStream

constexpr std::string_view kBeatText = ": heartbeat\n\n";

// Records what the stream writes and when; can be told to fail writes or to
// report the client gone.
class RecordingSink final : public StreamSink {
 public:
  struct Record {
    std::string data;
    Clock::time_point at;
  };

  bool Write(std::span<const std::string_view> parts) override {
    std::string data = Join(parts);
    std::lock_guard lock(mu_);
    ++attempts_;
    if (!failWrites_) writes_.push_back({std::move(data), Clock::now()});
    cv_.notify_all();
    return !failWrites_;
  }
  bool Alive() override {
    std::lock_guard lock(mu_);
    ++aliveCalls_;
    cv_.notify_all();
    return alive_;
  }

  void FailWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  void SetAlive(bool alive) {
    std::lock_guard lock(mu_);
    alive_ = alive;
  }

  // Waits until pred holds over the writes so far; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<Record>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(writes_); });
  }
  bool WaitForWrites(size_t n) {
    return WaitUntil([n](const std::vector<Record>& w) { return w.size() >= n; });
  }
  bool WaitForAliveCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return aliveCalls_ >= n; });
  }

  std::vector<Record> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& w : Writes()) out.push_back(w.data);
    return out;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int AliveCalls() {
    std::lock_guard lock(mu_);
    return aliveCalls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> writes_;
  int attempts_ = 0;
  int aliveCalls_ = 0;
  bool failWrites_ = false;
  bool alive_ = true;
};

// runStream on a thread of its own; closing the queue on destruction ends
// it even when a test fails early.
class StreamRun {
 public:
  StreamRun(std::shared_ptr<ClientQueue> q, RecordingSink& sink, std::chrono::nanoseconds heartbeat,
            std::chrono::nanoseconds liveness)
      : q_(std::move(q)), started_(Clock::now()) {
    thread_ = std::thread([this, &sink, heartbeat, liveness] {
      tid_ = ::gettid();
      runStream(*q_, sink, heartbeat, liveness);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~StreamRun() {
    q_->Close();
    thread_.join();
  }

  bool WaitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  Clock::time_point Started() const { return started_; }
  // The loop's thread, once it runs.
  const std::atomic<pid_t>& Tid() const { return tid_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::shared_ptr<ClientQueue> q_;
  Clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(RunStreamTest, WritesEachEventAsOneFrame) {
  Hub hub;
  auto [q, unsub] = hub.Subscribe();
  RecordingSink sink;
  StreamRun run(q, sink, kForever, kForever);

  hub.Broadcast("task", nlohmann::json::array());
  hub.Broadcast("voice-open", nlohmann::json(nullptr));
  // Line breaks inside a value stay escaped: one data line per event.
  hub.Broadcast("notification", nlohmann::json{{"title", "a\nb\rc"}});
  ASSERT_TRUE(sink.WaitForWrites(3));
  EXPECT_EQ(sink.Texts(), (std::vector<std::string>{
                              "event: task\ndata: []\n\n",
                              "event: voice-open\ndata: null\n\n",
                              "event: notification\ndata: {\"title\":\"a\\nb\\rc\"}\n\n",
                          }));
  EXPECT_FALSE(run.Done());
  unsub();
  EXPECT_TRUE(run.WaitDone());
}

// Beats at the interval, not at every liveness tick; the k-th cannot come
// before k intervals have passed.
TEST(RunStreamTest, HeartbeatsWhileIdle) {
  constexpr auto kBeat = 20ms;
  auto q = std::make_shared<ClientQueue>();
  RecordingSink sink;
  StreamRun run(q, sink, kBeat, 3ms);
  ASSERT_TRUE(sink.WaitForWrites(3));
  q->Close();
  ASSERT_TRUE(run.WaitDone());

  auto writes = sink.Writes();
  ASSERT_GE(writes.size(), 3u);
  for (size_t k = 0; k < writes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(writes[k].data, kBeatText);
    EXPECT_GE(writes[k].at - run.Started(), kBeat * static_cast<int>(k + 1));
  }
  EXPECT_GT(sink.AliveCalls(), 0);
}

// Beats written after the last write equal to text; 0 before it.
size_t beatsAfter(const std::vector<RecordingSink::Record>& writes, std::string_view text) {
  size_t beats = 0;
  bool seen = false;
  for (const auto& w : writes) {
    if (w.data == text) {
      seen = true;
      beats = 0;
    } else if (w.data == kBeatText) {
      ++beats;
    }
  }
  return seen ? beats : 0;
}

// Events go out between beats, and the beats go on after them.
TEST(RunStreamTest, HeartbeatsKeepComingBetweenEvents) {
  const std::string task = "event: task\ndata: []\n\n";
  const std::string run = "event: run\ndata: []\n\n";
  auto q = std::make_shared<ClientQueue>();
  RecordingSink sink;
  StreamRun stream(q, sink, 5ms, 1ms);
  ASSERT_TRUE(q->Offer(event("task", "[]")));
  ASSERT_TRUE(sink.WaitUntil([&](const auto& w) { return beatsAfter(w, task) >= 2; }));
  ASSERT_TRUE(q->Offer(event("run", "[]")));
  ASSERT_TRUE(sink.WaitUntil([&](const auto& w) { return beatsAfter(w, run) >= 2; }));
  q->Close();
  ASSERT_TRUE(stream.WaitDone());

  std::vector<std::string> events;
  for (const auto& t : sink.Texts()) {
    if (t != kBeatText) events.push_back(t);
  }
  EXPECT_EQ(events, (std::vector<std::string>{task, run}));
}

TEST(RunStreamTest, ReturnsWhenAnEventWriteFails) {
  auto q = std::make_shared<ClientQueue>();
  RecordingSink sink;
  sink.FailWrites();
  StreamRun run(q, sink, kForever, kForever);
  ASSERT_TRUE(q->Offer(event("task", "[]")));
  // It returns without a second try: nothing is written to a gone client.
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(sink.Attempts(), 1);
}

TEST(RunStreamTest, ReturnsWhenAHeartbeatWriteFails) {
  auto q = std::make_shared<ClientQueue>();
  RecordingSink sink;
  sink.FailWrites();
  StreamRun run(q, sink, 2ms, kForever);
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(sink.Attempts(), 1);
}

TEST(RunStreamTest, ReturnsWhenTheClientIsGoneWhileQuiet) {
  auto q = std::make_shared<ClientQueue>();
  RecordingSink sink;
  StreamRun run(q, sink, kForever, 2ms);
  // Alive clients are looked at and kept.
  ASSERT_TRUE(sink.WaitForAliveCalls(3));
  EXPECT_FALSE(run.Done());
  sink.SetAlive(false);
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(sink.Attempts(), 0);
}

TEST(RunStreamTest, ReturnsWhenTheQueueIsClosed) {
  struct Case {
    std::string name;
    std::function<void(Hub&, const Hub::Unsubscribe&)> close;
  };
  const Case cases[] = {
      {"unsubscribe", [](Hub&, const Hub::Unsubscribe& u) { u(); }},
      {"close all", [](Hub& h, const Hub::Unsubscribe&) { h.CloseAll(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    auto [q, unsub] = hub.Subscribe();
    RecordingSink sink;
    StreamRun run(q, sink, kForever, kForever);
    EXPECT_TRUE(asleep(run.Tid()));
    c.close(hub, unsub);
    EXPECT_TRUE(run.WaitDone());
    EXPECT_EQ(sink.Attempts(), 0);
  }
}

}  // namespace
}  // namespace quorlane::server::internal
