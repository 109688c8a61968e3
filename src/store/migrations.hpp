#pragma once

#include <span>
#include <string_view>

namespace quorlane::store::internal {

// One embedded migration file.
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

// The migration files compiled into the program, in file-name order.
std::span<const MigrationFile> EmbeddedMigrations();

}  // namespace quorlane::store::internal
