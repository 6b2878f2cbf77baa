#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// File work of the JSON Lines writer thread: opening, size rotation and
// pruning by time. None of these report failures: a telemetry file that
// cannot be rotated or pruned is left as it is.
namespace qel::telemetry {

// Mode of every telemetry file this node creates (owner and group only).
constexpr unsigned kTelemetryFileMode = 0640;

// Opens `path` for appending (and reading, where allowed), creating it 0640.
// -1 with errno set on failure.
int open_for_append(const std::string& path);

// `path` in double quotes, a quote or backslash in it escaped by a backslash.
std::string quoted_path(const std::string& path);

// Rotates `path` when it has reached `max_bytes`: path.(N-1) → path.N, ...,
// path → path.1. With rotate_count 0 the file is removed instead, so the
// next append starts it anew. Nothing happens for a missing file.
void rotate_if_needed(const std::string& path, std::uint64_t max_bytes,
                      std::uint32_t rotate_count);

// True for "<name>.jsonl" and "<name>.jsonl.<digits>", the files a prune may
// rewrite.
bool is_prunable_name(const std::string& file_name);

// The Unix seconds a telemetry line is dated by: "ts", else "timestamp" (the
// first that is a non-zero number), else "ts_ms" / 1000; 0 when none.
std::int64_t record_time(const nlohmann::json& record);

// Removes from `path` every JSON-object line dated before `cutoff`. Lines that
// are not objects are kept as they are; empty lines go only when something
// else is removed. A rotated file left with nothing is deleted; a live one
// is left empty. The temporary file is "<path>.prune.tmp", 0640.
void prune_file(const std::string& path, std::int64_t cutoff);

// prune_file() for every prunable regular file directly in `directory`.
void prune_directory(const std::string& directory, std::int64_t cutoff);

// Compact serialisation with sorted keys; bytes that are not valid UTF-8 are
// replaced by U+FFFD instead of throwing.
std::string to_line(const nlohmann::json& record);

}  // namespace qel::telemetry
