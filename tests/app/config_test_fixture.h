#pragma once

// Shared pieces of the configuration tests: a private temp directory, the
// process environment with every override variable cleared, and helpers that
// write a YAML file and load it.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"

extern char** environ;

namespace qel::testing {

// A unique directory under the system temp dir, removed with its content.
class ConfigTempDir {
 public:
  ConfigTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qel-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ConfigTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ConfigTempDir(const ConfigTempDir&) = delete;
  ConfigTempDir& operator=(const ConfigTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string target = file(name);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    return target;
  }

 private:
  std::string path_;
};

// Clears every STORAGE_* / VELMO_STORAGE_* / QEL_STORAGE_* variable for the
// test's lifetime and restores the environment afterwards; set() and unset()
// inside a case are undone the same way.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name.rfind("STORAGE_", 0) == 0 || name.rfind("VELMO_STORAGE_", 0) == 0 ||
          name.rfind("QEL_STORAGE_", 0) == 0) {
        saved_.emplace_back(name, text.substr(name.size() + 1));
      }
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  ~ScopedEnvironment() {
    for (const std::string& name : touched_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    touched_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> touched_;
};

// Writes YAML into a fresh file of a private directory and loads it with a
// clean environment.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string write_config(const std::string& yaml) {
    return dir_.write("node.conf", yaml);
  }
  Config load(const std::string& yaml) { return load_config(write_config(yaml)); }

  // The message of the exception load_config() throws, or nullopt.
  std::optional<std::string> load_error(const std::string& yaml) {
    return load_error_at(write_config(yaml));
  }
  static std::optional<std::string> load_error_at(const std::string& path) {
    try {
      load_config(path);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  ConfigTempDir dir_;
  ScopedEnvironment env_;
};

// Field values as text, so that tables of cases can hold one expected column.
inline std::string field_text(bool v) { return v ? "true" : "false"; }
inline std::string field_text(uint32_t v) { return std::to_string(v); }
inline std::string field_text(uint64_t v) { return std::to_string(v); }
inline std::string field_text(double v) { return std::to_string(v); }
inline std::string field_text(const std::string& v) { return v; }

inline constexpr const char* kRelayOnly = "relay:\n  url: https://relay.test\n";

}  // namespace qel::testing
