/*
 * Drives RuntimeControl through the life of a writer: start, drain, stop, promote and resume,
 * watching who holds the writer lock and the locks on the store roots. The locks are real file
 * locks, so a child process plays the rival writer and proves a release by taking the lock itself.
 * Requests are counted through paired start and end calls or through shared tokens, and a drain
 * keeps the lock until no mutation is left. Two callbacks frame a handover: the preparation runs
 * once promote() or resume() has taken the lock afresh, the release hook before the lock goes.
 */
#include "system/runtime_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/telemetry/temp_dir.h"

namespace qel::system {
namespace {

using protocol::MessageType;
namespace fs = std::filesystem;

using telemetry::testing::TempDir;

// Another process holding the writer lock (bin/lock_holder) until destroyed.
class LockHolder {
 public:
  // Blocks until the child has written its line or gone away, so tests need no sleep. Failures do
  // not throw but leave locked_ false; callers must check locked() before they rely on the lock.
  explicit LockHolder(const std::string& path) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the raw pipe ends out of the started program, while the dup2() copies on 0
    // and 1 stay open there. Without it a second holder would inherit the first one's stdin pipe,
    // and closing that pipe here would no longer reach the first child as end of input.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      // If the program cannot be started, _exit() leaves without running the test process's exit
      // handlers. The pipe then closes, the parent reads nothing and locked() is false.
      const std::string program = std::string(QEL_BIN_DIR) + "/lock_holder";
      ::execl(program.c_str(), program.c_str(), path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_fd_ = to_child[1];
    char line[16] = {};
    // The parent's copy of the write end is closed by now; otherwise this read would hang if the
    // child died without a word. One byte of the zeroed buffer is held back so that the text stays
    // terminated.
    locked_ = ::read(from_child[0], line, sizeof(line) - 1) > 0 &&
              std::string(line) == "locked\n";
    ::close(from_child[0]);
  }
  // The order matters: closing the pipe is the child's signal to leave, so waiting first would
  // block. After waitpid() the child is gone and its lock with it, so the lock is free once a
  // holder's scope has ended.
  ~LockHolder() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool locked_ = false;
};

// The wording of the error comes from strerror(), as it can differ between C libraries.
std::string busy_text() { return std::string("writer lock busy: ") + std::strerror(EWOULDBLOCK); }

std::string held_by(pid_t pid) {
  return " is held by another writer (pid " + std::to_string(pid) + ")";
}

struct RoleCase {
  const char* slot;
  const char* role;
  const char* expected_slot;
  const char* expected_state;
};

class RoleTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleTest, NormalisesSlotAndRole) {
  // start() is not called, so the empty lock path does no harm here.
  RuntimeControl control(GetParam().slot, GetParam().role, "");
  EXPECT_EQ(control.slot(), GetParam().expected_slot);
  EXPECT_EQ(control.state(), GetParam().expected_state);
}

// Role names are compared with their case: "standby" gives a standby, but "Standby" falls back to
// active, as do an unknown and an empty role. An empty slot becomes "single".
INSTANTIATE_TEST_SUITE_P(Table, RoleTest,
                         ::testing::Values(RoleCase{"", "active", "single", "active"},
                                         RoleCase{"east", "", "east", "active"},
                                         RoleCase{"s", "ACTIVE", "s", "active"},
                                         RoleCase{"s", "primary", "s", "active"},
                                         RoleCase{"s", "Standby", "s", "active"},
                                         RoleCase{"s", "standby", "s", "standby"},
                                         RoleCase{"s", "draining", "s", "draining"}));

TEST(RuntimeControlTest, StartByRole) {
  TempDir dir;
  // The directory run does not exist yet; start() must create it before it can open the lock.
  RuntimeControl active("s", "active", dir.file("run/lock"));
  EXPECT_TRUE(active.start());
  EXPECT_TRUE(active.holds_writer_lock());
  EXPECT_TRUE(active.is_active_writer());
  EXPECT_TRUE(fs::exists(dir.file("run/lock")));

  RuntimeControl draining("s", "draining", dir.file("other"));
  EXPECT_TRUE(draining.start());
  EXPECT_FALSE(draining.holds_writer_lock());
  EXPECT_EQ(draining.drain_state(), "draining");
  EXPECT_FALSE(draining.admits(MessageType::Write));
  EXPECT_FALSE(draining.accepting());
  // The start time belongs to a call of begin_drain(); a node that merely starts in the draining
  // role has none.
  EXPECT_FALSE(draining.status_json(0, 0).contains("drain_started_at_ms"));

  RuntimeControl standby("s", "standby", dir.file("other"));
  EXPECT_TRUE(standby.start());
  EXPECT_FALSE(standby.holds_writer_lock());
  EXPECT_TRUE(standby.accepting());
}

TEST(RuntimeControlTest, LockFailuresLeaveTheirText) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  LockHolder holder(dir.file("held"));
  ASSERT_TRUE(holder.locked());
  // The text begins with the step that failed. "lockfile" has no parent directory at all, reported
  // as EINVAL, whereas a parent that is a plain file gives ENOTDIR. For a held lock the path and
  // the holder's pid follow.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", "writer_lock_path_empty"},
      {"lockfile", std::string("writer_lock_parent: ") + std::strerror(EINVAL)},
      {dir.file("plain") + "/lock", std::string("writer_lock_parent: ") + std::strerror(ENOTDIR)},
      {dir.file("held"), busy_text() + ": \"" + dir.file("held") + "\"" + held_by(holder.pid())},
  };
  for (const auto& c : cases) {
    RuntimeControl control("s", "active", c.path);
    EXPECT_FALSE(control.start()) << c.path;
    EXPECT_EQ(control.last_error(), c.expected) << c.path;
    EXPECT_EQ(control.status_json(0, 0).value("last_error", ""), c.expected);
    // The role is still active after the failed start, so it is the missing lock that refuses the
    // write.
    EXPECT_FALSE(control.admits(MessageType::Write));
  }
}

