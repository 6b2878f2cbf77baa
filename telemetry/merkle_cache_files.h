#pragma once

#include <cstdint>
#include <string>

// The merkle cache's marker and status files in "<data_dir>/cache". The
// marker "merkle_cache.dirty" is created by another process to ask for a
// rebuild; this node only tests, claims, removes and restores it. All of
// these report nothing: a failure leaves the files as they were.
namespace qel::storage {

std::string merkle_cache_dirty_path(const std::string& data_dir);

// True when the marker exists as a regular file (links followed).
bool merkle_cache_is_dirty(const std::string& data_dir);

// Renames the marker to "<marker>.processing.<pid>.<steady ns>" so that a
// marker created during the run survives it. Returns the new path, or ""
// when there was no marker.
std::string merkle_cache_claim_dirty(const std::string& data_dir);

// Settles a claimed marker: removed after success, or after a failure when a
// new marker exists; otherwise renamed back so the rebuild is asked again.
void merkle_cache_finish_dirty(const std::string& data_dir, const std::string& claimed, bool ok);

// Replaces "merkle_status.json" (0640, compact, sorted keys, no newline):
// last_run_ts, next_run_ts, status, last_result, duration_ms, period_sec 300.
void write_merkle_status(const std::string& data_dir, std::int64_t last_run_ts,
                         std::int64_t next_run_ts, const std::string& status,
                         const std::string& last_result, std::int64_t duration_ms);

}  // namespace qel::storage
