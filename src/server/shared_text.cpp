/*
 * Holds text as views in order plus the shared strings they point into, so appending copies no
 * characters and only joining does.
 */
#include "server/shared_text.hpp"

namespace quorlane::server::internal {

SharedText::SharedText(std::string whole) {
  auto holder = std::make_shared<const std::string>(std::move(whole));
  // The view points into the heap-held string, which stays put when the pointer to it is moved
  // below.
  const std::string_view part = *holder;
  Append(std::move(holder), part);
}

void SharedText::Append(std::shared_ptr<const std::string> holder, std::string_view part) {
  if (part.empty()) return;
  // Consecutive parts of one holder share its entry.
  if (holders_.empty() || holders_.back() != holder) holders_.push_back(std::move(holder));
  parts_.push_back(part);
  size_ += part.size();
}

void SharedText::AppendStatic(std::string_view part) {
  if (part.empty()) return;
  parts_.push_back(part);
  size_ += part.size();
}

void SharedText::Append(const SharedText& other) {
  // Sharing the holders keeps the copied views valid after other is gone.
  holders_.insert(holders_.end(), other.holders_.begin(), other.holders_.end());
  parts_.insert(parts_.end(), other.parts_.begin(), other.parts_.end());
  size_ += other.size_;
}

std::string Join(std::span<const std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string SharedText::Join() const {
  // Qualified because the member Join hides the free function.
  return internal::Join(parts_);
}

}  // namespace quorlane::server::internal