TEST(RuntimeControlTest, AdmitsByStateAndType) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  EXPECT_FALSE(control.admits(MessageType::Write));  // active but no lock yet
  EXPECT_TRUE(control.admits(MessageType::Read));
  ASSERT_TRUE(control.start());
  const MessageType mutating[] = {MessageType::Write, MessageType::WriteBatch,
                                  MessageType::WriteBatchFinish, MessageType::AppendEntries,
                                  MessageType::AppendFinish, MessageType::AppendBatch,
                                  MessageType::AppendBatchFinish, MessageType::SyncPushManifest,
                                  MessageType::SyncApplyCommit, MessageType::SyncPrepareCommit,
                                  MessageType::SyncCommitApply, MessageType::SyncCommitAbort,
                                  MessageType::SyncOutboxPull};
  int count = 0;
  // The list above proves its thirteen types mutating; this count proves the reverse. A further
  // type that became mutating within 0 to 40 would raise it to 14.
  for (std::uint32_t n = 0; n <= 40; ++n) {
    if (RuntimeControl::is_mutating_action(static_cast<MessageType>(n))) ++count;
  }
  EXPECT_EQ(count, 13);
  control.begin_drain();
  for (MessageType type : mutating) {
    EXPECT_TRUE(RuntimeControl::is_mutating_action(type));
    EXPECT_FALSE(control.admits(type));
  }
  // Numbers outside the mutating set pass even during a drain, including 100, which lies beyond
  // the range counted above.
  for (std::uint32_t n : {0u, 1u, 12u, 18u, 27u, 29u, 31u, 33u, 36u, 38u, 100u}) {
    EXPECT_TRUE(control.admits(static_cast<MessageType>(n))) << n;
  }
}

