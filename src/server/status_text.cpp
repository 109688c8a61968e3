#include "server/status_text.hpp"

#include <algorithm>
#include <utility>

#include "base/json_writer.hpp"

namespace quorlane::server::internal {

namespace {

bool same(const scheduler::ForecastEntry& a, const scheduler::ForecastEntry& b) {
  return a.TaskID == b.TaskID && a.Action == b.Action && a.ReasonCode == b.ReasonCode &&
         a.Reason == b.Reason;
}

}  // namespace

std::shared_ptr<const SharedText> KeptStatusText::Text(
    const std::shared_ptr<const scheduler::StatusInfo>& s, int64_t pending) {
  // What a new text replaces goes once the lock is let go: a long queue's
  // record takes a while to free.
  std::shared_ptr<const scheduler::StatusInfo> replacedRecord;
  std::shared_ptr<const SharedText> replacedText;
  Pieces replacedPieces;
  std::lock_guard lk(mu_);
  if (text_ && of_ == s && pending_ == pending) return text_;
  Pieces pieces = forecastPieces(s->Forecast);

  // The rest of the record is small: encoded anew, cut where the forecast's
  // entries go.
  std::string rest;
  size_t cut = 0;
  base::json::Writer w(rest);
  w.BeginObject();
  scheduler::WriteJsonMembers(w, *s, [&] { cut = rest.size(); });
  w.Key("pending_request_count");
  w.Int(pending);
  w.EndObject();
  auto whole = std::make_shared<const std::string>(std::move(rest));
  const std::string_view all = *whole;

  auto text = std::make_shared<SharedText>();
  text->Append(whole, all.substr(0, cut));
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text->AppendStatic(",");
    text->Append(std::shared_ptr<const std::string>(pieces[i], &pieces[i]->text), pieces[i]->text);
  }
  text->Append(whole, all.substr(cut));

  replacedPieces = std::exchange(pieces_, std::move(pieces));
  byFirst_.clear();
  for (size_t i = 0; i < pieces_.size(); ++i) byFirst_[pieces_[i]->entries.front().TaskID] = i;
  replacedRecord = std::exchange(of_, s);
  pending_ = pending;
  replacedText = std::exchange(text_, std::move(text));
  return text_;
}

KeptStatusText::Pieces KeptStatusText::forecastPieces(
    const std::vector<scheduler::ForecastEntry>& forecast) {
  Pieces out;
  auto open = std::make_shared<Piece>();
  auto close = [&] {
    if (open->entries.empty()) return;
    // Kept until the entries change: not with room it will not use.
    if (open->text.capacity() > open->text.size() + open->text.size() / 8)
      open->text.shrink_to_fit();
    out.push_back(std::move(open));
    open = std::make_shared<Piece>();
  };
  for (size_t j = 0; j < forecast.size();) {
    // A kept piece that starts here and holds what follows, as it is.
    if (auto it = byFirst_.find(forecast[j].TaskID); it != byFirst_.end()) {
      const auto& kept = pieces_[it->second];
      const auto& entries = kept->entries;
      if (entries.size() <= forecast.size() - j &&
          std::equal(entries.begin(), entries.end(), forecast.begin() + j, same)) {
        close();
        out.push_back(kept);
        j += entries.size();
        continue;
      }
    }
    if (!open->entries.empty()) open->text.push_back(',');
    base::json::Writer w(open->text);
    scheduler::WriteJson(w, forecast[j]);
    open->entries.push_back(forecast[j]);
    if (open->text.size() >= pieceBytes_) close();
    ++j;
  }
  close();

  // Entries encoded alone between kept pieces leave many small ones: once
  // they are many, the forecast is cut into pieces again.
  size_t size = 0;
  for (const auto& p : out) size += p->text.size();
  if (out.size() <= 2 * (size / pieceBytes_) + 8) return out;
  Pieces recut;
  for (const auto& p : out) {
    if (!open->entries.empty()) open->text.push_back(',');
    open->text.append(p->text);
    open->entries.insert(open->entries.end(), p->entries.begin(), p->entries.end());
    if (open->text.size() >= pieceBytes_) {
      recut.push_back(std::move(open));
      open = std::make_shared<Piece>();
    }
  }
  if (!open->entries.empty()) recut.push_back(std::move(open));
  return recut;
}

}  // namespace quorlane::server::internal
