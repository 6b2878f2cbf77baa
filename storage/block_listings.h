#pragma once

// The block manifests the folder summary and the cluster snapshot are built
// from. With the metadata index or the incremental inventory on, once the
// writer's start-up scan has filled the manifest cache, they come from the
// cache, under its mutex, touching the disk only for the blocks a failed
// commit left out of it (read again under their mutex); otherwise the blocks
// directory is walked and each block's manifest loaded
// under that block's mutex, one block at a time. Neither is a consistent cut
// when commits run alongside: each block is shown as it was when read.

#include <functional>
#include <string>
#include <string_view>

#include "storage/store_context.h"

namespace qel::storage {

class BlockListings {
 public:
  using Visit = std::function<void(const BlockManifest& manifest)>;

  // `store` must outlive the object.
  explicit BlockListings(StoreContext& store) : store_(store) {}

  // Calls visit with the manifest of every block whose id begins with
  // `prefix` ("" for all),
  // on the calling thread. With the cache path, visit may run under the
  // cache's mutex and must not call into the store. An unreadable blocks directory,
  // or an entry the walk cannot advance past, ends the walk early, and so
  // does the store's stop_walks(); it never throws for the file system.
  void for_each(std::string_view prefix, const Visit& visit) const;

 private:
  void from_cache(std::string_view prefix, const Visit& visit) const;
  void by_walk(std::string_view prefix, const Visit& visit) const;

  StoreContext& store_;
};

}  // namespace qel::storage
