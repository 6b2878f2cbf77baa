/*
 * Builds the stamp that tells one state of a body file from another out of the file's stat data.
 */
#include "storage/body_stamp.h"

namespace qel::storage {

BodyStamp BodyStamp::of(const struct stat& st) {
  constexpr std::int64_t kNs = 1000000000;
  // Whole seconds and the remainder become one number: 5 s and 20 ns give 5000000020.
  return BodyStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

std::optional<BodyStamp> BodyStamp::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return of(st);
}

}  // namespace qel::storage
