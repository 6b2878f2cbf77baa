/*
 * Checks how relay URLs are trimmed, compared and gathered into a candidate list. The trimming and
 * comparing helpers are called directly, while the list is mostly checked through a whole config
 * load: a YAML fragment is placed under a fixed primary URL, and the result shows which entries
 * were dropped. The last case hands nodes straight to the parser, to see what becomes of a list
 * that is already filled.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/config_relay_urls.h"
#include "tests/app/config_test_fixture.h"

namespace qel {
namespace {

using testing::ConfigFileTest;
using Urls = std::vector<std::string>;

TEST(ConfigRelayUrlTest, TrailingSlashesGoButNeverBelowEightCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.test/", "https://relay.test"},
      {"https://relay.test///", "https://relay.test"},
      {"https://relay.test", "https://relay.test"},
      {"https://", "https://"},
      {"https:///", "https://"},
      {"https:////", "https://"},
      {"http:///", "http:///"},  // 8 characters: left alone
      {"/", "/"},
      {"", ""},
      {"https://relay.test/api/", "https://relay.test/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in), c.out) << c.in;
}

TEST(ConfigRelayUrlTest, SameUrlComparesTrimmedBytes) {
  EXPECT_TRUE(same_url("https://relay.test", "https://relay.test//"));
  EXPECT_TRUE(same_url("https://relay.test", "https://relay.test"));
  EXPECT_FALSE(same_url("https://relay.test", "https://Relay.test/"));
  EXPECT_FALSE(same_url("https://relay.test/", "https://relay.test"));  // first is taken as trimmed
}

class ConfigRelayCandidatesTest : public ConfigFileTest {
 protected:
  // The fragment follows the `relay_candidates:` line directly, so callers supply their own
  // indentation and final newline.
  Urls candidates(const std::string& list_yaml) {
    return load("relay:\n  url: https://relay.test\nrelay_candidates:\n" + list_yaml)
        .relay.relay_candidates;
  }
};

TEST_F(ConfigRelayCandidatesTest, DuplicatesOfThePrimaryOrEachOtherAddNothing) {
  // Entry 1 equals the primary once its slash is trimmed, entry 3 equals entry 2 the same way, and
  // the last two have no `url` key.
  EXPECT_EQ(candidates("  - url: https://relay.test/\n"
                       "  - url: https://b.test\n"
                       "  - url: https://b.test//\n"
                       "  - https://plain.string\n"
                       "  - {other: https://c.test}\n"),
            Urls{"https://b.test"});
}

TEST_F(ConfigRelayCandidatesTest, CandidatesAreKeptAsWrittenInFileOrder) {
  // Trimming serves the comparison alone: the stored text keeps its slash. The empty URL is
  // dropped, and the upper-case one stays because its bytes differ.
  EXPECT_EQ(candidates("  - url: https://b.test/\n"
                       "  - url: https://a.test\n"
                       "  - url: \"\"\n"
                       "  - url: HTTPS://B.TEST\n"),
            (Urls{"https://b.test/", "https://a.test", "HTTPS://B.TEST"}));
}

TEST_F(ConfigRelayCandidatesTest, NullUrlReadsAsTheTextNull) {
  EXPECT_EQ(candidates("  - url:\n"), Urls{"null"});
}

TEST_F(ConfigRelayCandidatesTest, ListThatIsNotASequenceGivesNoCandidates) {
  // The leading space makes each text the value of `relay_candidates` rather than a new top-level
  // node.
  for (const char* value : {" https://b.test\n", " {url: https://b.test}\n", " ~\n"}) {
    EXPECT_TRUE(candidates(value).empty()) << value;
  }
}

TEST_F(ConfigRelayCandidatesTest, UrlThatIsNotAScalarEndsLoading) {
  EXPECT_THROW(candidates("  - url: [https://b.test]\n"), YAML::BadConversion);
  EXPECT_THROW(candidates("  - url: {a: b}\n"), YAML::BadConversion);
}

TEST(ConfigRelayCandidatesParseTest, ReplacesAnEarlierList) {
  RelayConfig relay;
  relay.url = "https://relay.test";
  relay.relay_candidates = {"https://stale.test"};
  parse_relay_candidates(YAML::Load("[{url: https://fresh.test}]"), relay);
  EXPECT_EQ(relay.relay_candidates, Urls{"https://fresh.test"});
  // A null node empties the list too, so no stale entry outlives a parse.
  parse_relay_candidates(YAML::Node(), relay);
  EXPECT_TRUE(relay.relay_candidates.empty());
}

}  // namespace
}  // namespace qel
