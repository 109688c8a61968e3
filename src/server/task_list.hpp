#pragma once

// The task list as GET /api/tasks and the "task" event send it, kept encoded
// in pieces of a bounded size with the place of each task's entry in them.
// After a write only the tasks it touched are read and encoded again, and
// only the pieces that held them are made anew: the others are shared with
// the list before, so a write costs what it changed, not the list's size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/shared_text.hpp"
#include "store/store.hpp"

namespace quorlane::server::internal {

class KeptTaskList {
 public:
  // How large a piece is made when the list is encoded whole; a piece a
  // write makes anew may grow to twice that before it is split.
  static constexpr size_t kPieceBytes = 128 << 10;

  // st must outlive the list.
  explicit KeptTaskList(store::Store& st, size_t pieceBytes = kPieceBytes)
      : st_(&st), pieceBytes_(pieceBytes) {}

  // The wire form of the store's task list now ("[...]", no newline): the
  // kept text while Store::CurrentQueueVersion stays, patched with the
  // tasks the store's journal names, or read and encoded whole when it
  // cannot tell (another connection's commit, a burst past the journal).
  // Fails only when the store cannot be read.
  base::Result<std::shared_ptr<const SharedText>> Text();

 private:
  // A task's encoded entry, at text[offset, offset + size) of its piece,
  // and its place in the queue.
  struct Entry {
    int64_t id = 0;
    double sortOrder = 0;
    size_t offset = 0;
    size_t size = 0;
  };
  // Entries in queue order, a comma between each two.
  struct Piece {
    std::shared_ptr<const std::string> text;
    std::vector<Entry> entries;
  };
  struct Kept {
    store::Store::QueueVersion version;
    std::vector<std::shared_ptr<const Piece>> pieces;  // queue order
    std::shared_ptr<const SharedText> text;
  };
  class Builder;

  base::Result<std::shared_ptr<const Kept>> readWhole(const store::Store::QueueVersion& version);
  base::Result<std::shared_ptr<const Kept>> patch(const Kept& kept,
                                                  const store::Store::QueueChanges& changes,
                                                  const store::Store::QueueVersion& version);

  store::Store* st_;
  const size_t pieceBytes_;
  std::mutex mu_;  // guards kept_
  std::shared_ptr<const Kept> kept_;
};

}  // namespace quorlane::server::internal
