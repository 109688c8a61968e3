/*
 * Fans server events out to streaming clients. A broadcast is turned into one ready-to-send text
 * frame, which the hub offers to each subscriber's bounded queue, and a loop per client takes
 * events from its queue and writes them to a sink. Senders never wait for a slow client: a full
 * queue either gives up an older state event or refuses the new one. Closing a queue, by
 * unsubscribing or by closing all, is what ends its loop from the server side.
 */
#include <algorithm>
#include <atomic>
#include <iterator>

#include "server/internal.hpp"

namespace quorlane::server::internal {
namespace {

// Counts per queue, not per broadcast: one event refused by three full queues adds three. Replaced
// state events count too, but offers to a closed queue do not.
std::atomic<uint64_t> dropped{0};

constexpr std::string_view kTypeLead = "event: ";
constexpr std::string_view kDataLead = "\ndata: ";
constexpr std::string_view kEnd = "\n\n";

}  // namespace

uint64_t DroppedEvents() {
  return dropped.load();
}

Event MakeEvent(std::string_view type, std::string_view data) {
  std::string frame;
  frame.reserve(kTypeLead.size() + type.size() + kDataLead.size() + data.size() + kEnd.size());
  frame.append(kTypeLead).append(type).append(kDataLead).append(data).append(kEnd);
  return Event{std::string(type), std::make_shared<const SharedText>(std::move(frame))};
}

Event MakeEvent(std::string_view type, const SharedText& data) {
  std::string lead;
  lead.append(kTypeLead).append(type).append(kDataLead);
  auto frame = std::make_shared<SharedText>(std::move(lead));
  frame->Append(data);
  frame->AppendStatic(kEnd);
  return Event{std::string(type), std::move(frame)};
}

// Cuts the payload back out of the frame by length. For type "task" and data "{}" the lead is 7 +
// 4 + 7 = 18 and the frame 22, so it returns 2 characters from offset 18. This holds only while
// type and frame stay as MakeEvent paired them.
std::string Event::Data() const {
  const size_t lead = kTypeLead.size() + type.size() + kDataLead.size();
  return frame->Join().substr(lead, frame->Size() - lead - kEnd.size());
}

bool IsStateEvent(std::string_view type) {
  return type == "task" || type == "status" || type == "usage";
}

bool ClientQueue::Offer(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (events_.size() >= capacity_ && !dropSupersededBy(e)) {
      dropped.fetch_add(1);
      return false;
    }
    events_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

bool ClientQueue::dropSupersededBy(const Event& e) {
  if (!IsStateEvent(e.type)) return false;
  // The newest of its kind: the others stay where they are, and the new one
  // goes last, after everything sent before it.
  auto older = std::find_if(events_.rbegin(), events_.rend(),
                            [&](const Event& queued) { return queued.type == e.type; });
  if (older == events_.rend()) return false;
  // A reverse iterator's base() points one past its element, so stepping once more before base()
  // lands on the match itself. With task, log, task queued, a new task erases index 2.
  events_.erase(std::next(older).base());
  dropped.fetch_add(1);
  return true;
}

void ClientQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

ClientQueue::Next ClientQueue::Take(Event& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once if an event is already queued or
  // the queue is closed.
  cv_.wait_until(lock, deadline, [&] { return closed_ || !events_.empty(); });
  // Events queued before the close are dropped with it: the stream is over.
  if (closed_) return Next::Closed;
  if (events_.empty()) return Next::Timeout;
  out = std::move(events_.front());
  events_.pop_front();
  return Next::Event;
}

std::pair<std::shared_ptr<ClientQueue>, Hub::Unsubscribe> Hub::Subscribe() {
  auto q = std::make_shared<ClientQueue>();
  {
    std::lock_guard lock(mu_);
    clients_.insert(q);
  }
  // Held weakly so that an unsubscribe callback kept around does not keep the queue alive. It also
  // captures the hub by raw pointer, so the hub must outlive any call to it. Calling it twice is
  // harmless.
  std::weak_ptr<ClientQueue> weak = q;
  auto unsubscribe = [this, weak] {
    auto queue = weak.lock();
    if (!queue) return;
    {
      std::lock_guard lock(mu_);
      clients_.erase(queue);
    }
    queue->Close();
  };
  return {std::move(q), std::move(unsubscribe)};
}

void Hub::Broadcast(std::string_view type, const base::json::Value& payload) {
  send(MakeEvent(type, base::json::Encode(payload)));
}

void Hub::Broadcast(std::string_view type, const nlohmann::json& payload) {
  send(MakeEvent(type, base::json::Encode(payload)));
}

void Hub::BroadcastEncoded(std::string_view type, std::string_view encoded) {
  send(MakeEvent(type, encoded));
}

void Hub::BroadcastEncoded(std::string_view type, const SharedText& encoded) {
  send(MakeEvent(type, encoded));
}

void Hub::send(const Event& e) {
  // Offers never wait, so the lock is held only for the walk; holding it
  // gives every client the broadcasts in one order.
  std::lock_guard lock(mu_);
  for (const auto& q : clients_) (void)q->Offer(e);
}

size_t Hub::Clients() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void Hub::CloseAll() {
  std::set<std::shared_ptr<ClientQueue>> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the set under the lock lets the queues be closed without holding up other hub
    // calls.
    all.swap(clients_);
  }
  for (const auto& q : all) q->Close();
}

void runStream(ClientQueue& q, StreamSink& sink, std::chrono::nanoseconds heartbeat,
               std::chrono::nanoseconds liveness) {
  using Clock = std::chrono::steady_clock;
  auto nextBeat = Clock::now() + heartbeat;
  while (true) {
    Event e;
    // Wakes at the earlier of the two limits: with a 15 s heartbeat and 2 s liveness, an idle
    // stream checks its sink about every 2 s.
    auto next = q.Take(e, std::min(nextBeat, Clock::now() + liveness));
    if (next == ClientQueue::Next::Closed) return;
    if (next == ClientQueue::Next::Event && !sink.Write(e.frame->Parts())) return;
    auto now = Clock::now();
    if (now >= nextBeat) {
      static constexpr std::string_view kBeat[] = {": heartbeat\n\n"};
      if (!sink.Write(kBeat)) return;
      // Like a ticker: beats missed while a write blocked are not made up.
      nextBeat += heartbeat;
      // If beats are 10 s apart, one is due at 10 and an event write blocks until 35, a single
      // beat goes out and the next is set for 45.
      if (nextBeat <= now) nextBeat = now + heartbeat;
    } else if (next == ClientQueue::Next::Timeout && !sink.Alive()) {
      return;
    }
  }
}

}  // namespace quorlane::server::internal