TEST(RuntimeControlTest, DrainWithoutMutationsReleasesAtOnce) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  control.begin_drain();
  EXPECT_FALSE(control.holds_writer_lock());
  EXPECT_EQ(control.state(), "draining");
  EXPECT_FALSE(control.accepting());
  EXPECT_FALSE(control.ready_active(true));
  // holds_writer_lock() is just the object's own view, so another process has to try the file.
  LockHolder other(dir.file("lock"));
  EXPECT_TRUE(other.locked());  // the file lock is really gone
}

TEST(RuntimeControlTest, DrainKeepsTheLockUntilTheLastMutationEnds) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  // The write and the binary count as mutations, the read as a request alone. The count is
  // therefore still 2 after the read ends, 1 after the write, and 0 after the binary, which is
  // when the lock goes.
  control.on_request_start(MessageType::Write);
  control.on_binary_start();
  control.on_request_start(MessageType::Read);
  control.begin_drain();
  EXPECT_TRUE(control.holds_writer_lock());
  control.on_request_end(MessageType::Read);
  EXPECT_TRUE(control.holds_writer_lock());
  control.on_request_end(MessageType::Write);
  EXPECT_TRUE(control.holds_writer_lock());
  control.on_binary_end();
  EXPECT_FALSE(control.holds_writer_lock());
  EXPECT_EQ(control.active_requests(), 0u);
  EXPECT_EQ(control.active_mutations(), 0u);
}

TEST(RuntimeControlTest, HeldTokenKeepsTheMutationInFlightThroughItsCompletion) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  auto token = control.try_start_request(MessageType::Write);
  ASSERT_TRUE(token);
  auto binary = control.try_start_binary();
  ASSERT_TRUE(binary);
  EXPECT_EQ(control.active_mutations(), 2u);
  control.begin_drain();
  // A refused start returns an empty token. Counting it all the same would leave a mutation that
  // nobody ends, and the drain would hold the lock for good.
  EXPECT_FALSE(control.try_start_request(MessageType::Write));  // refused, not counted
  EXPECT_FALSE(control.try_start_binary());
  // The token returned here is a temporary that dies with the statement, so this read has already
  // ended when the counts are checked.
  EXPECT_TRUE(control.try_start_request(MessageType::Read));
  EXPECT_EQ(control.active_mutations(), 2u);
  // The request ends with the last copy of its token, not the first. After the two resets below,
  // this copy alone stands for one mutation and keeps the lock.
  auto copy = token;  // the completion chain keeps its own copy
  token.reset();
  binary.reset();
  EXPECT_TRUE(control.holds_writer_lock());
  copy.reset();
  EXPECT_FALSE(control.holds_writer_lock());
  EXPECT_EQ(control.active_requests(), 0u);
}

TEST(RuntimeControlTest, DrainTwiceMovesTheStartTime) {
  RuntimeControl control("s", "standby", "");
  control.begin_drain();
  const auto first = control.status_json(0, 0).at("drain_started_at_ms").get<std::int64_t>();
  // The time is kept in whole milliseconds; without the pause both drains could carry the same
  // value and the strict comparison would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  control.begin_drain();
  EXPECT_GT(control.status_json(0, 0).at("drain_started_at_ms").get<std::int64_t>(), first);
}

TEST(RuntimeControlTest, PromoteOnTheWriterOnlyMovesItsTime) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  // Becoming the writer through start() is not a promotion, so the key is missing until promote()
  // has run.
  EXPECT_FALSE(control.status_json(0, 0).contains("promoted_at_ms"));
  EXPECT_TRUE(control.promote());
  EXPECT_TRUE(control.status_json(0, 0).contains("promoted_at_ms"));
  EXPECT_TRUE(control.is_active_writer());
  EXPECT_TRUE(control.holds_writer_lock());
}

TEST(RuntimeControlTest, PromoteWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  LockHolder holder(dir.file("lock"));
  ASSERT_TRUE(holder.locked());
  RuntimeControl control("s", "standby", dir.file("lock"));
  ASSERT_TRUE(control.start());
  EXPECT_FALSE(control.promote());
  EXPECT_EQ(control.state(), "standby");
  // rfind() with position 0 looks at the very start of the text only, which makes this a prefix
  // test; the path and pid behind it are left out.
  EXPECT_EQ(control.last_error().rfind(busy_text() + ": ", 0), 0u) << control.last_error();
  EXPECT_TRUE(control.ready_standby(true));
  EXPECT_FALSE(control.ready_standby(false));
}

