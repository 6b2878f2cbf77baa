// Two nodes and one disk, as an operator sets them up: a standby beside its
// active node writes nothing into the store until promoted; a second writer
// on a root the first one writes is refused, whatever its writer lock is
// called; the roots' locks move with the writer lock at a hand-over and die
// with a killed writer; a store whose roots cannot be made durable is
// refused with the same message on an active node and on a standby.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/shared_store_nodes.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kRootLock = ".writer-root.lock";

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Writes `body` into `block_id` on `node`: the reply's status.
std::string write_block(const NodeProcess& node, const std::string& block_id,
                        const std::string& body) {
  BlockClient client;
  if (!client.connect(node.ws_port()).empty()) return "no connection";
  const json reply = client.call(block_write_request(block_id, body));
  return reply.is_object() ? reply.value("status", "?") : "no reply";
}

// The block's bytes as `node` serves them ("" when it does not).
std::string read_block(const NodeProcess& node, const std::string& block_id) {
  BlockClient client;
  if (!client.connect(node.ws_port()).empty()) return {};
  const json reply = client.call(block_read_request(block_id));
  return reply.is_object() && reply.value("status", "") == "ok" ? decoded(reply) : std::string();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry under the roots: a file's bytes, and each entry's kind and
// modification time to the nanosecond.
std::map<std::string, std::string> store_state(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> state;
  for (const std::string& root : roots) {
    std::vector<fs::path> entries{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
    for (const fs::path& path : entries) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) +
                         "." + std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) seen += " " + file_text(path);
      state[path.string()] = seen;
    }
  }
  return state;
}

// What differs between two states, one line each.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string lines;
  for (const auto& [path, seen] : after) {
    const auto old = before.find(path);
    if (old == before.end()) lines += "added " + path + "\n";
    else if (old->second != seen) lines += "changed " + path + "\n";
  }
  for (const auto& [path, seen] : before) {
    if (after.count(path) == 0) lines += "removed " + path + "\n";
  }
  return lines;
}

