#pragma once

// Resolution of the node's wallet id from the configuration or the wallet id
// file of the data directory.

#include <functional>
#include <string>

namespace qel {

// File access used by resolve_wallet_id(); tests replace open_read to make
// the file unreadable without dropping privileges.
struct WalletFileOps {
  // Opens `path` for reading: a descriptor, or -1 with errno set.
  std::function<int(const char* path)> open_read;

  WalletFileOps();
};

// <data_dir>/.wallet_id, without doubling a trailing '/'.
std::string wallet_id_file_path(const std::string& data_dir);

// resolve_wallet_id() (declared in app/config.h) with its file access given.
// `configured` when not empty; "" when data_dir is empty; else the first line
// of the wallet id file with blanks (space, tab, CR, LF) trimmed, when 1..64
// bytes long; otherwise "" and hint lines on stderr (one more line first when
// the file exists but may not be read). Never throws for file problems.
std::string resolve_wallet_id(const std::string& configured,
                              const std::string& data_dir,
                              const WalletFileOps& ops);

}  // namespace qel
