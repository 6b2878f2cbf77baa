/*
 * Condenses the blocks under a two-digit hex prefix into two hashes, totals and a JSON reply.
 * Listings and manifests are both reduced to ListingRow values, and both hashes are taken over
 * text built from those rows in block id order. of_store drives the whole path: it normalises the
 * prefix, gathers listings up to a byte limit, and lets a FolderSummary sort, count and hash them
 * before take_reply moves them out. A bad prefix or an oversized listing ends in an error object
 * instead.
 */
#include "storage/folder_summary.h"

#include <algorithm>

#include "storage/block_listings.h"
#include "storage/content_hash.h"
#include "storage/record_json.h"

namespace qel::storage {
namespace {

using nlohmann::json;

constexpr std::string_view kFolderDataDomain = "qel-storage-folder-data-v1|";
constexpr std::string_view kFolderStateDomain = "qel-storage-folder-state-v1|";

// A missing key, a value that is not a string and a listing that is not an object all read as the
// fallback, so an incomplete listing still yields a row.
std::string listing_text(const json& listing, const char* key,
                         const char* fallback) {
  if (!listing.is_object()) return fallback;
  auto found = listing.find(key);
  if (found == listing.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

// The block id without a copy; sorting 100k listings compares it often.
const std::string& listing_block_id(const json& listing) {
  // Returned by reference, so it must outlive the call; the other result is valid only while the
  // listing itself is alive and unchanged.
  static const std::string empty;
  if (!listing.is_object()) return empty;
  auto found = listing.find("block_id");
  if (found == listing.end() || !found->is_string()) return empty;
  return found->get_ref<const std::string&>();
}

// Keeps the low 32 bits of an integer, read as signed: 4294967301 gives 5 and 4294967295 gives -1.
// A missing key, a fraction or a string gives 0.
std::int32_t listing_low32(const json& listing, const char* key) {
  if (!listing.is_object()) return 0;
  auto found = listing.find(key);
  if (found == listing.end()) return 0;
  std::uint64_t value = 0;
  if (found->is_number_unsigned()) {
    value = found->get<std::uint64_t>();
  } else if (found->is_number_integer()) {
    value = static_cast<std::uint64_t>(found->get<std::int64_t>());
  } else {
    return 0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}


}  // namespace

bool listing_block_id_less(const json& a, const json& b) {
  return listing_block_id(a) < listing_block_id(b);
}

std::string listing_sync_status(const json& listing) {
  return listing_text(listing, "sync_status", "ok");
}

std::int32_t listing_size_bytes(const json& listing) {
  return listing_low32(listing, "size_bytes");
}

ListingRow listing_row(const json& listing) {
  ListingRow row;
  row.block_id = listing_block_id(listing);
  row.content_hash = listing_text(listing, "content_hash", "");
  row.size_bytes = listing_size_bytes(listing);
  row.consistency_mode = listing_text(listing, "consistency_mode", "linear");
  row.entries_count = listing_low32(listing, "entries_count");
  row.state_hash = listing_text(listing, "state_hash", "");
  row.sync_status = listing_sync_status(listing);
  row.last_commit_id = listing_text(listing, "last_commit_id", "");
  return row;
}

// Sizes and counts are narrowed exactly as listing_low32 does, so a manifest and a listing holding
// the same values produce the same hash text.
ListingRow listing_row(const BlockManifest& manifest) {
  ListingRow row;
  row.block_id = manifest.block_id;
  row.content_hash = manifest.content_hash;
  row.size_bytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(manifest.size_bytes));
  row.consistency_mode = manifest.consistency_mode;
  row.entries_count =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(manifest.entries_count));
  row.state_hash = manifest.state_hash;
  row.sync_status = manifest.sync_status;
  row.last_commit_id = manifest.last_commit_id;
  return row;
}

namespace {

// Each row becomes one line after the domain and prefix: block ab1 with content hash h, 5 bytes,
// linear mode and 2 entries adds "ab1|h|5|linear|2" and a newline. A folder without rows hashes
// "empty|" before its prefix instead. Any change to a separator or the field order changes every
// hash.
std::string folder_data_hash(const std::string& prefix, const std::vector<ListingRow>& rows) {
  std::string text(kFolderDataDomain);
  if (rows.empty()) return sha3_256_hex(text + "empty|" + prefix);
  text += prefix;
  for (const auto& row : rows) {
    text += row.block_id;
    text += '|';
    text += row.content_hash;
    text += '|';
    text += std::to_string(row.size_bytes);
    text += '|';
    text += row.consistency_mode;
    text += '|';
    text += std::to_string(row.entries_count);
    text += '\n';
  }
  return sha3_256_hex(text);
}

// Covers what the data hash leaves out: a new sync status or last commit id changes this hash even
// when the content stays the same. An empty folder needs no marker here and hashes the domain and
// prefix alone.
std::string folder_state_hash(const std::string& prefix, const std::vector<ListingRow>& rows) {
  std::string text(kFolderStateDomain);
  text += prefix;
  for (const auto& row : rows) {
    text += row.block_id;
    text += '|';
    text += row.state_hash;
    text += '|';
    text += row.sync_status;
    text += '|';
    text += row.last_commit_id;
    text += '\n';
  }
  return sha3_256_hex(text);
}

std::vector<ListingRow> rows_of(const std::vector<json>& listings) {
  std::vector<ListingRow> rows;
  rows.reserve(listings.size());
  for (const auto& listing : listings) rows.push_back(listing_row(listing));
  return rows;
}

}  // namespace

// Hashes the listings in the order given. FolderSummary sorts by block id first, so a caller
// wanting the same hash must pass them sorted that way.
std::string compute_folder_data_hash(const std::string& prefix,
                                     const std::vector<json>& listings) {
  return folder_data_hash(prefix, rows_of(listings));
}

std::string compute_folder_state_hash(const std::string& prefix,
                                      const std::vector<json>& listings) {
  return folder_state_hash(prefix, rows_of(listings));
}

// Looks at the first two characters only: "ABcd" gives "ab", while "a" is too short and "g0" is
// not hex, so both give nothing.
std::optional<std::string> normalize_folder_prefix(std::string_view prefix) {
  std::string normalized(prefix.substr(0, 2));
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (normalized.size() != 2) return std::nullopt;
  for (char c : normalized) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return std::nullopt;
  }
  return normalized;
}

FolderSummary::FolderSummary(std::string prefix, std::vector<json> listings)
    : prefix_(std::move(prefix)), listings_(std::move(listings)) {
  // The listings are sorted as well as the rows, because take_reply sends them out in this order.
  std::sort(listings_.begin(), listings_.end(), listing_block_id_less);
  summarise(rows_of(listings_));
}

FolderSummary::FolderSummary(std::string prefix, std::vector<ListingRow> rows)
    : prefix_(std::move(prefix)) {
  summarise(std::move(rows));
}

// Adds to the totals without resetting them, so it runs once, from a constructor. The sort comes
// before hashing because row order is part of both hashes. A row with any other status, such as
// "ok", enters no counter but still counts as a block.
void FolderSummary::summarise(std::vector<ListingRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const ListingRow& a, const ListingRow& b) {
    return a.block_id < b.block_id;
  });
  blocks_count_ = rows.size();
  for (const auto& row : rows) {
    bytes_total_ += row.size_bytes;
    if (row.sync_status == "conflict") ++conflicts_;
    if (row.sync_status == "quarantined") ++quarantined_;
    if (row.sync_status == "dirty") ++pending_;
  }
  data_hash_ = folder_data_hash(prefix_, rows);
  state_hash_ = folder_state_hash(prefix_, rows);
}

