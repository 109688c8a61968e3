#pragma once

// The task list as GET /api/tasks and the "task" event send it, kept encoded
// with the place of each task's entry in it, so that after a write only the
// tasks it touched are read and encoded again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/store.hpp"

namespace quorlane::server::internal {

class KeptTaskList {
 public:
  // st must outlive the list.
  explicit KeptTaskList(store::Store& st) : st_(&st) {}

  // The wire form of the store's task list now ("[...]", no newline): the
  // kept text while Store::CurrentQueueVersion stays, patched with the
  // tasks the store's journal names, or read and encoded whole when it
  // cannot tell (another connection's commit, a burst past the journal).
  // Fails only when the store cannot be read.
  base::Result<std::shared_ptr<const std::string>> Text();

 private:
  // A task's encoded entry, at text[offset, offset + size), and its place in
  // the queue.
  struct Entry {
    int64_t id = 0;
    double sortOrder = 0;
    size_t offset = 0;
    size_t size = 0;
  };
  struct Kept {
    store::Store::QueueVersion version;
    std::shared_ptr<const std::string> text;
    std::vector<Entry> entries;  // queue order
  };

  base::Result<std::shared_ptr<const Kept>> readWhole(const store::Store::QueueVersion& version);
  base::Result<std::shared_ptr<const Kept>> patch(const Kept& kept,
                                                  const store::Store::QueueChanges& changes,
                                                  const store::Store::QueueVersion& version);

  store::Store* st_;
  std::mutex mu_;  // guards kept_
  std::shared_ptr<const Kept> kept_;
};

}  // namespace quorlane::server::internal
