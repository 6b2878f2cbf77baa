#include "app/url_files.h"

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
  if (!relay.console_url.empty()) {
    write_text_file(data_dir + "/relay_console_url", relay.console_url);
  }
}

}  // namespace qel::app
