// Any on-disk state the store meets at start-up. The input is split at each
// "\n@@\n" into, in order: the body of block 0000000000000001, its
// ".manifest", the commit record sync/commits/<C>.json, the replication
// records sync/outbox_done/<C>.json and sync/quorum_acks/<C>.json, and the
// metadata index cache/block_metadata_index.json (C is a fixed commit id; a
// missing or empty part leaves its file absent). The store is then built as
// the node builds it, which runs the journal recovery and the metadata index
// scan. Beyond "no crash": the index the scan writes must be a readable
// index of the blocks, and a second start on what the first left must write
// the same entries (recovery settles everything in one pass).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/sync_records.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

const std::string* g_root = nullptr;  // the scratch directory
// Only the synchronous calls run: the store never posts to these. Made once,
// since a thread per input costs more than the input itself.
boost::asio::io_context* g_io = nullptr;
boost::asio::thread_pool* g_pool = nullptr;

namespace fs = std::filesystem;

constexpr const char* kBlockId = "0000000000000001";
const std::string kCommitId(64, 'c');

void write_part(const fs::path& path, std::string_view text) {
  if (text.empty()) return;
  fs::create_directories(path.parent_path());
  qel::fuzz::write_file(path.string(), text);
}

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  constexpr std::string_view kSeparator = "\n@@\n";
  while (parts.size() < 5) {
    const auto at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  parts.resize(6);
  return parts;
}

// The entries of the index the scan wrote, without the time it was made.
nlohmann::json index_entries(const qel::StorageConfig& config) {
  const auto index = qel::storage::read_json_object_file(fs::path(config.data_dir) / "cache" /
                                                         "block_metadata_index.json");
  if (!index) std::abort();
  const auto& entries = (*index)["entries"];
  if (!entries.is_array() || (*index)["entries_count"] != entries.size()) std::abort();
  return entries;
}

nlohmann::json start_store(const qel::StorageConfig& config) {
  qel::storage::BlockStore store(*g_io, *g_pool, config, 16, nullptr, false, 16, nullptr,
                                 qel::fuzz::unsynced_file_ops());
  store.recover_journal();
  store.run_start_up_scans();
  return index_entries(config);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_io = new boost::asio::io_context;
  g_pool = new boost::asio::thread_pool(1);
  g_root = &qel::fuzz::scratch_dir("startup");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::storage;
  auto config = qel::fuzz::empty_store_config(*g_root);
  config.max_block_bytes = 1 << 20;
  config.metadata_index = true;
  config.incremental_inventory = true;

  const auto parts = split(qel::fuzz::as_text(data, size));
  const fs::path body = block_body_path(config.blocks_dir, kBlockId);
  const fs::path sync = sync_root(config.data_dir);
  write_part(body, parts[0]);
  write_part(manifest_path(body), parts[1]);
  write_part(commit_record_path(config.data_dir, kCommitId), parts[2]);
  write_part(sync / "outbox_done" / (kCommitId + ".json"), parts[3]);
  write_part(sync / "quorum_acks" / (kCommitId + ".json"), parts[4]);
  write_part(fs::path(config.data_dir) / "cache" / "block_metadata_index.json", parts[5]);

  const nlohmann::json first = start_store(config);
  if (first.size() > 1) std::abort();
  const nlohmann::json second = start_store(config);
  if (first != second) std::abort();
  return 0;
}