// Each root of the store is locked with the writer lock, whatever the
// writer lock is called: a second writer on a root is refused, naming it and
// the holder's pid, and holds nothing; the roots go with the writer lock at
// a drain; a standby takes none until promoted; one directory named twice
// is locked once.
TEST(RuntimeControlTest, StoreRootsAreLockedWithTheWriterLock) {
  TempDir dir;
  const std::string data = dir.file("data");
  const std::string blocks = dir.file("blocks");
  const std::string own = dir.file("own");
  for (const std::string& root : {data, blocks, own}) fs::create_directories(root);
  const std::vector<StoreRoot> roots{{"storage.data_dir", data}, {"storage.blocks_dir", blocks}};
  // The rival controls in this test all live in one process, so the pid in their refusals is the
  // test's own.
  const std::string held_by =
      " is held by another writer (pid " + std::to_string(::getpid()) + ")";

  RuntimeControl standby("s", "standby", dir.file("lock"), roots);
  ASSERT_TRUE(standby.start());
  EXPECT_FALSE(fs::exists(fs::path(data) / RootLocks::kFileName));
  RuntimeControl first("s", "active", dir.file("lock-a"), roots);
  ASSERT_TRUE(first.start());
  EXPECT_EQ(telemetry::testing::read_file(blocks + "/" + RootLocks::kFileName),
            std::to_string(::getpid()) + "\n");

  RuntimeControl second("s", "active", dir.file("lock-b"),
                        {{"storage.data_dir", own}, {"storage.blocks_dir", blocks}});
  // The second control's first root is free and its second is taken. One busy root is enough to
  // refuse the start, although its writer lock has a different name from the first control's.
  EXPECT_FALSE(second.start());
  EXPECT_EQ(second.last_error(),
            "store root busy: storage.blocks_dir \"" + blocks + "\"" + held_by);
  EXPECT_FALSE(second.holds_writer_lock());
  EXPECT_FALSE(standby.promote());
  // Both roots are taken; the refusal names the one listed first.
  EXPECT_EQ(standby.last_error(), "store root busy: storage.data_dir \"" + data + "\"" + held_by);
  EXPECT_EQ(standby.state(), "standby");

  // From here the roots change hands. The drain frees them for the standby, whose promotion in
  // turn keeps the second control out until the standby drains as well.
  first.begin_drain();
  EXPECT_FALSE(first.holds_writer_lock());
  EXPECT_TRUE(standby.promote());
  EXPECT_FALSE(second.acquire_writer_lock());
  standby.begin_drain();
  EXPECT_TRUE(second.acquire_writer_lock());

  const std::string one = dir.file("one");
  fs::create_directories(one);
  // The trailing slash makes two spellings of one directory. Taken as two roots, the second lock
  // would collide with the first, and the node would refuse itself.
  RuntimeControl single("s", "active", dir.file("lock-c"),
                        {{"storage.data_dir", one}, {"storage.blocks_dir", one + "/"}});
  EXPECT_TRUE(single.start()) << single.last_error();
}

