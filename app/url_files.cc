#include "app/url_files.h"

#include <filesystem>
#include <fstream>

namespace qel::app {
namespace {

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << text;
}

}  // namespace

void write_url_files(const RelayConfig& relay, const std::string& data_dir) {
  write_text_file(data_dir + "/relay_url", relay.url);
  const std::string console_path = data_dir + "/relay_console_url";
  if (!relay.console_url.empty()) {
    write_text_file(console_path, relay.console_url);
  } else {
    // One left by a start with a console would name a console this node
    // no longer has.
    std::error_code ignored;
    std::filesystem::remove(console_path, ignored);
  }
}

}  // namespace qel::app
