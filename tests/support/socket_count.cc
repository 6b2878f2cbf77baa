#include "tests/support/socket_count.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qel::test {
namespace {

// Inodes of the sockets among the process's descriptors ("socket:[n]").
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Adds to `found` the inodes of `inodes` that lines of /proc/<pid>/net/tcp[6]
// ("sl local rem st tx:rx tr:when retrnsmt uid timeout inode") show with
// remote port `remote_port`. The table is read in pages while other
// processes open and close sockets, so a line may come twice: a set.
void find_in_table(const std::string& table, std::uint16_t remote_port,
                   const std::set<std::string>& inodes, std::set<std::string>& found) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const auto colon = remote.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) != remote_port) continue;
    if (inodes.count(inode) != 0) found.insert(inode);
  }
}

}  // namespace

std::size_t count_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

std::size_t count_sockets_to(pid_t pid, std::uint16_t remote_port) {
  const std::set<std::string> inodes = socket_inodes(pid);
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  std::set<std::string> found;
  find_in_table(net + "tcp", remote_port, inodes, found);
  find_in_table(net + "tcp6", remote_port, inodes, found);
  return found.size();
}

}  // namespace qel::test
