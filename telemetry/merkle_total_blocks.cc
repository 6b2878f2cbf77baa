#include "telemetry/merkle_total_blocks.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "telemetry/json_number.h"

namespace qel::telemetry {

namespace {

using Json = nlohmann::json;

// Follows the parse only as far as the top-level "total_blocks" value, then
// stops it (a handler returning false ends the parse).
class TotalBlocksReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return number(Json(v)); }
  bool string(Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    at_member_ = depth_ == 1 && name == "total_blocks";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::int64_t total() const { return total_; }

 private:
  // Any value other than a number ends the read: at the member it is not a
  // count, at the top level the file is not an object.
  bool scalar() { return depth_ > 0 && !at_member_; }
  bool number(const Json& value) {
    if (depth_ == 0) return false;
    if (!at_member_) return true;
    total_ = saturating_int64(value);
    return false;
  }
  bool open() {
    if (at_member_) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_member_ = false;
  std::int64_t total_ = 0;
};

}  // namespace

std::int64_t merkle_roots_total_blocks(std::istream& in) {
  TotalBlocksReader reader;
  Json::sax_parse(in, &reader);
  return reader.total();
}

std::int64_t merkle_roots_total_blocks(const std::string& text) {
  std::istringstream in(text);
  return merkle_roots_total_blocks(in);
}

MerkleTotalBlocks::MerkleTotalBlocks(const std::string& data_dir)
    : path_(data_dir.empty() ? std::string() : data_dir + "/cache/merkle_roots.json") {}

void MerkleTotalBlocks::refresh() {
  if (path_.empty()) return;
  struct stat st {};
  // Not a regular file (a FIFO would block the open): no count.
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    have_stamp_ = false;
    value_.store(0, std::memory_order_relaxed);
    return;
  }
  const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  if (have_stamp_ && st.st_ino == inode_ && st.st_size == size_ && mtime_ns == mtime_ns_) return;
  std::ifstream in(path_, std::ios::binary);
  have_stamp_ = in.is_open();
  value_.store(have_stamp_ ? merkle_roots_total_blocks(in) : 0, std::memory_order_relaxed);
  inode_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = mtime_ns;
}

}  // namespace qel::telemetry
