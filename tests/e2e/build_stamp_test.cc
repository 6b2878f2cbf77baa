// "/version" and the start-up banner name the build the node runs: the
// revision of the checkout it was built from and when it was built.

#include <stdio.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/node_process.h"

namespace qel::test::build_stamp {
namespace {

// True when `revision` names a commit of the source checkout; false outside
// a git checkout (git fails) or for any other text.
bool names_a_commit_of_the_checkout(const std::string& revision) {
  const std::string command = "git -C '" + std::string(QEL_SOURCE_DIR) +
                              "' cat-file -e '" + revision + "^{commit}' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  return pipe != nullptr && ::pclose(pipe) == 0;
}

bool in_a_git_checkout() {
  FILE* pipe = ::popen(("git -C '" + std::string(QEL_SOURCE_DIR) +
                        "' rev-parse --git-dir >/dev/null 2>&1").c_str(),
                       "r");
  return pipe != nullptr && ::pclose(pipe) == 0;
}

TEST(BuildStamp, VersionAndBannerNameTheRevisionAndTimeOfThisBuild) {
  NodeProcess node(QEL_BIN_DIR);
  ASSERT_EQ(node.start(), "");
  const HttpReply reply = node.get("/version");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto version = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(version.is_object()) << reply.body;
  EXPECT_EQ(version.value("version", ""), "0.6.08.160417");
  const std::string revision = version.value("commit", "");
  const std::string built = version.value("build_time", "");
  if (in_a_git_checkout()) {
    EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{8}"))) << revision;
    EXPECT_TRUE(names_a_commit_of_the_checkout(revision)) << revision;
  } else {
    EXPECT_EQ(revision, "unknown");
  }
  EXPECT_TRUE(std::regex_match(built, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << built;
  EXPECT_NE(node.stdout_text().find("  Сборка:       " + revision + " (" + built + ")\n"),
            std::string::npos)
      << node.stdout_text();
}

}  // namespace
}  // namespace qel::test::build_stamp
