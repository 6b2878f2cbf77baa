/*
 * Handles a rebuild request as a file that changes its name, and records the outcome of a run. A
 * claim moves the marker aside under a name of its own; finishing needs that name to delete the
 * file or move it back. Errors go into local error codes, so a failed file operation ends quietly.
 */
#include "telemetry/merkle_cache_files.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "telemetry/replace_file.h"

namespace qel::storage {
namespace fs = std::filesystem;

namespace {

std::string steady_count() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::string merkle_cache_dirty_path(const std::string& data_dir) {
  return (fs::path(data_dir) / "cache" / "merkle_cache.dirty").string();
}

bool merkle_cache_is_dirty(const std::string& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(merkle_cache_dirty_path(data_dir), ec) && !ec;
}

std::string merkle_cache_claim_dirty(const std::string& data_dir) {
  const std::string marker = merkle_cache_dirty_path(data_dir);
  // The process id separates processes and the clock count separates claims within one, so a claim
  // does not land on an earlier one's file.
  const std::string claimed =
      marker + ".processing." + std::to_string(::getpid()) + "." + steady_count();
  std::error_code ec;
  fs::rename(marker, claimed, ec);
  // Any failed rename gives an empty string, which merkle_cache_finish_dirty takes as nothing to
  // settle.
  return ec ? std::string() : claimed;
}

void merkle_cache_finish_dirty(const std::string& data_dir, const std::string& claimed, bool ok) {
  if (claimed.empty()) return;
  std::error_code ec;
  if (ok) {
    fs::remove(claimed, ec);
    return;
  }
  const std::string marker = merkle_cache_dirty_path(data_dir);
  std::error_code status_ec;
  // The link itself is examined, so even a dangling link counts as a marker. If one appears after
  // this test, the rename below replaces it and one request still stands.
  if (fs::exists(fs::symlink_status(marker, status_ec)) && !status_ec) {
    fs::remove(claimed, ec);  // the new marker already asks again
  } else {
    fs::rename(claimed, marker, ec);
  }
}

void write_merkle_status(const std::string& data_dir, std::int64_t last_run_ts,
                         std::int64_t next_run_ts, const std::string& status,
                         const std::string& last_result, std::int64_t duration_ms) {
  const fs::path cache = fs::path(data_dir) / "cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return;
  const nlohmann::json record = {{"last_run_ts", last_run_ts}, {"next_run_ts", next_run_ts},
                                 {"status", status},           {"last_result", last_result},
                                 {"duration_ms", duration_ms}, {"period_sec", 300}};
  // An exception text may hold any bytes: replace what is not UTF-8.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string path = (cache / "merkle_status.json").string();
  telemetry::replace_file(path, path + "." + steady_count(), text);
}

}  // namespace qel::storage
