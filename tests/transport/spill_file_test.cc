#include "transport/spill_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::transport {
namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qel-spill-file-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

TEST(SpillFileTest, AppendsAndMapsWholeWithoutANameInItsDirectory) {
  ScratchDir dir;
  std::string error;
  auto file = SpillFile::create(dir.path, error);
  ASSERT_TRUE(file) << error;
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_EQ(file->append("hello ", 6), "");
  const std::string rest(100000, 'w');
  EXPECT_EQ(file->append(rest.data(), rest.size()), "");
  EXPECT_EQ(file->size(), 6 + rest.size());
  const SpillFile::Mapping mapping = file->map(error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(mapping.size(), 6 + rest.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()),
            "hello " + rest);
}

// A write the disk refuses names the reason: ENOSPC and EDQUOT as a full
// disk, any other error as itself; a short write goes on where it stopped.
TEST(SpillFileTest, AFullDiskIsNamedAsSuch) {
  struct Case {
    const char* name;
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {"no space", ENOSPC, "the disk is full (No space left on device)"},
      {"quota", EDQUOT, "the disk is full (Disk quota exceeded)"},
      {"broken", EIO, "the spill file could not be written (Input/output error)"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    int calls = 0;
    SpillFileOps ops;
    ops.write = [&calls, &c](int fd, const void* data, std::size_t size) -> ssize_t {
      // One short write, one interrupted, then the error.
      if (++calls == 1) return ::write(fd, data, size / 2);
      if (calls == 2) {
        errno = EINTR;
        return -1;
      }
      errno = c.error;
      return -1;
    };
    std::string error;
    auto file = SpillFile::create(dir.path, error, ops);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->append("0123456789", 10), c.reason) << c.name;
    EXPECT_EQ(file->size(), 5u) << c.name;
  }
}

TEST(SpillFileTest, ADirectoryThatIsNotThereIsNamed) {
  std::string error;
  EXPECT_FALSE(SpillFile::create("/nonexistent/qel-spill", error));
  EXPECT_EQ(error.rfind("the spill file could not be made (", 0), 0u) << error;
}

// At start the directory is made, and what no running process holds there
// goes, whatever its name says: a file of a process that crashed, named
// with a process id that is now another running process's, included. A
// file its maker still holds (another node on the same data directory, in
// the instant it makes one) stays.
TEST(SpillFileTest, PreparingTheDirectoryRemovesWhatNoRunningProcessHolds) {
  ScratchDir dir;
  const std::string spill = dir.path + "/spill";
  ASSERT_EQ(prepare_spill_directory(spill), "");
  ASSERT_TRUE(fs::is_directory(spill));
  const std::string dead = spill + "/4194304.7.spill";  // past any process id
  const std::string odd = spill + "/left-over";
  const std::string reused = spill + "/" + std::to_string(::getppid()) + ".0.spill";
  const std::string held = spill + "/" + std::to_string(::getppid()) + ".1.spill";
  for (const std::string& path : {dead, odd, reused, held}) std::ofstream(path) << "x";
  fs::create_directories(spill + "/a-directory/inside");
  const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(prepare_spill_directory(spill), "");
  for (const std::string& gone : {dead, odd, reused, spill + "/a-directory"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(held));
  ::close(holder);
  ASSERT_EQ(prepare_spill_directory(spill), "");
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace qel::transport
