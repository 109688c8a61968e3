/*
 * Carries pull-request records from the store through a GitHub probe and back. Sweep and
 * RefreshTask both hand their records to refresh, which asks shouldProbe about each one, probes
 * those that are due and counts the changes that were stored. The callers then invoke OnChange,
 * after the whole list, so several changes make one call. The failure count written after a bad
 * probe is what probeBackoff later turns into a longer wait.
 */
#include "prstatus/prstatus.hpp"

#include <fmt/format.h>

#include "base/every.hpp"
#include "base/time.hpp"

namespace quorlane::prstatus {

// listingFailure_ takes the member logger_, since the parameter has been moved from by then; this
// relies on logger_ being declared before it.
Prober::Prober(std::unique_ptr<Store> st, std::shared_ptr<log::Logger> logger,
               const base::WallClock& clock)
    : st_(std::move(st)),
      logger_(logger ? std::move(logger) : log::New("", false, clock)),
      clock_(&clock),
      listingFailure_(logger_, "WARN", "pr status sweep", clock) {}

std::unique_ptr<Prober> New(std::unique_ptr<Store> st, std::shared_ptr<log::Logger> logger,
                            const base::WallClock& clock) {
  return std::make_unique<Prober>(std::move(st), std::move(logger), clock);
}

void Prober::Start(std::stop_token stop) {
  // Read once, so a later change of Interval does not reach a running loop.
  const auto interval = Interval.count() > 0 ? Interval : kDefaultInterval;
  const auto cancel = base::CancelToken::FromStopToken(stop);
  base::RunEvery(stop, interval, [&] { Sweep(cancel); });
}

void Prober::Sweep(const base::CancelToken& cancel) {
  auto all = st_->AllTaskPRs();
  if (!all) {
    listingFailure_.Failed(fmt::format("pr status sweep: {}", all.error().message));
    return;
  }
  listingFailure_.Succeeded();
  std::vector<domain::TaskPR> list;
  for (auto& [taskID, prs] : *all) {
    for (auto& pr : prs) list.push_back(std::move(pr));
  }
  // refresh must stay on the left: with the operands swapped, a prober without OnChange would
  // probe nothing.
  if (refresh(cancel, list, MinAge, false) > 0 && OnChange) OnChange();
}

base::Result<std::vector<domain::TaskPR>> Prober::RefreshTask(const base::CancelToken& cancel,
                                                              int64_t taskID) {
  auto prs = TRY(st_->ListTaskPRs(taskID));
  // force is what lets "GONE" records through; a minimum age of zero alone would not.
  if (refresh(cancel, prs, std::chrono::nanoseconds::zero(), true) > 0 && OnChange) OnChange();
  // Read again because prs still holds the values from before the probes.
  return st_->ListTaskPRs(taskID);
}

int Prober::refresh(const base::CancelToken& cancel, const std::vector<domain::TaskPR>& list,
                    std::chrono::nanoseconds minAge, bool force) {
  // One time serves the whole list, so slow probes neither shift the stamps nor make later records
  // due.
  const auto now = clock_->Now();
  int changes = 0;
  for (const auto& pr : list) {
    if (!internal::shouldProbe(pr, now, minAge, force)) continue;
    // The rest wait for the next sweep.
    if (cancel.Cancelled()) break;

    auto status = Probe(cancel, pr.PRURL);
    // Tested before the general failure, which would only back off and ask again.
    if (!status && git::IsPRNotFound(status.error())) {
      logger_->Warnf("probe {}: no such PR on GitHub \u2014 marking gone, not probing again",
                     pr.PRURL);
      if (auto st = st_->SetTaskPRState(pr.ID, domain::kPRGone, false, now); !st) {
        logger_->Warnf("mark pr gone {}: {}", pr.ID, st.error().message);
      } else if (pr.PRState != domain::kPRGone) {
        ++changes;
      }
      continue;
    }
    if (!status) {
      logger_->Warnf("probe {}: {}", pr.PRURL, status.error().message);
      if (auto st = st_->RecordTaskPRProbeFailure(pr.ID, now); !st) {
        logger_->Warnf("record pr probe failure {}: {}", pr.ID, st.error().message);
      }
      continue;
    }
    // A confirmed state is stored all the same: it stamps the check and
    // clears the failure count.
    const bool changed = status->State != pr.PRState || status->IsDraft != pr.PRIsDraft;
    if (auto st = st_->SetTaskPRState(pr.ID, status->State, status->IsDraft, now); !st) {
      logger_->Warnf("record pr state {}: {}", pr.ID, st.error().message);
    } else if (changed) {
      ++changes;
    }
  }
  return changes;
}

namespace internal {

bool shouldProbe(const domain::TaskPR& pr, base::Clock::time_point now,
                 std::chrono::nanoseconds minAge, bool force) {
  if (pr.PRURL.empty()) return false;
  if (domain::Terminal(pr)) return false;
  if (pr.PRState == domain::kPRGone) return force;
  if (force || minAge <= std::chrono::nanoseconds::zero()) return true;
  if (pr.PRCheckedAt.empty()) return true;
  auto checked = base::ParseRFC3339(pr.PRCheckedAt);
  if (!checked) return true;
  // Negative for a check time in the future: one an hour ahead, with a 4-minute wait, is due in 64
  // minutes.
  const auto since = now - checked->Nanos();
  return since >= probeBackoff(minAge, pr.PRProbeFailures);
}

std::chrono::nanoseconds probeBackoff(std::chrono::nanoseconds minAge, int64_t failures) {
  // Doubling zero or a negative value would never reach the cap that ends the loop.
  if (minAge <= std::chrono::nanoseconds::zero()) return minAge;
  auto d = minAge;
  // Stops at the cap, so a large count neither loops long nor overflows.
  for (int64_t i = 0; i < failures && d < kMaxProbeBackoff; ++i) d *= 2;
  return d < kMaxProbeBackoff ? d : kMaxProbeBackoff;
}

}  // namespace internal

}  // namespace quorlane::prstatus