// A refusal names the process that holds the lock now: not a pid a killed
// writer left in the file, even while the live holder has not written its
// own yet (lock_holder never writes one). The writer lock's refusal names
// its path and the roots it guards too.
TEST(RuntimeControlTest, ARefusalNamesTheLiveHolderNeverAFormerOne) {
  TempDir dir;
  const std::string data = dir.file("data");
  const std::string blocks = dir.file("blocks");
  for (const std::string& root : {data, blocks}) fs::create_directories(root);
  const std::vector<StoreRoot> roots{{"storage.data_dir", data}, {"storage.blocks_dir", blocks}};
  const std::string root_lock = blocks + "/" + RootLocks::kFileName;
  const std::string writer_lock = dir.file("writer.lock");
  // 4242 plays the pid a dead writer left behind. A refusal that simply repeated the file's
  // content would report it.
  for (const std::string& path : {root_lock, writer_lock}) std::ofstream(path) << "4242\n";

  {
    // The writer lock is free in this block and just the blocks root is held, yet the failed start
    // must not leave the control with the writer lock.
    LockHolder holder(root_lock);
    ASSERT_TRUE(holder.locked());
    RuntimeControl second("s", "active", writer_lock, roots);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.last_error(),
              "store root busy: storage.blocks_dir \"" + blocks + "\"" + held_by(holder.pid()));
    EXPECT_FALSE(second.holds_writer_lock());
  }
  {
    // Now the writer lock itself is held. Its name alone would not tell which store is affected,
    // so the text lists the roots as well.
    LockHolder holder(writer_lock);
    ASSERT_TRUE(holder.locked());
    RuntimeControl second("s", "active", writer_lock, roots);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.last_error(), busy_text() + ": \"" + writer_lock +
                                       "\", the writer lock of storage.data_dir \"" + data +
                                       "\" and storage.blocks_dir \"" + blocks + "\"," +
                                       held_by(holder.pid()));
    EXPECT_FALSE(second.holds_writer_lock());
  }
  // Once free, the lock names its new holder whole, over a longer former pid.
  std::ofstream(writer_lock) << "1234567890\n";
  RuntimeControl writer("s", "active", writer_lock, roots);
  ASSERT_TRUE(writer.start()) << writer.last_error();
  // The former content has ten digits, more than a Linux pid can have. If the file were not cut
  // before writing, old digits would remain behind the new line.
  for (const std::string& path : {writer_lock, root_lock}) {
    EXPECT_EQ(telemetry::testing::read_file(path), std::to_string(::getpid()) + "\n") << path;
  }
}

// A stop is final: the lock goes (once no change is in flight) and nothing
// takes it back, whatever the role.
TEST(RuntimeControlTest, AStopIsFinal) {
  TempDir dir;
  for (const char* role : {"active", "standby", "draining"}) {
    RuntimeControl control("s", role, dir.file(std::string(role) + ".lock"));
    ASSERT_TRUE(control.start());
    control.begin_stop();
    EXPECT_TRUE(control.is_stopping()) << role;
    EXPECT_EQ(control.drain_state(), "draining") << role;
    EXPECT_FALSE(control.promote()) << role;
    // resume() is judged by the state it leaves: after a stop it must change nothing.
    control.resume();
    EXPECT_EQ(control.drain_state(), "draining") << role;
    // Refusing to come back after a stop is not an error, so neither promote() nor resume() leaves
    // a text.
    EXPECT_EQ(control.last_error(), "") << role;
    EXPECT_FALSE(control.admits(MessageType::Write)) << role;
  }
  RuntimeControl writer("s", "active", dir.file("w.lock"));
  ASSERT_TRUE(writer.start());
  {
    const auto token = writer.try_start_request(MessageType::Write);
    ASSERT_NE(token, nullptr);
    writer.begin_stop();
    EXPECT_TRUE(writer.holds_writer_lock()) << "kept for the change in flight";
    // On a running writer promote() succeeds while the lock is held. After a stop it must fail in
    // that same position, or the lock would outlive the change in flight.
    EXPECT_FALSE(writer.promote());
  }
  // The token went with the block above, which ended the last mutation and let the lock go.
  EXPECT_FALSE(writer.holds_writer_lock());
}

TEST(RuntimeControlTest, StandbyPromotesOnceTheLockIsFreeAndErrorClears) {
  TempDir dir;
  RuntimeControl control("s", "standby", dir.file("lock"));
  {
    LockHolder holder(dir.file("lock"));
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(control.promote());
  }
  // The block has ended the rival process. The successful attempt must also wipe the error left by
  // the failed one, both from last_error() and from the status.
  EXPECT_TRUE(control.promote());
  EXPECT_EQ(control.last_error(), "");
  EXPECT_FALSE(control.status_json(0, 0).contains("last_error"));
  EXPECT_TRUE(control.ready_active(true));
  EXPECT_FALSE(control.ready_standby(true));
}

