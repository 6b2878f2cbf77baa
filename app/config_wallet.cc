/*
 * Takes the configured wallet id when there is one and otherwise reads it from the first line of a
 * file in the data directory. That line is read through the replaceable open call, then trimmed
 * and checked for length. Any failure on the way ends as an empty id with hints on stderr, so a
 * caller tests for empty and catches nothing.
 */
#include "app/config_wallet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "app/config.h"

namespace qel {
namespace {

// Counted in bytes after trimming; a longer value is refused as a whole, not cut.
constexpr size_t kMaxWalletIdBytes = 64;

// One insertion, so lines of other threads cannot split it. The loader links
// no layer of the node, so the escaping line writer is not at hand; the path
// comes from the operator's configuration.
void write_hint_line(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

struct FirstLine {
  // An empty file leaves nullopt, while a file starting with a newline gives an empty string;
  // resolve_wallet_id() ends the same way for both.
  std::optional<std::string> text;  // nullopt: no line could be read
  bool permission_denied = false;   // the file exists but may not be read
};

FirstLine read_first_line(const std::string& path, const WalletFileOps& ops) {
  FirstLine result;
  const int fd = ops.open_read(path.c_str());
  if (fd < 0) {
    // errno is read right after the failed open, before another call can overwrite it.
    result.permission_denied = (errno == EACCES || errno == EPERM);
    return result;
  }
  std::string line;
  bool read_any = false;
  bool failed = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { failed = true; break; }
    if (n == 0) break;
    read_any = true;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t newline = chunk.find('\n');
    // Without a newline the position is npos and the whole chunk is taken: "ab" followed by "c\nd"
    // gives "abc".
    line.append(chunk.substr(0, newline));
    if (newline != std::string_view::npos) break;
  }
  ::close(fd);
  // A read error discards what was gathered, so a partial id is never returned.
  if (!failed && read_any) result.text = std::move(line);
  return result;
}

std::string trim_blanks(const std::string& text) {
  constexpr const char* kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  // Text of blanks only must stop here, since substr() throws when started at npos.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

WalletFileOps::WalletFileOps()
    : open_read([](const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }) {}

std::string wallet_id_file_path(const std::string& data_dir) {
  if (!data_dir.empty() && data_dir.back() == '/') return data_dir + ".wallet_id";
  return data_dir + "/.wallet_id";
}

std::string resolve_wallet_id(const std::string& configured,
                              const std::string& data_dir,
                              const WalletFileOps& ops) {
  if (!configured.empty()) return configured;
  if (data_dir.empty()) return {};
  const std::string path = wallet_id_file_path(data_dir);
  const FirstLine line = read_first_line(path, ops);
  const std::string value = line.text ? trim_blanks(*line.text) : std::string();
  if (!value.empty() && value.size() <= kMaxWalletIdBytes) return value;

  // An overlong value skips this hint and gets only the general one below.
  if (value.empty() && line.permission_denied) {
    write_hint_line("wallet_id: файл «" + path +
                    "» есть, но текущий процесс не может его прочитать (часто "
                    "owner=root после ручного bootstrap; chown на пользователя "
                    "сервиса, например qel-storage, и chmod 664).");
  }
  write_hint_line("wallet_id не задан. Укажите wallet.wallet_id в конфиге, "
                  "создайте файл " +
                  path +
                  " или выполните: bash scripts/bootstrap-storage-wallet.sh "
                  "<qel-storage.conf> (PQ storage.qel + .wallet_id в "
                  "storage.data_dir).");
  return {};
}

std::string resolve_wallet_id(const std::string& configured,
                              const std::string& data_dir) {
  return resolve_wallet_id(configured, data_dir, WalletFileOps{});
}

}  // namespace qel
