/*
 * Gives a test a private directory and fills it with files named by relative path; whatever uses
 * those files should be finished before the object is destroyed.
 */
#pragma once

// A unique scratch directory under $TMPDIR (mkdtemp), removed with its
// contents when the object goes away.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel::storage::test {

class TempDir {
 public:
  // Under `parent`, else under the system's temporary directory.
  explicit TempDir(const std::filesystem::path& parent = {}) {
    std::string pattern =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / "qel-store-XXXXXX")
            .string();
    // mkdtemp replaces the X's in the buffer itself, so the pattern holds the real name only after
    // success.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write_file(const std::filesystem::path& relative, const std::vector<std::uint8_t>& bytes) {
    auto full = path_ / relative;
    // Creates missing parents, so a nested path such as "sync/commits/x.json" works at once; an
    // existing file is overwritten.
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  void write_text(const std::filesystem::path& relative, const std::string& text) {
    write_file(relative, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::storage::test