TEST(RuntimeControlTest, ResumeByState) {
  TempDir dir;
  RuntimeControl standby("s", "standby", dir.file("lock"));
  // resume() acts on a draining node. On a plain standby it does nothing, so it cannot serve as a
  // promotion by accident.
  standby.resume();
  EXPECT_EQ(standby.state(), "standby");
  EXPECT_FALSE(standby.holds_writer_lock());
  standby.begin_drain();
  standby.resume();
  // A drained standby comes back as active, not as standby: the drain does not keep the earlier
  // role.
  EXPECT_EQ(standby.state(), "active");
  EXPECT_TRUE(standby.holds_writer_lock());
  EXPECT_TRUE(standby.is_active_writer());
}

// Whether a step that ends with the lock held runs the preparation, and
// whether each release runs the release hook first.
enum class Step {
  Drain,
  Resume,
  Promote,
  MutationStart,
  MutationEnd,
  OtherProcessTakesAndFrees,  // another writer had the lock in between
  PreparationFails,           // from here on the preparation throws
  PreparationWorks,
};

struct HandoverCase {
  const char* name;
  const char* role;
  std::vector<Step> steps;
  int preparations;  // runs of the preparation (failed ones included)
  // Counted up to the end of the steps; the run made by the destructor comes later and is not
  // included.
  int release_hooks;
  const char* state;
  bool locked;
  const char* last_error;
};

class HandoverTest : public ::testing::TestWithParam<HandoverCase> {};

TEST_P(HandoverTest, PreparesOnEveryFreshLockAndStopsWritersBeforeEveryRelease) {
  const HandoverCase& c = GetParam();
  TempDir dir;
  const std::string lock_path = dir.file("lock");
  // The counters and the flag stand before the control because its callbacks hold references to
  // them, and its destructor still calls the release hook.
  int preparations = 0;
  int release_hooks = 0;
  int hooks_without_lock = 0;
  bool fail = false;
  RuntimeControl control("s", c.role, lock_path);  // its destructor runs the hook
  control.set_promote_preparation([&] {
    // Counted before the throw, so that failed runs show up in the total.
    ++preparations;
    if (fail) throw std::runtime_error("disk gone");
  });
  control.set_release_hook([&] {
    ++release_hooks;
    // The hook runs while this process still holds the lock.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    // A flock() lock belongs to one opening of the file, so this fresh descriptor conflicts even
    // with a lock of the same process. Getting the lock here means it had been released before the
    // hook ran, which is the fault being counted. A failed open counts too, since nothing could be
    // checked.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++hooks_without_lock;
    if (fd >= 0) ::close(fd);
  });
  ASSERT_TRUE(control.start());  // the start-up code prepares an active node itself
  for (Step step : c.steps) {
    switch (step) {
      case Step::Drain:
        control.begin_drain();
        break;
      case Step::Resume:
        control.resume();
        break;
      case Step::Promote:
        // The result is left unread because some rows expect a failure; state, lock and error text
        // are compared after the last step.
        control.promote();
        break;
      case Step::MutationStart:
        control.on_request_start(MessageType::Write);
        break;
      case Step::MutationEnd:
        control.on_request_end(MessageType::Write);
        break;
      case Step::OtherProcessTakesAndFrees: {
        // The rival dies with this block, so the lock is free again when the next step runs.
        LockHolder other(lock_path);
        ASSERT_TRUE(other.locked());
        break;
      }
      case Step::PreparationFails:
        fail = true;
        break;
      case Step::PreparationWorks:
        fail = false;
        break;
    }
  }
  EXPECT_EQ(preparations, c.preparations);
  EXPECT_EQ(release_hooks, c.release_hooks);
  EXPECT_EQ(hooks_without_lock, 0);
  EXPECT_EQ(control.state(), c.state);
  EXPECT_EQ(control.holds_writer_lock(), c.locked);
  EXPECT_EQ(control.last_error(), c.last_error);
  if (!c.locked) {
    LockHolder other(lock_path);  // a failed preparation leaves the lock to others
    EXPECT_TRUE(other.locked());
  }
}

