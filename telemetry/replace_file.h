#pragma once

#include <string>

namespace qel::telemetry {

// Replaces `path` with `content` by writing `temp_path` (created 0640,
// truncated) and renaming it over `path`. Nothing is synced: these are
// status files that the next run rewrites. On any failure the temporary file
// is removed, the old `path` stays, and false is returned; `error` (when
// given) receives what failed ("rename: <reason>", "open: <reason>", "write").
bool replace_file(const std::string& path, const std::string& temp_path,
                  const std::string& content, std::string* error = nullptr);

}  // namespace qel::telemetry
