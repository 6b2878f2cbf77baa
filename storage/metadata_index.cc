#include "storage/wall_clock.h"
#include "storage/metadata_index.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "telemetry/metrics_collector.h"

namespace qel::storage {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


// Elements of a previous index by block id; the first of a repeated id wins.
std::unordered_map<std::string, json> previous_entries(const fs::path& index_path) {
  std::unordered_map<std::string, json> by_id;
  auto index = read_json_object_file(index_path);
  if (!index || !json_string_field_equals(*index, "schema", kBlockIndexSchema)) return by_id;
  auto entries = index->find("entries");
  if (entries == index->end() || !entries->is_array()) return by_id;
  for (const auto& element : *entries) {
    std::string id = json_string_field(element, "block_id");
    if (!id.empty()) by_id.emplace(id, element);
  }
  return by_id;
}

bool entry_still_valid(const json& element, std::uint64_t size, std::int64_t body_mtime,
                       std::int64_t manifest_mtime) {
  auto number = [&](const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_number_integer() ? it->get<std::int64_t>()
                                                          : std::int64_t{0};
  };
  return number("cache_file_size") == static_cast<std::int64_t>(size) &&
         number("cache_file_mtime_us") == body_mtime &&
         number("cache_manifest_mtime_us") == manifest_mtime &&
         !json_string_field(element, "content_hash").empty() &&
         !json_string_field(element, "state_hash").empty() &&
         !json_string_field(element, "physical_body_hash").empty();
}

}  // namespace

bool MetadataIndex::load_metadata_index(const std::atomic<bool>& stop) {
  auto started = std::chrono::steady_clock::now();
  const auto& settings = context_.settings();
  // Commits made while the scan runs keep their buckets dirty.
  context_.inventory().mark_full_scan(system_now_us());
  fs::path index_path = fs::path(settings.data_dir) / "cache" / "block_metadata_index.json";
  auto previous = previous_entries(index_path);

  json entries = json::array();
  bool every_block_read = true;
  std::error_code ec;
  fs::recursive_directory_iterator it(settings.blocks_dir,
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop.load()) return false;
    std::error_code file_ec;
    if (!fs::is_regular_file(it->path(), file_ec)) continue;
    std::string id = block_id_from_body_path(settings.blocks_dir, it->path());
    if (id.empty()) continue;
    // Operations run beside the scan: under the block's mutex the files
    // are not mid-commit, and an entry recorded here is as fresh as theirs.
    auto mutex = context_.block_mutex(id);
    std::lock_guard<std::mutex> lock(*mutex);
    if (context_.is_unsettled(id)) {
      // Its files may still go back to the state before a failed change:
      // neither cached nor indexed; listings read it from disk until the
      // store has settled it.
      context_.forget_manifest(id);
      continue;
    }
    std::uint64_t size = fs::file_size(it->path(), file_ec);
    if (file_ec) continue;
    std::int64_t body_mtime = file_mtime_us(it->path());
    std::int64_t manifest_mtime = file_mtime_us(manifest_path(it->path()));

    std::optional<BlockManifest> manifest;
    auto known = previous.find(id);
    if (known != previous.end() &&
        entry_still_valid(known->second, size, body_mtime, manifest_mtime)) {
      manifest = manifest_from_json(known->second, id);
    }
    if (!manifest) {
      // A failed read (EMFILE, EIO...) says nothing of the block: no guess
      // is cached or indexed, and listings keep walking the directory.
      ManifestLoad load = load_manifest_checked(id, it->path(), context_.ops());
      if (load.failed()) {
        every_block_read = false;
        continue;
      }
      manifest = std::move(load.manifest);
    }
    if (!manifest->exists) continue;
    context_.apply_seal_test(*manifest, it->path());
    context_.cache_manifest(*manifest, it->path());
    json element = manifest_to_json(*manifest);
    element["cache_file_size"] = size;
    element["cache_file_mtime_us"] = body_mtime;
    element["cache_manifest_mtime_us"] = manifest_mtime;
    entries.push_back(std::move(element));
  }

  json index = {{"schema", kBlockIndexSchema},
                {"generated_at_us", system_now_us()},
                {"entries_count", entries.size()},
                {"entries", std::move(entries)}};
  write_json_file_atomic(index_path, index, context_.ops());
  if (every_block_read) context_.manifest_cache().mark_complete();
  if (auto* metrics = context_.metrics()) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    metrics->record_inventory_update(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
  return true;
}

}  // namespace qel::storage