using S = Step;
// last_error() holds a fixed prefix followed by the text of the exception that the preparation
// threw.
const char* const kFailed = "promote preparation failed: disk gone";

// In CancelFails the drain runs the hook and releases. resume() then takes the lock, the
// preparation throws, and the lock goes back through the hook: one preparation, two hooks, still
// draining. In CancelBeforeTheLastMutationEnds the lock was never given up, so resume() needs no
// preparation and the end of the mutation releases nothing. In TwoCycles both returns take a fresh
// lock, hence two of each.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverTest,
    ::testing::Values(
        HandoverCase{"ActiveStaysWriter", "active", {}, 0, 0, "active", true, ""},
        HandoverCase{"PromoteWhileHolding", "active", {S::Promote}, 0, 0, "active", true, ""},
        HandoverCase{"DrainReleases", "active", {S::Drain}, 0, 1, "draining", false, ""},
        HandoverCase{"DrainThenCancel", "active", {S::Drain, S::Resume}, 1, 1, "active", true, ""},
        HandoverCase{"DrainOtherWriterCancel", "active",
                     {S::Drain, S::OtherProcessTakesAndFrees, S::Resume}, 1, 1, "active", true,
                     ""},
        HandoverCase{"DrainThenPromote", "active", {S::Drain, S::Promote}, 1, 1, "active", true,
                     ""},
        HandoverCase{"CancelBeforeTheLastMutationEnds", "active",
                     {S::MutationStart, S::Drain, S::Resume, S::MutationEnd}, 0, 0, "active",
                     true, ""},
        HandoverCase{"LastMutationReleases", "active",
                     {S::MutationStart, S::Drain, S::MutationEnd}, 0, 1, "draining", false, ""},
        HandoverCase{"TwoCycles", "active",
                     {S::Drain, S::Resume, S::Drain, S::Promote}, 2, 2, "active", true, ""},
        HandoverCase{"StartedDrainingResumes", "draining", {S::Resume}, 1, 0, "active", true, ""},
        HandoverCase{"StandbyPromotes", "standby", {S::Promote}, 1, 0, "active", true, ""},
        HandoverCase{"StandbyPromoteFails", "standby", {S::PreparationFails, S::Promote}, 1, 1,
                     "standby", false, kFailed},
        HandoverCase{"CancelFails", "active", {S::Drain, S::PreparationFails, S::Resume}, 1, 2,
                     "draining", false, kFailed},
        HandoverCase{"CancelFailsThenSucceeds", "active",
                     {S::Drain, S::PreparationFails, S::Resume, S::PreparationWorks, S::Resume},
                     2, 2, "active", true, ""}),
    [](const ::testing::TestParamInfo<HandoverCase>& info) { return info.param.name; });

TEST(RuntimeControlTest, ResumeAfterDrainWhenSomeoneElseTookTheLock) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  control.begin_drain();
  LockHolder holder(dir.file("lock"));
  ASSERT_TRUE(holder.locked());
  control.resume();
  // Without the lock the node must stay draining; reporting active would announce a second writer.
  EXPECT_EQ(control.state(), "draining");
  EXPECT_EQ(control.last_error().rfind(busy_text() + ": ", 0), 0u) << control.last_error();
}

