#pragma once

// The summary of one folder (the blocks whose ids begin with one two-character
// prefix) that two nodes compare: a data hash over what the blocks hold, a
// state hash over where each stands in the sync process, counters and the
// block listings. Peers compare these hashes byte for byte, so the texts fed
// to the digest are fixed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/storage_records.h"
#include "storage/store_context.h"

namespace qel::storage {

// Listing rules (a listing is manifest_listing_json of a manifest; absent or
// null keys read as their defaults).
bool listing_block_id_less(const nlohmann::json& a, const nlohmann::json& b);
std::string listing_sync_status(const nlohmann::json& listing);  // "ok"
// The low 32 bits of "size_bytes" as a signed value; 0 when absent.
std::int32_t listing_size_bytes(const nlohmann::json& listing);

// The fields of a listing that the folder hashes and counters read, with
// the defaults applied. Built from a listing object, or straight from a
// manifest (the same values, without building the JSON object).
struct ListingRow {
  std::string block_id;
  std::string content_hash;
  std::int32_t size_bytes = 0;
  std::string consistency_mode = "linear";
  std::int32_t entries_count = 0;
  std::string state_hash;
  std::string sync_status = "ok";
  std::string last_commit_id;
};
ListingRow listing_row(const nlohmann::json& listing);
ListingRow listing_row(const BlockManifest& manifest);

// Folder hashes over listings already sorted by listing_block_id_less.
std::string compute_folder_data_hash(
    const std::string& prefix, const std::vector<nlohmann::json>& listings);
std::string compute_folder_state_hash(
    const std::string& prefix, const std::vector<nlohmann::json>& listings);

// Lowercases (A-Z only) and keeps the first two characters; nullopt unless
// the result is two hex digits.
std::optional<std::string> normalize_folder_prefix(std::string_view prefix);

// One folder's blocks, sorted by id, with their counters and hashes.
class FolderSummary {
 public:
  // From listing objects, which the reply carries as "blocks".
  FolderSummary(std::string prefix, std::vector<nlohmann::json> listings);
  // From rows alone (the cluster snapshot's folders carry no listings).
  FolderSummary(std::string prefix, std::vector<ListingRow> rows);

  const std::string& prefix() const { return prefix_; }
  const std::string& data_hash() const { return data_hash_; }
  const std::string& state_hash() const { return state_hash_; }
  std::uint64_t blocks_count() const { return blocks_count_; }
  std::int64_t bytes_total() const { return bytes_total_; }
  std::uint64_t conflicts() const { return conflicts_; }
  std::uint64_t quarantined() const { return quarantined_; }
  std::uint64_t pending() const { return pending_; }

  // The folder object of the cluster snapshot (no listings).
  nlohmann::json folder_object() const;
  // The folder summary reply; moves the listings out into "blocks", so call
  // it last.
  nlohmann::json take_reply();

  // The reply for a prefix that is not valid, quoting it as received.
  static nlohmann::json refusal(std::string_view prefix_as_received);
  // The reply for a folder whose listings would pass `max_listing_bytes`:
  // {"status":"error","error":"PAYLOAD_TOO_LARGE","prefix","limit_bytes"}.
  static nlohmann::json listing_too_large(const std::string& prefix, std::size_t max_listing_bytes);

  static constexpr std::size_t kUnlimited = SIZE_MAX;

  // The summary reply of one folder of the store (or the refusal for an
  // invalid prefix). Once the listings gathered would take more than
  // `max_listing_bytes` as compact JSON (a comma after each), they are
  // dropped and listing_too_large comes back: the memory they hold stays
  // within that bound. Runs on a worker thread; see BlockListings for locks.
  static nlohmann::json of_store(StoreContext& store, std::string_view prefix,
                                 std::size_t max_listing_bytes = kUnlimited);

 private:
  // Sorts the rows, counts them and computes both hashes.
  void summarise(std::vector<ListingRow> rows);

  std::string prefix_;
  std::vector<nlohmann::json> listings_;
  std::uint64_t blocks_count_ = 0;
  std::int64_t bytes_total_ = 0;
  std::uint64_t conflicts_ = 0;
  std::uint64_t quarantined_ = 0;
  std::uint64_t pending_ = 0;
  std::string data_hash_;
  std::string state_hash_;
};

}  // namespace qel::storage
