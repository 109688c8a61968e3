#pragma once

// Keeps the recorded state of the tasks' pull requests current: a background
// loop asks GitHub (through gh) for the state and draft flag of every pull
// request that is due, stores the answer, backs off from pull requests whose
// probes fail, marks deleted ones "GONE", and says when anything changed. All
// per-pull-request state lives in the store, so a restart keeps the back-off.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "domain/domain.hpp"
#include "git/git.hpp"
#include "log/log.hpp"

namespace quorlane::prstatus {

inline constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::minutes{5};
inline constexpr std::chrono::nanoseconds kDefaultMinAge = std::chrono::minutes{4};
inline constexpr std::chrono::nanoseconds kMaxProbeBackoff = std::chrono::hours{24};

// What the prober needs of the store.
class Store {
 public:
  virtual ~Store() = default;
  // Every task's records by task id, each task's in the store's order.
  virtual base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> AllTaskPRs() = 0;
  virtual base::Result<std::vector<domain::TaskPR>> ListTaskPRs(int64_t taskID) = 0;
  // Stamps the check time and adds one failed probe.
  virtual base::Status RecordTaskPRProbeFailure(int64_t id, base::Clock::time_point checkedAt) = 0;
  // The probe's answer; stamps the check time and resets the failure count.
  virtual base::Status SetTaskPRState(int64_t id, std::string_view state, bool isDraft,
                                      base::Clock::time_point checkedAt) = 0;
};

// Lends any object with those four operations (store::Store among them) to
// the prober; the object must outlive the adapter.
template <class S>
class StoreOf final : public Store {
 public:
  explicit StoreOf(S& s) : s_(s) {}
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> AllTaskPRs() override {
    return s_.AllTaskPRs();
  }
  base::Result<std::vector<domain::TaskPR>> ListTaskPRs(int64_t taskID) override {
    return s_.ListTaskPRs(taskID);
  }
  base::Status RecordTaskPRProbeFailure(int64_t id, base::Clock::time_point checkedAt) override {
    return s_.RecordTaskPRProbeFailure(id, checkedAt);
  }
  base::Status SetTaskPRState(int64_t id, std::string_view state, bool isDraft,
                              base::Clock::time_point checkedAt) override {
    return s_.SetTaskPRState(id, state, isDraft, checkedAt);
  }

 private:
  S& s_;
};

template <class S>
std::unique_ptr<Store> Adapt(S& s) {
  return std::make_unique<StoreOf<S>>(s);
}

// Asks GitHub for one pull request's state; a deleted pull request gives an
// error for which git::IsPRNotFound holds.
using ProbeFunc =
    std::function<base::Result<git::PRStatus>(const base::CancelToken&, const std::string& url)>;

// Takes no lock of its own: a sweep and a RefreshTask may run at once, both
// writing through the store, and the last write for a record wins. Set the
// public fields before Start.
class Prober {
 public:
  // Probes through git::ProbePR. Without a logger it logs to standard error.
  // The clock stamps the checks and tells their age; it must outlive the
  // prober.
  Prober(std::unique_ptr<Store> st, std::shared_ptr<log::Logger> logger,
         const base::WallClock& clock = base::SystemClock());

  // Sweeps at once, then every Interval (kDefaultInterval when not
  // positive), until stop is requested; a sweep under way stops before its
  // next probe. No failure ends the loop. One Start per prober.
  void Start(std::stop_token stop);

  // One sweep as Start runs it: every due record of every task, by MinAge
  // and back-off; OnChange once when a stored state changed. A listing
  // failure is logged (WARN "pr status sweep: <cause>", through a
  // log::RepeatedFailure) and probes nothing. One sweep at a time.
  void Sweep(const base::CancelToken& cancel = {});

  // Probes every pull request of the task now that is not merged or closed
  // ("GONE" ones too), calls OnChange when a state changed, and returns the
  // task's records as stored afterwards. Errors: the store's, from either
  // listing.
  base::Result<std::vector<domain::TaskPR>> RefreshTask(const base::CancelToken& cancel,
                                                        int64_t taskID);

  std::chrono::nanoseconds Interval = kDefaultInterval;
  // How old a check must be before the record is due again, before back-off.
  std::chrono::nanoseconds MinAge = kDefaultMinAge;
  // Called without arguments after a sweep or refresh that changed a stored
  // state, on the thread that ran it; none by default.
  std::function<void()> OnChange;
  ProbeFunc Probe = git::ProbePR;

 private:
  // Probes the due records of list in order and returns how many stored
  // states changed; stops before the next probe once cancel has ended.
  int refresh(const base::CancelToken& cancel, const std::vector<domain::TaskPR>& list,
              std::chrono::nanoseconds minAge, bool force);

  std::unique_ptr<Store> st_;
  std::shared_ptr<log::Logger> logger_;
  const base::WallClock* clock_;
  log::RepeatedFailure listingFailure_;  // Sweep's own
};

std::unique_ptr<Prober> New(std::unique_ptr<Store> st, std::shared_ptr<log::Logger> logger,
                            const base::WallClock& clock = base::SystemClock());

namespace internal {

// Whether the record is due, the first rule that applies: no URL, no; merged
// or closed, never, not even forced; "GONE", only forced; forced or a
// minimum age of 0 or less, yes; never checked or a check time that does not
// read as RFC 3339, yes; else once the time since the check reaches
// probeBackoff.
bool shouldProbe(const domain::TaskPR& pr, base::Clock::time_point now,
                 std::chrono::nanoseconds minAge, bool force);

// minAge doubled once per failure, the doubling stopping once it reaches
// kMaxProbeBackoff, and capped there: 4, 8, ..., 1024 minutes and then 24 h
// for a minimum age of 4 minutes. No failures (or a negative count) give
// minAge, capped all the same; a minimum age of 0 or less comes back as it is.
std::chrono::nanoseconds probeBackoff(std::chrono::nanoseconds minAge, int64_t failures);

}  // namespace internal

}  // namespace quorlane::prstatus
