/*
 * Checks how a topology checkpoint file is judged: whether it is present, which error it gives and
 * which candidate URLs remain. Most cases start from one valid document, change a single field,
 * write it to a temporary directory and read it at a fixed time. The later tests cover a missing
 * file, a failing read, the key that identifies a candidate list and the reuse of an already
 * parsed file.
 */
#include "relay/topology_checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/relay/relay_test_loop.h"

namespace qel::relay {
namespace {

using nlohmann::json;

// Time is passed to read() explicitly, so the age limits can be tested to the second without the
// real clock.
constexpr std::int64_t kNow = 1800000000;
const std::string kHash(64, 'a');
const char* const kSchema = "velmo.storage.relay-registry-topology.v1";

// Builds a document that passes every check, verified 10 seconds before kNow, so a case fails only
// for the part it changes.
json checkpoint(json candidates = json::array({{{"url", "https://a.example"}}})) {
  return {{"schema", kSchema},
          {"registry_snapshot_hash", kHash},
          {"verified_at_unix", kNow - 10},
          {"candidates", std::move(candidates)}};
}

// Returns a changed copy. A null value removes the key instead of storing null, which is how the
// cases for missing fields are made.
json with(json document, const std::string& key, json value) {
  if (value.is_null()) {
    document.erase(key);
  } else {
    document[key] = std::move(value);
  }
  return document;
}

struct CheckpointCase {
  const char* name;
  std::string text;
  std::string error;  // empty: usable
  std::vector<std::string> candidates;
};

class TopologyCheckpointTest : public ::testing::TestWithParam<CheckpointCase> {};

TEST_P(TopologyCheckpointTest, JudgesTheFile) {
  const CheckpointCase& c = GetParam();
  test::TempDir dir;
  dir.write("topology.json", c.text);
  // 900 is the greatest accepted age in seconds. Times from kNow - 900 to kNow + 300 pass, both
  // ends included; one second beyond either end is stale. The empty braces keep the default file
  // operations.
  TopologyCheckpoint reader(dir.file("topology.json"), 900, {});
  const TopologyReading reading = reader.read(kNow);
  // A file that exists counts as present even if its content is unusable, which keeps a broken
  // checkpoint distinct from an absent one.
  EXPECT_TRUE(reading.present);
  EXPECT_EQ(reading.error, c.error);
  EXPECT_EQ(reading.candidates, c.candidates);
}

// Given when the text does not begin with a JSON object that can be parsed, including one nested
// too deeply.
const char* const kInvalid = "Relay topology checkpoint is invalid";
// Shared by a wrong schema, a malformed hash and a missing or out-of-range time; the reader does
// not say which one it was.
const char* const kStale = "Relay topology checkpoint is stale or unverifiable";
const std::vector<std::string> kA = {"https://a.example"};

// Parsing ends with the first JSON document, so text after it is ignored, even 100000 open
// brackets. CandidateFilter reduces six entries to one: the first loses its slash and equals the
// second, the http URL and the one without a host are dropped, and 7 and {"url": 5} hold no URL
// text. Missing candidates count as an empty topology, while an object in their place is reported
// as invalid. In FractionDropped, kNow - 899.9 is 1799999100.1 and counts as 1799999100, an age of
// exactly 900.
INSTANTIATE_TEST_SUITE_P(
    Files, TopologyCheckpointTest,
    ::testing::Values(
        CheckpointCase{"Valid", checkpoint().dump(), "", kA},
        CheckpointCase{"TrailingText", checkpoint().dump() + " garbage", "", kA},
        CheckpointCase{"EmptyFile", "", kInvalid, {}},
        CheckpointCase{"NotJson", "{oops", kInvalid, {}},
        CheckpointCase{"NotAnObject", "[1,2]", kInvalid, {}},
        CheckpointCase{"NestedTooDeep",
                       R"({"candidates":)" + std::string(100000, '[') + std::string(100000, ']') +
                           "}",
                       kInvalid, {}},
        CheckpointCase{"DeepTrailingTextIgnored",
                       checkpoint().dump() + std::string(100000, '['), "", kA},
        CheckpointCase{"WrongSchema", with(checkpoint(), "schema", "v0").dump(), kStale, {}},
        CheckpointCase{"SchemaNotAString", with(checkpoint(), "schema", 1).dump(), kStale, {}},
        CheckpointCase{"HashUpperCase",
                       with(checkpoint(), "registry_snapshot_hash", std::string(64, 'A')).dump(),
                       kStale, {}},
        CheckpointCase{"Hash63",
                       with(checkpoint(), "registry_snapshot_hash", std::string(63, 'a')).dump(),
                       kStale, {}},
        CheckpointCase{"Hash65",
                       with(checkpoint(), "registry_snapshot_hash", std::string(65, 'a')).dump(),
                       kStale, {}},
        CheckpointCase{"HashNotAString", with(checkpoint(), "registry_snapshot_hash", 5).dump(),
                       kStale, {}},
        // A megabyte-long candidate once overflowed the stack of the URL check.
        CheckpointCase{"LongCandidate",
                       checkpoint(json::array({{{"url", "https://a.example/" + std::string(1 << 20, 'p')}}})).dump(),
                       "", {"https://a.example/" + std::string(1 << 20, 'p')}},
        CheckpointCase{"CandidateHostWithSpace",
                       checkpoint(json::array({{{"url", "https://a b.example/"}}})).dump(),
                       "active Relay topology is empty", {}},
        CheckpointCase{"CandidatePathWithLineBreak",
                       checkpoint(json::array({{{"url", "https://a.example/x\ny"}}})).dump(),
                       "active Relay topology is empty", {}},
        CheckpointCase{"NoTime", with(checkpoint(), "verified_at_unix", nullptr).dump(), kStale,
                       {}},
        CheckpointCase{"TimeNotANumber", with(checkpoint(), "verified_at_unix", "1").dump(),
                       kStale, {}},
        CheckpointCase{"FutureEdge", with(checkpoint(), "verified_at_unix", kNow + 300).dump(),
                       "", kA},
        CheckpointCase{"TooFarFuture", with(checkpoint(), "verified_at_unix", kNow + 301).dump(),
                       kStale, {}},
        CheckpointCase{"OldestAccepted", with(checkpoint(), "verified_at_unix", kNow - 900).dump(),
                       "", kA},
        CheckpointCase{"Stale", with(checkpoint(), "verified_at_unix", kNow - 901).dump(), kStale,
                       {}},
        CheckpointCase{"FractionDropped",
                       with(checkpoint(), "verified_at_unix", kNow - 899.9).dump(), "", kA},
        CheckpointCase{"NoCandidates", with(checkpoint(), "candidates", nullptr).dump(),
                       "active Relay topology is empty", {}},
        CheckpointCase{"CandidatesObject", with(checkpoint(), "candidates", json::object()).dump(),
                       "Relay topology candidates are invalid", {}},
        CheckpointCase{"CandidateFilter",
                       checkpoint(json::array({{{"url", "https://u.example/"}},
                                               {{"url", "https://u.example"}},
                                               {{"url", "http://u.example"}},
                                               {{"url", "https://"}},
                                               7,
                                               {{"url", 5}}}))
                           .dump(),
                       "", {"https://u.example"}},
        CheckpointCase{"SlashesTrimmed",
                       checkpoint(json::array({{{"url", "https://u.example/a/b///"}}})).dump(), "",
                       {"https://u.example/a/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Absence is not an error: present is false and the error stays empty, so a caller has to look at
// present as well.
TEST(TopologyCheckpointFileTest, AbsentFileIsNotInForce) {
  test::TempDir dir;
  TopologyCheckpoint reader(dir.file("missing.json"), 900, {});
  const TopologyReading reading = reader.read(kNow);
  EXPECT_FALSE(reading.present);
  EXPECT_EQ(reading.error, "");
}

TEST(TopologyCheckpointFileTest, UnreadableFileIsReported) {
  test::TempDir dir;
  dir.write("topology.json", checkpoint().dump());
  TopologyFileOps ops;
  // The file does exist, but the replaced read gives nothing, so a failed read must be reported
  // and not taken for a missing file.
  ops.read_file = [](const std::string&) { return std::nullopt; };
  TopologyCheckpoint reader(dir.file("topology.json"), 900, ops);
  EXPECT_EQ(reader.read(kNow).error, "Relay topology checkpoint is unreadable");
}

// The key joins the hash and the candidates with "|" in file order. Here b comes before a, which
// shows that the list is not sorted, so the same relays in another order give another key.
TEST(TopologyCheckpointFileTest, KeyIsHashThenCandidatesInOrder) {
  test::TempDir dir;
  dir.write("topology.json", checkpoint(json::array({{{"url", "https://b.example"}},
                                                     {{"url", "https://a.example"}}}))
                                 .dump());
  TopologyCheckpoint reader(dir.file("topology.json"), 900, {});
  EXPECT_EQ(reader.read(kNow).key, kHash + "|https://b.example|https://a.example");
}

// The checkpoint is consulted on every relay call: an unchanged file must
// not be read and parsed again, but a rewritten one must.
TEST(TopologyCheckpointFileTest, RereadsOnlyWhenTheFileChanges) {
  test::TempDir dir;
  dir.write("topology.json", checkpoint().dump());
  // The counter is shared because the reader works with a copy of ops, and the test must see the
  // counts made through that copy.
  auto reads = std::make_shared<int>(0);
  TopologyFileOps ops;
  // The default read is saved before it is replaced, so the counting version can still pass the
  // real content on.
  const auto read_file = ops.read_file;
  ops.read_file = [reads, read_file](const std::string& path) {
    ++*reads;
    return read_file(path);
  };
  TopologyCheckpoint reader(dir.file("topology.json"), 900, ops);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reader.read(kNow).error, "");
  EXPECT_EQ(*reads, 1);
  // Freshness is still judged on every call against the clock.
  EXPECT_EQ(reader.read(kNow + 2000).error, "Relay topology checkpoint is stale or unverifiable");
  // At kNow + 2000 the document is 2010 seconds old and over the limit of 900, yet that verdict
  // came from the stored content without another read.
  EXPECT_EQ(*reads, 1);

  // Only one letter of the URL differs, so the new file has the same length as the old one and its
  // size alone cannot reveal the change.
  dir.write("topology.json", checkpoint(json::array({{{"url", "https://z.example"}}})).dump());
  // Reading at kNow again succeeds: the stale verdict above belonged to that one call and was not
  // stored.
  EXPECT_EQ(reader.read(kNow).candidates, std::vector<std::string>{"https://z.example"});
  EXPECT_EQ(*reads, 2);
}

}  // namespace
}  // namespace qel::relay
