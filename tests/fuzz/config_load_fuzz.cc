// Feeds arbitrary bytes to the configuration loader as the text of the YAML
// file. Load errors are expected; crashes, leaks and sanitizer reports are not.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "app/config.h"

namespace {

std::string g_path;

void remove_config_file() {
  if (!g_path.empty()) ::unlink(g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // With the relay URL given, every input gets past the required-URL check
  // and reaches the later sections.
  ::setenv("STORAGE_RELAY_API_BASE_URL", "https://relay.fuzz", 1);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/qel-config-fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) ::abort();
  ::close(fd);
  g_path = pattern;
  std::atexit(remove_config_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) ::abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) ::abort();
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  try {
    const qel::Config config = qel::load_config(g_path);
    (void)config.io_threads();
  } catch (const std::exception&) {
    // Refusing a bad file is the loader's job; only a crash is a finding.
  }
  return 0;
}
