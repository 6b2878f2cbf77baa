#include "storage/block_listings.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "storage/block_layout.h"
#include "storage/manifest_store.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// Whether a cached block is listed under `prefix`: an id shorter than two
// characters has no place in the blocks directory and is never listed.
bool listed_from_cache(std::string_view block_id, std::string_view prefix) {
  return block_id.size() >= 2 && block_id.starts_with(prefix);
}

}  // namespace

void BlockListings::for_each(std::string_view prefix, const Visit& visit) const {
  const StoreSettings& settings = store_.settings();
  if ((settings.metadata_index || settings.incremental_inventory) &&
      store_.manifest_cache().complete()) {
    from_cache(prefix, visit);
  } else {
    by_walk(prefix, visit);
  }
}

void BlockListings::from_cache(std::string_view prefix, const Visit& visit) const {
  // Blocks whose commit failed left the cache; read them again so that they
  // stay listed, and visit from disk any the cache cannot take back.
  ManifestCache& cache = store_.manifest_cache();
  const fs::path root = store_.settings().blocks_dir;
  for (const std::string& block_id : cache.ids_to_reload(prefix)) {
    if (store_.walks_stopped()) return;
    const fs::path body_path = block_body_path(root, block_id);
    if (body_path.empty()) continue;
    auto mutex = store_.block_mutex(block_id);
    std::lock_guard<std::mutex> lock(*mutex);
    const std::uint64_t ticket = cache.fill_ticket();
    ManifestLoad load = load_manifest_checked(block_id, body_path, store_.ops());
    // A block not settled yet stays out of the cache: its files may still
    // go back to the state before its failed change.
    if (!load.failed() && !store_.is_unsettled(block_id)) {
      cache.record(load.manifest, body_path, ticket);
    } else if (load.manifest.exists && listed_from_cache(block_id, prefix)) {
      visit(load.manifest);
    }
  }
  cache.for_each([&](const BlockManifest& manifest) {
    if (listed_from_cache(manifest.block_id, prefix)) visit(manifest);
  });
}

void BlockListings::by_walk(std::string_view prefix, const Visit& visit) const {
  const fs::path root = store_.settings().blocks_dir;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (store_.walks_stopped()) return;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string block_id = block_id_from_body_path(root, it->path());
    if (block_id.empty() || block_id.rfind(prefix, 0) != 0) continue;
    auto mutex = store_.block_mutex(block_id);
    std::lock_guard<std::mutex> lock(*mutex);
    visit(load_manifest(block_id, it->path(), store_.ops()));
  }
}

}  // namespace qel::storage
