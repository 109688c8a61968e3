#include "server/task_list.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "domain/domain.hpp"

namespace quorlane::server::internal {

namespace {

using store::QueueBefore;

}  // namespace

// Pieces as they are made: entries go into the open piece, which is closed
// once it reaches flushAt bytes or a kept piece comes after it.
class KeptTaskList::Builder {
 public:
  explicit Builder(size_t flushAt) : flushAt_(flushAt) {}

  void Encode(const domain::Task& t) {
    const size_t start = open();
    base::json::Writer w(text_);
    domain::WriteJson(w, t);
    entries_.push_back(Entry{t.ID, t.SortOrder, start, text_.size() - start});
    closeIfFull();
  }
  void Copy(const Piece& from, const Entry& e) {
    const size_t start = open();
    text_.append(*from.text, e.offset, e.size);
    entries_.push_back(Entry{e.id, e.sortOrder, start, e.size});
    closeIfFull();
  }
  void Keep(std::shared_ptr<const Piece> piece) {
    close();
    pieces_.push_back(std::move(piece));
  }
  std::vector<std::shared_ptr<const Piece>> Take() {
    close();
    return std::move(pieces_);
  }

 private:
  size_t open() {
    if (entries_.empty()) {
      text_.reserve(flushAt_);
    } else {
      text_.push_back(',');
    }
    return text_.size();
  }
  void closeIfFull() {
    if (text_.size() >= flushAt_) close();
  }
  void close() {
    if (entries_.empty()) return;
    // Kept as long as the list is: not with room it will not use.
    if (text_.capacity() > text_.size() + text_.size() / 8) text_.shrink_to_fit();
    auto piece = std::make_shared<Piece>();
    piece->text = std::make_shared<const std::string>(std::move(text_));
    piece->entries = std::move(entries_);
    pieces_.push_back(std::move(piece));
    text_ = {};
    entries_ = {};
  }

  const size_t flushAt_;
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<const Piece>> pieces_;
};

namespace {

template <class Piece>
std::shared_ptr<const SharedText> listOf(const std::vector<std::shared_ptr<const Piece>>& pieces) {
  auto text = std::make_shared<SharedText>();
  text->AppendStatic("[");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text->AppendStatic(",");
    text->Append(pieces[i]->text, *pieces[i]->text);
  }
  text->AppendStatic("]");
  return text;
}

}  // namespace

base::Result<std::shared_ptr<const SharedText>> KeptTaskList::Text() {
  // Read before the list: a write in between only makes the next read look
  // at it again.
  auto version = st_->CurrentQueueVersion();
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lk(mu_);
    kept = kept_;
  }
  if (!version) {
    // Nothing to keep it against: read whole and not kept.
    auto whole = TRY(readWhole({}));
    return whole->text;
  }
  if (kept && kept->version == *version) return kept->text;
  std::shared_ptr<const Kept> made;
  if (kept) {
    auto changes = st_->QueueChangesSince(kept->version);
    if (changes && *changes && (*changes)->ownersKnown) {
      if (auto patched = patch(*kept, **changes, *version)) made = std::move(*patched);
    }
  }
  if (!made) made = TRY(readWhole(*version));
  std::lock_guard lk(mu_);
  kept_ = made;
  return made->text;
}

base::Result<std::shared_ptr<const KeptTaskList::Kept>> KeptTaskList::readWhole(
    const store::Store::QueueVersion& version) {
  auto tasks = TRY(st_->ListTasks());
  Builder list(pieceBytes_);
  for (const domain::Task& t : tasks) list.Encode(t);
  auto out = std::make_shared<Kept>();
  out->version = version;
  out->pieces = list.Take();
  out->text = listOf(out->pieces);
  return std::shared_ptr<const Kept>(std::move(out));
}

base::Result<std::shared_ptr<const KeptTaskList::Kept>> KeptTaskList::patch(
    const Kept& kept, const store::Store::QueueChanges& changes,
    const store::Store::QueueVersion& version) {
  std::vector<int64_t> ids = changes.taskIDs;
  ids.insert(ids.end(), changes.ownerIDs.begin(), changes.ownerIDs.end());
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto fresh = TRY(st_->ListTasksOf(ids));  // queue order
  const auto changed = [&](int64_t id) { return std::ranges::binary_search(ids, id); };

  // The kept entries without the changed tasks, merged with those of them
  // that still exist. A piece that loses no entry and gains none is kept as
  // it is; the others are made anew.
  Builder list(2 * pieceBytes_);
  auto next = fresh.begin();
  for (size_t i = 0; i < kept.pieces.size(); ++i) {
    const Piece& piece = *kept.pieces[i];
    const bool last = i + 1 == kept.pieces.size();
    const Entry& back = piece.entries.back();
    bool touched = next != fresh.end() &&
                   (last || QueueBefore(next->SortOrder, next->ID, back.sortOrder, back.id));
    touched = touched || std::ranges::any_of(piece.entries, changed, &Entry::id);
    if (!touched) {
      list.Keep(kept.pieces[i]);
      continue;
    }
    for (const Entry& e : piece.entries) {
      if (changed(e.id)) continue;
      for (; next != fresh.end() && QueueBefore(next->SortOrder, next->ID, e.sortOrder, e.id);
           ++next)
        list.Encode(*next);
      list.Copy(piece, e);
    }
    if (last)
      for (; next != fresh.end(); ++next) list.Encode(*next);
  }
  for (; next != fresh.end(); ++next) list.Encode(*next);  // the list was empty
  auto pieces = list.Take();

  // Deletes leave pieces smaller than they were made: once they are many,
  // the list is cut into pieces again.
  size_t size = 0;
  for (const auto& p : pieces) size += p->text->size();
  if (pieces.size() > 2 * (size / pieceBytes_) + 8) {
    Builder whole(pieceBytes_);
    for (const auto& p : pieces)
      for (const Entry& e : p->entries) whole.Copy(*p, e);
    pieces = whole.Take();
  }

  auto out = std::make_shared<Kept>();
  out->version = version;
  out->pieces = std::move(pieces);
  out->text = listOf(out->pieces);
  return std::shared_ptr<const Kept>(std::move(out));
}

}  // namespace quorlane::server::internal
