/*
 * Checks where the wallet id comes from and what is printed when there is none. A configured id is
 * taken first, then the first line of `.wallet_id` in the data directory; failing both, the id is
 * empty and hints go to stderr. Each case runs the lookup with stderr captured and compares both
 * the id and the full text. Most use a real file in a private directory, and one replaces the open
 * call to force an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/config_wallet.h"
#include "tests/app/config_test_fixture.h"

namespace qel {
namespace {

using testing::ConfigTempDir;

// The hints are spelled out here instead of being taken from the code under test, so a change of
// wording or of the path shown fails these tests.
const std::string kHintPrefix = "wallet_id не задан. Укажите wallet.wallet_id в конфиге, создайте файл ";
const std::string kUnreadablePrefix = "wallet_id: файл «";

std::string missing_hint(const std::string& path) {
  return kHintPrefix + path +
         " или выполните: bash scripts/bootstrap-storage-wallet.sh <qel-storage.conf> "
         "(PQ storage.qel + .wallet_id в storage.data_dir).\n";
}

std::string unreadable_hint(const std::string& path) {
  return kUnreadablePrefix + path +
         "» есть, но текущий процесс не может его прочитать (часто owner=root после "
         "ручного bootstrap; chown на пользователя сервиса, например qel-storage, и "
         "chmod 664).\n";
}

struct WalletOutcome {
  std::string id;
  std::string stderr_text;
};

// With the default `ops` the real file system is used. GoogleTest allows one stderr capture at a
// time, so each call ends its own before returning.
WalletOutcome resolve(const std::string& configured, const std::string& data_dir,
                      const WalletFileOps& ops = WalletFileOps{}) {
  ::testing::internal::CaptureStderr();
  WalletOutcome out;
  out.id = resolve_wallet_id(configured, data_dir, ops);
  out.stderr_text = ::testing::internal::GetCapturedStderr();
  return out;
}

TEST(ConfigWalletTest, FirstLineOfTheFileTrimmedOfBlanks) {
  // The two digit rows mark the length limit: 64 characters are accepted, 65 give an empty id
  // rather than a shortened one. A blank first line is not skipped, so "\nabc\n" gives nothing.
  const struct {
    const char* content;  // nullptr: no file
    const char* expected;
  } cases[] = {
      {"abc\n", "abc"},
      {" \tabc \r\n", "abc"},
      {"abc\r", "abc"},
      {"abc", "abc"},
      {"abc\nsecond line\n", "abc"},
      {" a b c \n", "a b c"},
      {"\vabc\n", "\vabc"},  // only space, tab, CR and LF count as blanks
      {"1234567890123456789012345678901234567890123456789012345678901234\n",
       "1234567890123456789012345678901234567890123456789012345678901234"},
      {"12345678901234567890123456789012345678901234567890123456789012345\n", ""},
      {"", ""},
      {" \t\r\n", ""},
      {"\nabc\n", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so that the row without a file cannot find one left by an
    // earlier row.
    ConfigTempDir dir;
    if (c.content != nullptr) dir.write(".wallet_id", c.content);
    const WalletOutcome out = resolve("", dir.path());
    SCOPED_TRACE(c.content ? c.content : "no file");
    EXPECT_EQ(out.id, c.expected);
    // Every failure explains itself with exactly the one hint line.
    EXPECT_EQ(out.stderr_text,
              out.id.empty() ? missing_hint(dir.file(".wallet_id")) : std::string());
  }
}

TEST(ConfigWalletTest, ConfiguredIdWinsUnchanged) {
  ConfigTempDir dir;
  dir.write(".wallet_id", "from-file\n");
  // Longer than the 64 characters a file may hold: neither that limit nor the trimming applies to
  // a configured id.
  const std::string long_id(100, 'w');
  for (const std::string& configured : {std::string(" padded "), long_id}) {
    const WalletOutcome out = resolve(configured, dir.path());
    EXPECT_EQ(out.id, configured);
    EXPECT_EQ(out.stderr_text, "");
  }
}

TEST(ConfigWalletTest, NoDataDirectoryGivesEmptyIdSilently) {
  const WalletOutcome out = resolve("", "");
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(ConfigWalletTest, TrailingSlashOnTheDataDirectoryIsNotDoubled) {
  EXPECT_EQ(wallet_id_file_path("/srv/node/"), "/srv/node/.wallet_id");
  EXPECT_EQ(wallet_id_file_path("/srv/node"), "/srv/node/.wallet_id");

  ConfigTempDir dir;
  dir.write(".wallet_id", "w1\n");
  EXPECT_EQ(resolve("", dir.path() + "/").id, "w1");
}

TEST(ConfigWalletTest, ExistingFileThatMayNotBeReadGivesBothHints) {
  ConfigTempDir dir;
  const std::string path = dir.write(".wallet_id", "w1\n");
  // Just the open step is replaced. The file itself exists, which is what separates "cannot be
  // read" from "missing"; errno is set as a failing open() would set it.
  WalletFileOps denied;
  denied.open_read = [](const char*) {
    errno = EACCES;
    return -1;
  };
  const WalletOutcome out = resolve("", dir.path(), denied);
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.stderr_text, unreadable_hint(path) + missing_hint(path));
}

TEST(ConfigWalletTest, FilePermissionsDenyingReadGiveBothHints) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ConfigTempDir dir;
  const std::string path = dir.write(".wallet_id", "w1\n");
  // Mode 0 does not hinder the clean-up, since removing a file needs rights on its directory, not
  // on the file.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const WalletOutcome out = resolve("", dir.path());
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.stderr_text, unreadable_hint(path) + missing_hint(path));
}

TEST(ConfigWalletTest, DirectoryInPlaceOfTheFileGivesOneHint) {
  ConfigTempDir dir;
  // Something does exist at the path here, yet the unreadable-file hint is not expected, just the
  // general one.
  ASSERT_EQ(::mkdir(dir.file(".wallet_id").c_str(), 0700), 0);
  const WalletOutcome out = resolve("", dir.path());
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.stderr_text, missing_hint(dir.file(".wallet_id")));
}

}  // namespace
}  // namespace qel
