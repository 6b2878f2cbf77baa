// A commit replicated from a peer: the input is the commit document's text,
// "\n@@\n", then the payload. A "commit_id" of "computed" is replaced by the
// id of the commit's own canonical text, so that changed fields still reach
// the apply past the id check. The text is parsed as the sync handler parses
// a peer's JSON and handed, with the payload, to the store's apply on a
// fresh store whose block 0a23456789abcdef holds "abc". Beyond "no crash":
// a refused commit leaves every block file as it was (a base mismatch only
// marks the block's manifest), and an applied one
// leaves a block that reads back as the manifest the apply reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "json_input/bounded_json.h"
#include "protocol/error_code.h"
#include "storage/block_store.h"
#include "storage/content_hash.h"
#include "storage/record_json.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

const std::string* g_root = nullptr;  // the scratch directory
// Only the synchronous calls run: the store never posts to these. Made once,
// since a thread per input costs more than the input itself.
boost::asio::io_context* g_io = nullptr;
boost::asio::thread_pool* g_pool = nullptr;

namespace fs = std::filesystem;

constexpr const char* kBlock = "0a23456789abcdef";

// Every file under the blocks directory with its content.
std::map<std::string, std::string> block_files(const std::string& blocks_dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(blocks_dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_io = new boost::asio::io_context;
  g_pool = new boost::asio::thread_pool(1);
  g_root = &qel::fuzz::scratch_dir("apply");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::storage;
  const std::string_view input = qel::fuzz::as_text(data, size);
  const auto at = input.find("\n@@\n");
  const std::string_view text = input.substr(0, at);
  const std::string_view payload =
      at == std::string_view::npos ? std::string_view() : input.substr(at + 4);
  auto commit = qel::json_input::parse_bounded_json(text);
  if (commit.is_discarded()) return 0;  // the handler answers a parse error itself
  if (commit.is_object() && commit.value("commit_id", nlohmann::json()) == "computed") {
    if (const auto parsed = commit_from_json(commit)) commit["commit_id"] = compute_commit_id(*parsed);
  }

  auto config = qel::fuzz::empty_store_config(*g_root);

  {
    BlockStore store(*g_io, *g_pool, config, 16, nullptr, false, 16, nullptr,
                     qel::fuzz::unsynced_file_ops());
    CommitOptions options;
    options.op = "append";
    options.replication_policy = "async";
    if (!store.do_append(kBlock, Bytes{'a', 'b', 'c'}, options).ok) std::abort();
    auto before = block_files(config.blocks_dir);

    const auto result = store.do_apply_commit(commit, Bytes(payload.begin(), payload.end()));
    if (!result.ok) {
      // A base mismatch marks the block's manifest (writing one for a block
      // that has no body yet); nothing else a refusal may touch.
      auto after = block_files(config.blocks_dir);
      if (result.code == qel::protocol::ErrorCode::COMMIT_BASE_MISMATCH) {
        std::erase_if(after, [](const auto& file) { return file.first.ends_with(".manifest"); });
        std::erase_if(before, [](const auto& file) { return file.first.ends_with(".manifest"); });
      }
      if (after != before) std::abort();
    } else {
      const auto read = store.do_read(result.commit.block_id);
      if (!read.ok || read.manifest.size_bytes != result.manifest.size_bytes ||
          read.manifest.head_hash != result.manifest.head_hash ||
          read.data.size() != result.manifest.size_bytes) {
        std::abort();
      }
    }
  }
  return 0;
}
