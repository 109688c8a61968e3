#pragma once

// The settings table as a map, for components that read their settings
// through domain::SettingsRepository.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "domain/domain.hpp"

namespace quorlane::testutil {

// A key present with "" is a row holding "".
class FakeSettings : public domain::SettingsRepository {
 public:
  explicit FakeSettings(std::map<std::string, std::string> rows = {}) : rows_(std::move(rows)) {}
  base::Result<std::map<std::string, std::string>> AllSettings() override { return rows_; }
  std::optional<std::string> GetSetting(const std::string& key) override {
    auto it = rows_.find(key);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  base::Status SetSetting(const std::string& key, const std::string& value) override {
    rows_[key] = value;
    return {};
  }

 private:
  std::map<std::string, std::string> rows_;
};

}  // namespace quorlane::testutil
