// Any bytes as the network configuration cursor file. Loaded as the consumer
// does at start-up (the file read, then offered to the runtime state); a
// cursor the state accepts must persist and load back to the same values,
// and one it refuses must leave the state uninitialised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "system/network_config_cursor_file.h"
#include "system/network_config_runtime_state.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

const std::string* g_dir = nullptr;  // the scratch directory



}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = &qel::fuzz::scratch_dir("cursor");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::system;
  const std::string path = *g_dir + "/.network_config_state.json";
  qel::fuzz::write_file(path, qel::fuzz::as_text(data, size));
  const auto cursor = NetworkConfigCursorFile(path).load();
  if (!cursor) return 0;

  NetworkConfigRuntimeState state;
  const bool accepted = state.advance(cursor->config_epoch, cursor->config_hash,
                                      cursor->event_cursor, cursor->certificate_id);
  if (!accepted) {
    if (state.snapshot().initialised) std::abort();
    return 0;
  }
  const std::string again_path = *g_dir + "/again/.network_config_state.json";
  NetworkConfigCursorFile again(again_path);
  if (!again.persist(state).empty()) std::abort();
  const auto reloaded = again.load();
  if (!reloaded || reloaded->config_epoch != cursor->config_epoch ||
      reloaded->config_hash != cursor->config_hash ||
      reloaded->event_cursor != cursor->event_cursor ||
      reloaded->certificate_id != cursor->certificate_id) {
    std::abort();
  }
  return 0;
}