json FolderSummary::folder_object() const {
  return json{{"prefix", prefix_},
              {"folder_data_hash", data_hash_},
              {"folder_state_hash", state_hash_},
              {"blocks_count", blocks_count()},
              {"bytes_total", bytes_total_},
              {"conflicts", conflicts_},
              {"quarantined", quarantined_},
              {"pending", pending_}};
}

// Empties listings_ by moving each one into the reply; a second call would keep the totals but
// carry no blocks. A summary built from rows holds no listings, so its blocks array is empty.
json FolderSummary::take_reply() {
  json reply = folder_object();
  reply["status"] = "ok";
  reply["sync_profile"] = "storage-sync-v1";
  json blocks = json::array();
  for (auto& listing : listings_) blocks.push_back(std::move(listing));
  listings_.clear();
  reply["blocks"] = std::move(blocks);
  return reply;
}

json FolderSummary::refusal(std::string_view prefix_as_received) {
  return json{{"status", "error"},
              {"error", "INVALID_PREFIX"},
              {"prefix", std::string(prefix_as_received)}};
}

json FolderSummary::listing_too_large(const std::string& prefix, std::size_t max_listing_bytes) {
  return json{{"status", "error"},
              {"error", "PAYLOAD_TOO_LARGE"},
              {"prefix", prefix},
              {"limit_bytes", max_listing_bytes}};
}

json FolderSummary::of_store(StoreContext& store, std::string_view prefix,
                             std::size_t max_listing_bytes) {
  const auto normalized = normalize_folder_prefix(prefix);
  if (!normalized) return refusal(prefix);
  std::vector<json> listings;
  std::size_t listing_bytes = 0;
  bool too_large = false;
  BlockListings(store).for_each(*normalized, [&](const BlockManifest& manifest) {
    // The callback returns nothing to for_each, so once the limit is passed the remaining
    // manifests are skipped here.
    if (too_large) return;
    json listing = manifest_listing_json(manifest);
    if (max_listing_bytes != kUnlimited) {
      // The compact text plus one byte for a separator is counted: with a limit of 10, listings of
      // 4 and 5 bytes make 5 + 6 = 11 and are refused, while a sum of exactly 10 passes. The
      // replace handler keeps dump from throwing on text that is not valid UTF-8.
      listing_bytes += listing.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
      if (listing_bytes > max_listing_bytes) {
        too_large = true;
        // Swapping with an empty vector releases the storage at once, where clear() would keep its
        // capacity for the rest of the walk.
        std::vector<json>().swap(listings);
        return;
      }
    }
    listings.push_back(std::move(listing));
  });
  if (too_large) return listing_too_large(*normalized, max_listing_bytes);
  return FolderSummary(*normalized, std::move(listings)).take_reply();
}

}  // namespace qel::storage
