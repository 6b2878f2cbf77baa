#include "telemetry/jsonl_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "json_input/bounded_json.h"
#include "telemetry/json_number.h"

namespace qel::telemetry {
namespace fs = std::filesystem;

namespace {

// Opens for writing with the telemetry mode; fstream cannot choose the mode.
int open_for_write(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, kTelemetryFileMode);
}

bool is_all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A non-zero number under `key` as whole seconds, else 0.
std::int64_t seconds_under(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return saturating_int64(*it);
}

}  // namespace

std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string to_line(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int open_for_append(const std::string& path) {
  // Read as well: the writer looks at the last byte to start on a fresh line.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kTelemetryFileMode);
  if (fd >= 0 || errno != EACCES) return fd;
  return open_for_write(path, O_APPEND);
}

void rotate_if_needed(const std::string& path, std::uint64_t max_bytes,
                      std::uint32_t rotate_count) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size < max_bytes) return;
  if (rotate_count == 0) {
    // Nothing is kept: the stream starts anew rather than grow without end.
    fs::remove(path, ec);
    return;
  }
  for (std::uint32_t i = rotate_count; i >= 2; --i) {
    fs::rename(path + "." + std::to_string(i - 1), path + "." + std::to_string(i), ec);
  }
  fs::rename(path, path + ".1", ec);
}

bool is_prunable_name(const std::string& file_name) {
  const auto pos = file_name.find(".jsonl");
  if (pos == std::string::npos) return false;
  const std::string rest = file_name.substr(pos + 6);
  return rest.empty() || (rest[0] == '.' && is_all_digits(rest.substr(1)));
}

std::int64_t record_time(const nlohmann::json& record) {
  for (const char* key : {"ts", "timestamp"}) {
    if (std::int64_t t = seconds_under(record, key); t != 0) return t;
  }
  auto it = record.find("ts_ms");
  if (it != record.end() && it->is_number()) {
    return saturating_int64(*it) / 1000;
  }
  return 0;
}

void prune_file(const std::string& path, std::int64_t cutoff) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string tmp = path + ".prune.tmp";
  // A leftover temporary file may carry a wider mode; start from a new one.
  ::unlink(tmp.c_str());
  const int fd = open_for_write(tmp, O_EXCL);
  if (fd < 0) return;

  std::string kept_text;
  std::size_t kept = 0;
  std::size_t removed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto parsed = json_input::parse_bounded_json(line);
    if (parsed.is_object() && record_time(parsed) < cutoff) {
      ++removed;
      continue;
    }
    kept_text += line;
    kept_text += '\n';
    ++kept;
  }
  in.close();
  bool write_ok = true;
  if (removed > 0 && !kept_text.empty()) {
    write_ok = ::write(fd, kept_text.data(), kept_text.size()) ==
               static_cast<ssize_t>(kept_text.size());
  }
  ::close(fd);

  std::error_code ec;
  const std::string name = fs::path(path).filename().string();
  const bool live = name.size() >= 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
  if (removed == 0 || !write_ok) {
    // A failed rewrite must not replace the file with a partial copy.
    fs::remove(tmp, ec);
  } else if (kept == 0 && !live) {
    fs::remove(path, ec);
    fs::remove(tmp, ec);
  } else {
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
  }
}

void prune_directory(const std::string& directory, std::int64_t cutoff) {
  // Names are collected first: the prune creates and removes files in the
  // directory it would otherwise still be listing.
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (is_prunable_name(it->path().filename().string())) files.push_back(it->path().string());
  }
  for (const auto& file : files) prune_file(file, cutoff);
}

}  // namespace qel::telemetry
