// Any text message from a storage peer, dispatched by the message router to
// the sync handler as the node wires it: commits and payloads to apply,
// pushed manifests, heads, pull plans, chunks and the handshake acts, on a
// fresh store whose block 0a23456789abcdef holds "abc". The first byte says
// whether the connection is a trusted peer (bit 0), the rest is the message.
// Beyond "no crash": every message is answered, each answer is one JSON
// object, and a connection that is not trusted changes no block.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "business/message_router.h"
#include "business/peer_trust.h"
#include "business/session_state.h"
#include "business/sync_handler.h"
#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "storage/storage_sync_config.h"
#include "tests/business/recording_session.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBlock = "0a23456789abcdef";
const std::string* g_root = nullptr;  // the scratch directory
// Store jobs run on the pool and post their completions to the context,
// which this target runs until the answer is there.
boost::asio::io_context* g_io = nullptr;
boost::asio::thread_pool* g_pool = nullptr;

std::string file_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "(none)";
  std::string text(fs::file_size(path), '\0');
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  if (!text.empty() && std::fread(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_io = new boost::asio::io_context;
  g_pool = new boost::asio::thread_pool(1);
  g_root = &qel::fuzz::scratch_dir("sync");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel;
  if (size < 1) return 0;
  const bool trusted = (data[0] & 1) != 0;
  const std::string text(qel::fuzz::as_text(data + 1, size - 1));

  auto config = qel::fuzz::empty_store_config(*g_root);
  StorageSyncConfig sync;
  sync.enabled = true;

  storage::BlockStore store(*g_io, *g_pool, config, 16, nullptr, false, 16, nullptr,
                            qel::fuzz::unsynced_file_ops());
  storage::CommitOptions options;
  options.op = "append";
  options.replication_policy = "async";
  if (!store.do_append(kBlock, storage::Bytes{'a', 'b', 'c'}, options).ok) std::abort();
  const fs::path body = storage::block_body_path(config.blocks_dir, kBlock);
  const std::string body_before = file_text(body);
  const std::string manifest_before = file_text(storage::manifest_path(body));

  business::PeerTrust trust;
  trust.trusted = trusted;
  if (!trusted) trust.reason = "untrusted_address";
  const auto state =
      std::make_shared<business::SessionState>("s-1", "192.0.2.1", nullptr, trust);
  business::MessageRouter router;
  business::SyncHandler handler(sync, config, "node-fuzz", store, nullptr);
  handler.register_all(router, [state](const std::string&) { return state; });

  business::test::RecordingSession peer;
  router.dispatch(peer.session(), text);
  // Every message gets its answer: at once, or from a store completion.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (peer.texts().empty()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    g_io->restart();
    g_io->run_for(std::chrono::milliseconds(1));
  }
  for (const auto& reply : peer.texts()) {
    if (!nlohmann::json::parse(reply, nullptr, false).is_object()) std::abort();
  }
  if (!trusted && (file_text(body) != body_before ||
                   file_text(storage::manifest_path(body)) != manifest_before)) {
    std::abort();
  }
  // The store goes with this input: let the pool finish what it started.
  std::promise<void> drained;
  boost::asio::post(*g_pool, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  return 0;
}
