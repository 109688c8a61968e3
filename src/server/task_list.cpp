#include "server/task_list.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/json_writer.hpp"
#include "domain/domain.hpp"

namespace quorlane::server::internal {

namespace {

// The list's text as it grows: "[", then entries with a comma between them;
// each entry's place is recorded as it is added.
template <class Entry>
class ListBuilder {
 public:
  explicit ListBuilder(size_t reserve) {
    text_.reserve(reserve + 2);
    text_.push_back('[');
  }
  void Encode(const domain::Task& t) {
    const size_t start = open();
    base::json::Writer w(text_);
    domain::WriteJson(w, t);
    entries_.push_back(Entry{t.ID, t.SortOrder, start, text_.size() - start});
  }
  void Copy(const std::string& from, const Entry& e) {
    const size_t start = open();
    text_.append(from, e.offset, e.size);
    entries_.push_back(Entry{e.id, e.sortOrder, start, e.size});
  }
  std::string TakeText() {
    text_.push_back(']');
    // Kept as long as the list is: not with room it will not use.
    if (text_.capacity() > text_.size() + text_.size() / 8) text_.shrink_to_fit();
    return std::move(text_);
  }
  std::vector<Entry> TakeEntries() { return std::move(entries_); }

 private:
  size_t open() {
    if (!entries_.empty()) text_.push_back(',');
    return text_.size();
  }
  std::string text_;
  std::vector<Entry> entries_;
};

// The store's queue order.
bool before(double sortOrderA, int64_t idA, double sortOrderB, int64_t idB) {
  return sortOrderA < sortOrderB || (sortOrderA == sortOrderB && idA < idB);
}

}  // namespace

base::Result<std::shared_ptr<const std::string>> KeptTaskList::Text() {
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
  size_t estimate = 0;
  for (const domain::Task& t : tasks) estimate += 256 + t.Title.size() + t.Prompt.size();
  ListBuilder<Entry> list(estimate);
  for (const domain::Task& t : tasks) list.Encode(t);
  auto out = std::make_shared<Kept>();
  out->version = version;
  out->text = std::make_shared<const std::string>(list.TakeText());
  out->entries = list.TakeEntries();
  return std::shared_ptr<const Kept>(std::move(out));
}

base::Result<std::shared_ptr<const KeptTaskList::Kept>> KeptTaskList::patch(
    const Kept& kept, const store::Store::QueueChanges& changes,
    const store::Store::QueueVersion& version) {
  std::vector<int64_t> ids = changes.taskIDs;
  for (int64_t id : changes.ownerIDs)
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  const auto fresh = TRY(st_->ListTasksOf(ids));  // queue order
  const std::unordered_set<int64_t> changed(ids.begin(), ids.end());
  size_t estimate = kept.text->size();
  for (const domain::Task& t : fresh) estimate += 256 + t.Title.size() + t.Prompt.size();
  // The kept entries without the changed tasks, merged with those of them
  // that still exist.
  ListBuilder<Entry> list(estimate);
  auto next = fresh.begin();
  for (const Entry& e : kept.entries) {
    if (changed.contains(e.id)) continue;
    for (; next != fresh.end() && before(next->SortOrder, next->ID, e.sortOrder, e.id); ++next)
      list.Encode(*next);
    list.Copy(*kept.text, e);
  }
  for (; next != fresh.end(); ++next) list.Encode(*next);
  auto out = std::make_shared<Kept>();
  out->version = version;
  out->text = std::make_shared<const std::string>(list.TakeText());
  out->entries = list.TakeEntries();
  return std::shared_ptr<const Kept>(std::move(out));
}

}  // namespace quorlane::server::internal
