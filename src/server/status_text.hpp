#pragma once

// The status record as GET /api/status and the "status" event send it: the
// scheduler's record with pending_request_count last, kept encoded while
// both stay the same. The forecast, one entry per candidate and most of the
// record, is kept in pieces of a bounded size: a new record shares every
// piece whose entries it holds unchanged, in the same order, with the text
// before, so a write encodes what it changed, not the whole queue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/scheduler.hpp"
#include "server/shared_text.hpp"

namespace quorlane::server::internal {

class KeptStatusText {
 public:
  // How large a piece of the forecast grows before it is closed.
  static constexpr size_t kPieceBytes = 128 << 10;

  explicit KeptStatusText(size_t pieceBytes = kPieceBytes) : pieceBytes_(pieceBytes) {}

  // The wire form of s with pending last ("{...}", no newline); the one made
  // before when s and pending are those it was made for.
  std::shared_ptr<const SharedText> Text(const std::shared_ptr<const scheduler::StatusInfo>& s,
                                         int64_t pending);

 private:
  // Consecutive forecast entries, encoded with a comma between each two.
  struct Piece {
    std::string text;
    std::vector<scheduler::ForecastEntry> entries;
  };
  using Pieces = std::vector<std::shared_ptr<const Piece>>;
  Pieces forecastPieces(const std::vector<scheduler::ForecastEntry>& forecast);

  const size_t pieceBytes_;
  std::mutex mu_;  // guards everything below; held while a record is encoded
  std::shared_ptr<const scheduler::StatusInfo> of_;
  int64_t pending_ = 0;
  std::shared_ptr<const SharedText> text_;
  Pieces pieces_;
  // The kept pieces by the task id of their first entry.
  std::unordered_map<int64_t, size_t> byFirst_;
};

}  // namespace quorlane::server::internal