TEST(RuntimeControlTest, StatusJsonCarriesTheRuntimeState) {
  TempDir dir;
  RuntimeControl control("east", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  control.on_request_start(MessageType::Write);
  // The two arguments are supplied by the caller and appear as active_connections and
  // file_pool_pending. The rest comes from the control itself, where the one open write counts
  // both as a request and as a mutation.
  const auto status = control.status_json(7, 3);
  EXPECT_EQ(status.at("slot"), "east");
  EXPECT_EQ(status.at("slot_role"), "active");
  EXPECT_EQ(status.at("drain_state"), "active");
  EXPECT_EQ(status.at("writer_lock_path"), dir.file("lock"));
  EXPECT_EQ(status.at("writer_locked"), true);
  EXPECT_EQ(status.at("active_connections"), 7);
  EXPECT_EQ(status.at("active_requests"), 1);
  EXPECT_EQ(status.at("active_mutations"), 1);
  EXPECT_EQ(status.at("file_pool_pending"), 3);
  EXPECT_TRUE(status.at("started_at_ms").is_number_integer());
  // The exact size also shows that the optional keys last_error, promoted_at_ms and
  // drain_started_at_ms are absent on a node that has merely started.
  EXPECT_EQ(status.size(), 10u);
  control.on_request_end(MessageType::Write);
}

// A drain check that started before a promote must not release the lock the
// promote has just taken.
TEST(RuntimeControlTest, PromoteIsNeverUndoneByARacingDrainCheck) {
  TempDir dir;
  RuntimeControl control("s", "active", dir.file("lock"));
  ASSERT_TRUE(control.start());
  std::atomic<bool> stop{false};
  // Reads are not mutations, so they never hold a drain up, yet their ends keep falling between
  // begin_drain() and promote() on the other thread.
  std::thread requests([&] {
    while (!stop.load()) {
      control.on_request_start(MessageType::Read);
      control.on_request_end(MessageType::Read);
    }
  });
  int lost = 0;
  for (int i = 0; i < 2000; ++i) {
    control.begin_drain();
    ASSERT_TRUE(control.promote());
    // The lock is looked at right after a successful promote(), where a late release by the other
    // thread would show.
    if (!control.holds_writer_lock()) ++lost;
  }
  stop = true;
  requests.join();
  EXPECT_EQ(lost, 0);
}

// What a start-up scan needs: it starts only while the lock is held and is
// stopped by the release hook, so however a drain falls against the start,
// no scan runs once the lock is free.
TEST(RuntimeControlTest, WorkStartedAsWriterNeverOutlivesTheLock) {
  TempDir dir;
  {
    RuntimeControl drained("s", "active", dir.file("lock"));
    ASSERT_TRUE(drained.start());
    drained.begin_drain();
    bool ran = false;
    // Once the lock is gone the work must be refused without being called, hence the separate
    // check of the flag.
    EXPECT_FALSE(drained.run_while_writer([&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
  // The drain is under way while the start is being made: a check made
  // apart from the start would let it release the lock in between.
  int left_running = 0;
  // The outcome depends on timing, so the race is repeated with a new control each round.
  for (int i = 0; i < 100; ++i) {
    std::atomic<bool> scanning{false};
    std::atomic<bool> drain_sent{false};
    RuntimeControl control("s", "active", dir.file("lock"));
    ASSERT_TRUE(control.start());
    // The hook stands for stopping the scan: it clears the flag before the lock is released.
    control.set_release_hook([&] { scanning = false; });
    // This thread has to be under way before the work below, which spins until drain_sent is set.
    std::thread drain([&] {
      drain_sent = true;
      control.begin_drain();
    });
    // Refused when the drain got there first; either way is fine.
    control.run_while_writer([&] {
      while (!drain_sent.load()) std::this_thread::yield();
      // drain_sent is set just before begin_drain() is called, so this pause gives that call time
      // to run into the work.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // If the drain could finish during the work, its hook would have cleared the flag before
      // this line sets it. The flag would then stay true with the lock free, which is what
      // left_running counts.
      scanning = true;
    });
    drain.join();
    EXPECT_FALSE(control.holds_writer_lock());
    if (scanning.load()) ++left_running;
    control.set_release_hook({});
  }
  EXPECT_EQ(left_running, 0);
}

}  // namespace
}  // namespace qel::system
