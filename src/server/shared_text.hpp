#pragma once

// Text made of shared pieces, written one after the other. A kept answer
// shares with the one before it every piece a write did not touch, and a
// writer sends the pieces as they are: megabytes are not copied into one
// string per answer or per event.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::server::internal {

// The parts one after the other in one string.
std::string Join(std::span<const std::string_view> parts);

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string whole);

  // Appends part, which holder keeps alive.
  void Append(std::shared_ptr<const std::string> holder, std::string_view part);
  // Appends part, which lives as long as the program (a literal).
  void AppendStatic(std::string_view part);
  // Appends every part of other, sharing its pieces.
  void Append(const SharedText& other);

  std::span<const std::string_view> Parts() const { return parts_; }
  size_t Size() const { return size_; }
  std::string Join() const;

 private:
  std::vector<std::shared_ptr<const std::string>> holders_;
  std::vector<std::string_view> parts_;
  size_t size_ = 0;
};

}  // namespace quorlane::server::internal