std::string pid_in(const fs::path& lock) {
  std::string text = file_text(lock);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An active node on var/, a standby on the same directories with a relay of
// its own: until promoted, the standby leaves every file and directory of
// the store as it was (bytes and times), while it serves reads and refuses
// changes (the second one started once the active node is gone: its whole
// start is watched); promoted, it writes its relay's URL and takes the
// roots' locks.
TEST(SharedStoreRoots, AStandbyWritesNothingIntoTheStoreUntilPromoted) {
  NodeProcess active(QEL_BIN_DIR);
  ASSERT_EQ(active.start({.settings = admin_settings()}), "");
  ASSERT_EQ(write_block(active, "5eadb10c00000001", "first body"), "ok");
  ASSERT_EQ(write_block(active, "5eadb10c00000002", "second body"), "ok");
  const std::string active_url = file_text(fs::path(active.data_dir()) / "relay_url");
  ASSERT_FALSE(active_url.empty());

  NodeProcess standby(QEL_BIN_DIR);
  // The active node's URL files and cursor while it runs: the standby,
  // started beside it with another relay, leaves them.
  const auto active_files = [&] {
    std::map<std::string, std::string> files;
    for (const char* name : {"relay_url", ".network_config_state.json"}) {
      files[name] = file_text(fs::path(active.data_dir()) / name);
    }
    return files;
  };
  const auto before_standby = active_files();
  ASSERT_EQ(standby.start({.settings = shared_store_settings(active, "standby")}), "");
  EXPECT_EQ(active_files(), before_standby);

  // The active node goes; a second standby starts on the store, and both
  // are busy with reads.
  active.signal(SIGTERM);
  ASSERT_EQ(active.wait_exit(), 0) << active.stderr_text();
  const std::vector<std::string> roots{active.data_dir(), active.blocks_dir()};
  const auto before = store_state(roots);
  NodeProcess second(QEL_BIN_DIR);
  ASSERT_EQ(second.start({.settings = shared_store_settings(active, "standby")}), "");
  for (int round = 0; round < 5; ++round) {
    for (const NodeProcess* node : {&standby, &second}) {
      EXPECT_EQ(read_block(*node, "5eadb10c00000001"), "first body");
      EXPECT_EQ(read_block(*node, "5eadb10c00000002"), "second body");
      EXPECT_EQ(write_block(*node, "5eadb10c00000003", "refused"), "error");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(changes(before, store_state(roots)), "");

  const json promoted = admin(standby, "/internal/promote");
  ASSERT_EQ(promoted["http_status"], 200) << promoted;
  EXPECT_NE(file_text(fs::path(active.data_dir()) / "relay_url"), active_url);
  for (const std::string& root : roots) {
    EXPECT_EQ(pid_in(fs::path(root) / kRootLock), std::to_string(standby.pid())) << root;
  }
  EXPECT_EQ(write_block(standby, "5eadb10c00000003", "third body"), "ok");
  EXPECT_EQ(read_block(standby, "5eadb10c00000001"), "first body");
}

// A second node that would write a root the first one writes: one blocks
// directory under two data directories, or one store under a writer lock of
// another name. It does not start, says which root and whose, and the first
// node's blocks stand and it still takes changes.
TEST(SharedStoreRoots, ASecondWriterOnARootOfTheFirstIsRefused) {
  NodeProcess first(QEL_BIN_DIR);
  ASSERT_EQ(first.start({.settings = admin_settings()}), "");
  ASSERT_EQ(write_block(first, "5eadb10c00000011", "the first node's"), "ok");
  const std::string first_dir_name = fs::path(first.dir()).filename().string();
  // The second node runs in a directory of its own: a relative path is
  // spelt from there.
  struct Row {
    const char* name;
    const char* refused_key;
    std::function<std::string(NodeProcess& second)> root;  // the refused root as spelt
    bool own_data_dir;
    bool own_writer_lock;
  };
  const Row rows[] = {
      {"a blocks directory shared", "storage.blocks_dir",
       [&](NodeProcess&) { return first.blocks_dir(); }, true, false},
      {"a writer lock of another name", "storage.data_dir",
       [&](NodeProcess&) { return first.data_dir(); }, false, true},
      {"the same store, the same default writer lock", "storage.data_dir",
       [&](NodeProcess&) { return first.data_dir(); }, false, false},
      {"spelt through a link", "storage.data_dir",
       [&](NodeProcess& second) {
         fs::create_directory_symlink(first.dir(), second.path("link"));
         return second.path("link") + "/data";
       },
       false, false},
      {"spelt relative", "storage.data_dir",
       [&](NodeProcess&) { return "../" + first_dir_name + "/data"; }, false, false},
  };
  for (const Row& row : rows) {
    NodeProcess second(QEL_BIN_DIR);
    auto settings = shared_store_settings(first, "active");
    const std::string root = row.root(second);
    if (row.own_data_dir) {
      settings["storage.data_dir"] = in_quotes(second.data_dir());
    } else {
      settings["storage.data_dir"] = in_quotes(root);
    }
    if (row.own_writer_lock) {
      settings["runtime.writer_lock_path"] = in_quotes(second.path("other-writer.lock"));
    }
    ASSERT_EQ(second.start({.settings = settings}), "") << row.name;
    EXPECT_EQ(second.wait_exit(), 1) << row.name;
    EXPECT_NE(second.stderr_text().find("runtime control start failed: store root busy: " +
                                        std::string(row.refused_key) + " " + in_quotes(root) +
                                        " is held by another writer (pid " +
                                        std::to_string(first.pid()) + ")"),
              std::string::npos)
        << row.name << ": " << second.stderr_text();
    EXPECT_EQ(read_block(first, "5eadb10c00000011"), "the first node's") << row.name;
    EXPECT_EQ(first.get("/readyz").status, 200) << row.name;
  }
  EXPECT_EQ(write_block(first, "5eadb10c00000012", "still the writer"), "ok");
}

// A drain gives the roots' locks up with the writer lock and a promote takes
// them; a writer killed with SIGKILL loses them, and the next start takes
// them.
TEST(SharedStoreRoots, TheRootsLocksMoveWithTheWriterLockAndDieWithTheWriter) {
  NodeProcess active(QEL_BIN_DIR);
  ASSERT_EQ(active.start({.settings = admin_settings()}), "");
  ASSERT_EQ(write_block(active, "5eadb10c00000021", "before the hand-over"), "ok");
  NodeProcess standby(QEL_BIN_DIR);
  ASSERT_EQ(standby.start({.settings = shared_store_settings(active, "standby")}), "");
  const std::vector<fs::path> locks{fs::path(active.data_dir()) / kRootLock,
                                    fs::path(active.blocks_dir()) / kRootLock};
  for (const fs::path& lock : locks) EXPECT_EQ(pid_in(lock), std::to_string(active.pid()));

  ASSERT_TRUE(drain_until_unlocked(active));
  const json promoted = admin(standby, "/internal/promote");
  ASSERT_EQ(promoted["http_status"], 200) << promoted;
  for (const fs::path& lock : locks) EXPECT_EQ(pid_in(lock), std::to_string(standby.pid()));
  EXPECT_EQ(write_block(standby, "5eadb10c00000022", "after the hand-over"), "ok");
  // The drained node cannot take the store back while the new writer has it.
  const json cancelled = admin(active, "/internal/drain/cancel");
  EXPECT_EQ(cancelled["http_status"], 409) << cancelled;

  standby.signal(SIGKILL);
  standby.wait_exit();
  NodeProcess next(QEL_BIN_DIR);
  ASSERT_EQ(next.start({.settings = shared_store_settings(active, "active")}), "");
  ASSERT_TRUE(next.running()) << next.stderr_text();
  for (const fs::path& lock : locks) EXPECT_EQ(pid_in(lock), std::to_string(next.pid()));
  EXPECT_EQ(read_block(next, "5eadb10c00000021"), "before the hand-over");
  EXPECT_EQ(read_block(next, "5eadb10c00000022"), "after the hand-over");
  EXPECT_EQ(write_block(next, "5eadb10c00000023", "after the kill"), "ok");
}

// A data directory that cannot be made durable stops the start with the
// same message whatever the node's role; so does a standby whose telemetry
// would go into the store.
TEST(SharedStoreRoots, AStoreThatCannotBeMadeDurableIsRefusedOnEveryRole) {
  struct Row {
    const char* name;
    const char* cause;
  };
  const Row rows[] = {
      {"a file", "Not a directory"},
      {"under a file", "Not a directory"},
      {"a dangling link", "File exists"},
      {"under an unwritable parent", ""},
      {"under a missing directory whose parent cannot be flushed", "Input/output error"},
  };
  for (const char* role : {"active", "standby"}) {
    for (const Row& row : rows) {
      NodeProcess node(QEL_BIN_DIR);
      const std::string name = row.name;
      const fs::path scratch = node.path("scratch");
      fs::create_directories(scratch);
      std::string data_dir;
      std::vector<std::string> env;
      if (name == "a file") {
        data_dir = (scratch / "data").string();
        std::ofstream(data_dir) << "x";
      } else if (name == "under a file") {
        std::ofstream(scratch / "file") << "x";
        data_dir = (scratch / "file" / "data").string();
      } else if (name == "a dangling link") {
        data_dir = (scratch / "data").string();
        fs::create_symlink(scratch / "gone", data_dir);
      } else if (name == "under a missing directory whose parent cannot be flushed") {
        // Made first, the missing directory's entry is flushed into the
        // scratch directory, which fails: nothing else of the node may make
        // it before (the writer lock's directory, the telemetry writer).
        data_dir = (scratch / "new" / "store").string();
        const fs::path control = node.path("disk-control");
        fs::create_directories(control);
        std::ofstream(control / "unflushable") << fs::canonical(scratch).string();
        env = {"LD_PRELOAD=" + std::string(QEL_BIN_DIR) + "/libfailing_disk_preload.so",
               "QEL_FAILING_DISK=" + control.string()};
      } else if (::geteuid() == 0) {
        data_dir = "/proc/qel-store-of-a-test/data";  // no one may make a directory there
      } else {
        fs::create_directories(scratch / "locked");
        fs::permissions(scratch / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        data_dir = (scratch / "locked" / "data").string();
      }
      auto settings = admin_settings();
      settings["runtime.slot_role"] = in_quotes(role);
      settings["storage.data_dir"] = in_quotes(data_dir);
      settings["telemetry.json_dir"] = in_quotes(node.telemetry_dir());
      ASSERT_EQ(node.start({.settings = settings, .env = env}), "") << role << ", " << row.name;
      EXPECT_EQ(node.wait_exit(), 1) << role << ", " << row.name;
      const std::string message = "Фатальная ошибка: store layout refused: storage.data_dir " +
                                  in_quotes(data_dir) + " cannot be made durable: " + row.cause;
      EXPECT_NE(node.stderr_text().find(message), std::string::npos)
          << role << ", " << row.name << ": " << node.stderr_text();
      if (fs::exists(scratch / "locked")) {
        fs::permissions(scratch / "locked", fs::perms::owner_all, fs::perm_options::add);
      }
    }
  }

  NodeProcess active(QEL_BIN_DIR);
  ASSERT_EQ(active.start(), "");
  NodeProcess standby(QEL_BIN_DIR);
  auto settings = shared_store_settings(active, "standby");
  const std::string inside = active.data_dir() + "/telemetry";
  settings["telemetry.json_dir"] = in_quotes(inside);
  ASSERT_EQ(standby.start({.settings = settings}), "");
  EXPECT_EQ(standby.wait_exit(), 1);
  EXPECT_NE(standby.stderr_text().find("standby refused: telemetry.json_dir " + in_quotes(inside) +
                                       " lies inside storage.data_dir " +
                                       in_quotes(active.data_dir())),
            std::string::npos)
      << standby.stderr_text();
}

}  // namespace
}  // namespace qel::test
