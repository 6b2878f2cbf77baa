#include "app/standby_places.h"

#include <filesystem>
#include <utility>

#include "storage/durable_file.h"

namespace qel::app {

namespace {

namespace fs = std::filesystem;

fs::path normal_of(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  fs::path normal = (ec ? fs::path(path) : absolute).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  const fs::path relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::string standby_telemetry_refusal(const Config& config) {
  const std::string& telemetry = config.telemetry.json_dir;
  const std::pair<const char*, const std::string*> roots[] = {
      {"storage.data_dir", &config.storage.data_dir},
      {"storage.blocks_dir", &config.storage.blocks_dir}};
  for (const auto& [key, root] : roots) {
    if (!is_inside(normal_of(telemetry), normal_of(*root))) continue;
    return "telemetry.json_dir " + storage::quoted_path(telemetry) + " lies inside " + key + " " +
           storage::quoted_path(*root) +
           ": a standby writes nothing there until promoted; give it a telemetry directory of "
           "its own";
  }
  return {};
}

}  // namespace qel::app
