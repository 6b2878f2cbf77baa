#pragma once

// A store context over a scratch directory for the append and apply tests,
// with helpers to read back what reached the disk.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/store_context.h"
#include "storage/sync_records.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage::test {

struct AppendSwitches {
  bool true_append_fast_path = false;
  bool append_fast_path = false;
  bool cache = false;
};

class AppendStore {
 public:
  explicit AppendStore(AppendSwitches switches = {}, FileOps ops = FileOps::posix(),
                       std::uint64_t max_block_bytes = 4194304)
      : switches_(switches) {
    open(std::move(ops), max_block_bytes);
  }

  // A fresh context over the same directories (cache and locks empty), as
  // after a restart.
  void open(FileOps ops = FileOps::posix(), std::uint64_t max_block_bytes = 4194304) {
    context_ = make_context(switches_, std::move(ops), max_block_bytes);
  }

  // Another context over the same directories, with its own switches.
  std::unique_ptr<StoreContext> make_context(AppendSwitches switches,
                                             FileOps ops = FileOps::posix(),
                                             std::uint64_t max_block_bytes = 4194304) const {
    StoreSettings settings;
    settings.blocks_dir = blocks_dir();
    settings.data_dir = data_dir();
    settings.max_block_bytes = max_block_bytes;
    settings.true_append_fast_path = switches.true_append_fast_path;
    settings.append_fast_path = switches.append_fast_path;
    settings.metadata_index = switches.cache;
    return std::make_unique<StoreContext>(settings, nullptr, std::move(ops));
  }

  StoreContext& context() { return *context_; }
  std::string blocks_dir() const { return (dir_.path() / "blocks").string(); }
  std::string data_dir() const { return (dir_.path() / "data").string(); }
  std::filesystem::path body_path(const std::string& id) const {
    return block_body_path(blocks_dir(), id);
  }

  std::string body_text(const std::string& id) const {
    auto bytes = read_file_bytes(body_path(id));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  }
  nlohmann::json manifest_file(const std::string& id) const {
    return read_json_object_file(manifest_path(body_path(id))).value_or(nullptr);
  }
  nlohmann::json commit_record(const std::string& commit_id) const {
    return read_json_object_file(commit_record_path(data_dir(), commit_id)).value_or(nullptr);
  }
  bool has_outbox(const std::string& commit_id) const {
    return std::filesystem::exists(outbox_record_path(data_dir(), commit_id));
  }
  // The in-flight marker a commit keeps while its record may be staged.
  void mark_in_flight(const std::string& commit_id) const {
    std::ofstream(inflight_marker_path(data_dir(), commit_id)).flush();
  }
  std::filesystem::path data_path(const std::string& relative) const {
    return std::filesystem::path(data_dir()) / relative;
  }

 private:
  TempDir dir_;
  AppendSwitches switches_;
  std::unique_ptr<StoreContext> context_;
};

}  // namespace qel::storage::test
