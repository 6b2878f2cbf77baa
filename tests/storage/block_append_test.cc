/*
 * Runs appends over a scratch directory and compares what BlockAppend returns with the body,
 * manifest and commit record read back from disk. Tests that take a PathCase run once per entry of
 * kPaths, so their rules must hold however the body is grown; the others use one fixed set of
 * switches. Appender stands between the tests and BlockAppend and supplies a clock that moves one
 * step per append, which keeps commit records comparable between stores. Tests of damage or
 * failure change files behind the store, or reopen it with a failing call, and then look at what
 * the refused append left on disk.
 */
#include "storage/block_append.h"

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/storage/append_store_fixture.h"
#include "storage/content_hash.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"

namespace qel::storage {
namespace {

using test::AppendStore;
using test::AppendSwitches;
using test::bytes_of;
using nlohmann::json;

// The two ids differ in how link bytes are treated: appended to kMetaBlock they seal the block,
// appended to kBlock they are ordinary content.
const std::string kBlock = "0123456789abcdef";
const std::string kMetaBlock = "fffc000000000001";

struct PathCase {
  const char* name;
  AppendSwitches switches;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The switches are true_append_fast_path, append_fast_path and cache, in that order. The first
// entry is the reference the other bodies, manifests and commits are compared with, and the last
// turns on both fast paths together with the cache.
const PathCase kPaths[] = {
    {"Rebuild", {false, false, false}},
    {"TempCopy", {false, true, false}},
    {"InPlace", {true, false, false}},
    {"InPlaceWithCache", {true, true, true}},
};

// Runs appends with a clock that only moves when told to.
class Appender {
 public:
  // The clock reads now_ through this, so an Appender has to stay where it was built: a copy would
  // carry a clock still tied to the first object.
  explicit Appender(AppendStore& store)
      : append_(store.context(), [this] { return now_; }) {}
  AppendResult run(const std::string& id, const std::string& bytes,
                   CommitOptions options = {}) {
    // The step comes before the append, so successive appends never share a time, and two
    // Appenders given the same sequence hand out the same times. The first append sees
    // 1700000000000001.
    ++now_;
    return append_.run(id, bytes_of(bytes), std::move(options));
  }

 private:
  // Declared ahead of append_ because members are initialised in that order, and the clock handed
  // to BlockAppend reads this value.
  std::uint64_t now_ = 1700000000000000;
  BlockAppend append_;
};

// The size counts only together with its flag, which lets a caller expect a size of 0 as distinct
// from expecting nothing.
CommitOptions expect_size(std::uint64_t size) {
  CommitOptions options;
  options.has_expected_size = true;
  options.expected_size = size;
  return options;
}

// Collects four strings per append for each path and compares the whole traces. Commit records can
// only match because every path starts a new store and a new Appender, so the times agree as well
// as the bytes.
TEST(AppendPaths, GiveByteIdenticalBodiesManifestsAndCommits) {
  // The empty append is there because it must still succeed and leave a commit record and an
  // outbox record, although the body does not grow.
  const std::vector<std::string> appends = {"first", "", std::string(5000, 'x'), "tail"};
  std::vector<std::vector<std::string>> seen;
  for (const auto& path : kPaths) {
    AppendStore store(path.switches);
    Appender appender(store);
    std::vector<std::string> trace;
    for (const auto& bytes : appends) {
      AppendResult result = appender.run(kBlock, bytes);
      ASSERT_TRUE(result.ok) << path.name;
      EXPECT_EQ(result.commit.status, "applied_local");
      trace.push_back(store.body_text(kBlock));
      trace.push_back(store.manifest_file(kBlock).dump());
      trace.push_back(store.commit_record(result.commit.commit_id).dump());
      // For the four appends this gives 0/5, 5/5, 5/5005 and 5005/5009.
      trace.push_back(std::to_string(result.append_offset) + "/" +
                      std::to_string(result.new_size));
      EXPECT_TRUE(store.has_outbox(result.commit.commit_id)) << path.name;
    }
    seen.push_back(trace);
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]) << kPaths[i].name << " differs from " << kPaths[0].name;
  }
}

class AppendOnEachPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AppendOnEachPath, FirstAppendCreatesTheBlock) {
  AppendStore store(GetParam().switches);
  // The temporary Appender lives until the end of this statement, which is long enough because the
  // result is returned by value.
  AppendResult result = Appender(store).run(kBlock, "hello");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.append_offset, 0u);
  EXPECT_EQ(result.new_size, 5u);
  EXPECT_EQ(result.commit.base_head_hash, "");
  EXPECT_EQ(result.commit.base_size, 0u);
  EXPECT_EQ(result.commit.consistency_mode, "linear");
  EXPECT_EQ(result.commit.generation, 1u);
  EXPECT_EQ(result.commit.body_hash, sha3_256_hex(std::string_view("hello")));
  // The reference is built from the hash of the appended bytes, not from the hash of the whole
  // body. For a first append the two hashes are equal.
  EXPECT_EQ(result.commit.payload_ref, "sync/chunks/" + result.commit.body_hash);
  EXPECT_EQ(result.manifest.sync_status, "dirty");
  EXPECT_EQ(result.manifest.head_hash, sha3_256_hex(std::string_view("hello")));
  EXPECT_EQ(store.body_text(kBlock), "hello");
}

// The block starts as "abc", 3 bytes. Expecting 2 or 4, or naming another head, is refused and the
// size stays 3; the "null" base then grows it to 4, expecting 4 grows it to 5, and the append on
// the real head makes it 6.
TEST_P(AppendOnEachPath, ExpectedSizeAndBaseHeadGuardLinearBlocks) {
  AppendStore store(GetParam().switches);
  Appender appender(store);
  AppendResult first = appender.run(kBlock, "abc");
  ASSERT_TRUE(first.ok);

  struct Case {
    const char* name;
    CommitOptions options;
    bool ok;
  };
  CommitOptions base_bad, base_null;
  base_bad.base_head_hash = std::string(64, '0');
  // The text "null" counts as no base at all, so the append goes through although no head has that
  // value.
  base_null.base_head_hash = "null";
  const Case cases[] = {{"SizeOneLess", expect_size(2), false},
                        {"SizeOneMore", expect_size(4), false},
                        {"BaseOther", base_bad, false},
                        {"BaseNullIsNone", base_null, true},
                        {"SizeEqualAfterGrowth", expect_size(4), true}};
  std::uint64_t size = 3;
  for (const auto& c : cases) {
    // Loaded anew before each append, because accepted cases move the head and generation that a
    // later refusal would have to report.
    BlockManifest before = store.context().load_block_state(kBlock, store.body_path(kBlock), true);
    AppendResult result = appender.run(kBlock, "d", c.options);
    ASSERT_EQ(result.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(result.code, ErrorCode::CONFLICT) << c.name;
      // A refused append reports the unchanged size as both its new size and its offset, so a
      // caller can see where the block stands.
      EXPECT_EQ(result.new_size, size);
      EXPECT_EQ(result.append_offset, size);
      EXPECT_EQ(result.current_size, size);
      EXPECT_EQ(result.current_head_hash, before.head_hash);
      EXPECT_EQ(result.current_generation, before.generation);
    } else {
      ++size;
    }
  }
  // The lambda reads the stored head before run starts, so the base named is the head left by the
  // last accepted case.
  AppendResult with_base = appender.run(kBlock, "e", [&] {
    CommitOptions o;
    o.base_head_hash = store.context()
                           .load_block_state(kBlock, store.body_path(kBlock), true)
                           .head_hash;
    return o;
  }());
  EXPECT_TRUE(with_base.ok);
  EXPECT_EQ(store.body_text(kBlock), "abcdde");
}

// With a limit of 8 and 4 bytes stored, five more would make 9 and are refused, while four more
// make exactly 8 and are accepted. The refused attempt must leave the size at 4 for the second to
// fit.
TEST_P(AppendOnEachPath, SizeLimitIsInclusive) {
  AppendStore store(GetParam().switches, FileOps::posix(), /*max_block_bytes=*/8);
  Appender appender(store);
  ASSERT_TRUE(appender.run(kBlock, "1234").ok);
  AppendResult over = appender.run(kBlock, "56789");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.code, ErrorCode::NO_SPACE);
  EXPECT_EQ(over.new_size, 4u);
  EXPECT_EQ(over.append_offset, 4u);
  EXPECT_TRUE(appender.run(kBlock, "5678").ok);
  EXPECT_EQ(store.body_text(kBlock), "12345678");
}

TEST_P(AppendOnEachPath, SealingLinkRefusesEveryLaterAppend) {
  AppendStore store(GetParam().switches);
  Appender appender(store);
  ASSERT_TRUE(appender.run(kMetaBlock, "head").ok);
  // The expected size is 4, the length of "head". A link appended to this block without an
  // expected size would be refused as INVALID_PAYLOAD.
  const Bytes link = test::meta_chain_link();
  AppendResult sealed = appender.run(kMetaBlock, std::string(link.begin(), link.end()),
                                     expect_size(4));
  ASSERT_TRUE(sealed.ok);
  EXPECT_TRUE(sealed.commit.meta_chain_sealed);
  EXPECT_TRUE(sealed.manifest.meta_chain_sealed);
  EXPECT_EQ(store.manifest_file(kMetaBlock)["meta_chain_sealed"], true);

  AppendResult later = appender.run(kMetaBlock, "x");
  EXPECT_FALSE(later.ok);
  EXPECT_EQ(later.code, ErrorCode::META_CHAIN_PARENT_SEALED);
  EXPECT_EQ(later.current_size, 4u + link.size());
  // A fresh context finds the seal from the body's tail alone.
  store.open();
  EXPECT_EQ(Appender(store).run(kMetaBlock, "x").code, ErrorCode::META_CHAIN_PARENT_SEALED);
}

INSTANTIATE_TEST_SUITE_P(Paths, AppendOnEachPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
  const char* name;
  std::string block_id;
  bool with_link_bytes;
  bool flag;
  bool expected_size;
  const char* mode;
  std::uint64_t existing;    // bytes in the block before
  std::uint64_t size_limit;  // option
  ErrorCode code;            // INTERNAL_ERROR: accepted
};

class MetaChainLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(MetaChainLinkTest, LinkRules) {
  const auto& c = GetParam();
  // The cases in the table are built around this limit: 8192 existing bytes fill the block exactly
  // and 8193 exceed it by one.
  const std::uint64_t max = 8192;
  AppendStore store({}, FileOps::posix(), max);
  Appender appender(store);
  if (c.existing > 0) {
    // Grow past the limit directly on disk when the case needs it.
    std::filesystem::create_directories(store.body_path(c.block_id).parent_path());
    // Only a body is written, with no manifest beside it, so the size the rules are checked
    // against has to come from the file itself.
    std::ofstream(store.body_path(c.block_id), std::ios::binary)
        << std::string(c.existing, 'a');
  }
  CommitOptions options;
  options.meta_chain_link = c.flag;
  options.has_expected_size = c.expected_size;
  // Always equal to the real size, so where the flag is set the size guard passes and a refusal
  // has to come from another rule.
  options.expected_size = c.existing;
  options.consistency_mode = c.mode;
  options.size_limit = c.size_limit;
  const Bytes link = test::meta_chain_link();
  // A single ordinary byte is enough to pass the limit on a full block: 8192 + 1 is 8193.
  const std::string bytes = c.with_link_bytes ? std::string(link.begin(), link.end()) : "z";
  AppendResult result = appender.run(c.block_id, bytes, options);
  // INTERNAL_ERROR stands for acceptance in the table, so a case cannot expect that code as a
  // refusal.
  if (c.code == ErrorCode::INTERNAL_ERROR) {
    EXPECT_TRUE(result.ok) << static_cast<int>(result.code);
  } else {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, c.code);
  }
}

// The size cases show that size_limit makes room for a link only. A link on 8192 bytes passes with
// a size_limit of 12288 and fails without one, an ordinary byte fails even with it, and a block
// already at 8193 bytes takes no link.
INSTANTIATE_TEST_SUITE_P(
    Rules, MetaChainLinkTest,
    ::testing::Values(
        LinkCase{"LinkWithoutExpectedSize", kMetaBlock, true, false, false, "linear", 0, 0,
                 ErrorCode::INVALID_PAYLOAD},
        LinkCase{"LinkAskingMergeable", kMetaBlock, true, false, true, "mergeable", 0, 0,
                 ErrorCode::INVALID_PAYLOAD},
        LinkCase{"FlagWithoutLink", kMetaBlock, false, true, true, "linear", 0, 0,
                 ErrorCode::INVALID_PAYLOAD},
        LinkCase{"LinkOutsideMetaZoneIsOrdinary", kBlock, true, false, false, "linear", 0, 0,
                 ErrorCode::INTERNAL_ERROR},
        LinkCase{"LinkOutsideMetaZoneWithFlag", kBlock, true, true, true, "linear", 0, 0,
                 ErrorCode::INVALID_PAYLOAD},
        LinkCase{"LinkOnFullBlockWithinSizeLimit", kMetaBlock, true, false, true, "linear",
                 8192, 8192 + 4096, ErrorCode::INTERNAL_ERROR},
        LinkCase{"LinkOnOverfullBlock", kMetaBlock, true, false, true, "linear", 8193,
                 8192 + 4096, ErrorCode::NO_SPACE},
        LinkCase{"LinkWithoutSizeLimit", kMetaBlock, true, false, true, "linear", 8192, 0,
                 ErrorCode::NO_SPACE},
        LinkCase{"OrdinaryByteOnFullBlock", kMetaBlock, false, false, true, "linear", 8192,
                 8192 + 4096, ErrorCode::NO_SPACE}),
    [](const auto& info) { return std::string(info.param.name); });

// Upper-case hex digits make the id invalid. The check comes before any directory is created,
// which is why the blocks directory must still be absent.
TEST(AppendChecks, InvalidBlockIdTouchesNothing) {
  AppendStore store;
  AppendResult result = Appender(store).run("0123456789ABCDEF", "x");
  EXPECT_EQ(result.code, ErrorCode::BLOCK_ID_INVALID);
  EXPECT_FALSE(std::filesystem::exists(store.blocks_dir()));
}

TEST(AppendChecks, ExistingBlockKeepsItsOwnMode) {
  AppendStore store;
  Appender appender(store);
  ASSERT_TRUE(appender.run(kBlock, "ab").ok);
  CommitOptions mergeable;
  mergeable.consistency_mode = "mergeable";
  // The requested mode matters only when an append creates the block. Here the block is already
  // linear, so the request is neither an error nor a conversion.
  AppendResult result = appender.run(kBlock, "cd", mergeable);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.manifest.consistency_mode, "linear");
  EXPECT_EQ(store.body_text(kBlock), "abcd");
}

TEST(MergeableAppend, EntriesFollowEveryEarlierEntryAndGuardsAreIgnored) {
  AppendStore store;
  Appender appender(store);
  CommitOptions options;
  options.consistency_mode = "mergeable_append";
  AppendResult first = appender.run(kBlock, "one", options);
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(first.commit.mergeable_entry.has_value());
  EXPECT_EQ(first.commit.mergeable_entry->commit_id, first.commit.commit_id);

  options.has_expected_size = true;
  options.expected_size = 99;  // ignored in the mergeable mode
  options.base_head_hash = "ff";
  AppendResult second = appender.run(kBlock, "two", options);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.commit.consistency_mode, "mergeable_append");
  ASSERT_EQ(second.manifest.append_entries.size(), 2u);
  EXPECT_EQ(second.manifest.append_entries[1].parents,
            std::vector<std::string>{first.commit.mergeable_entry->entry_hash});
  // The entry starts where "one" ended, at byte 3.
  EXPECT_EQ(second.manifest.append_entries[1].offset, 3u);
  EXPECT_EQ(store.body_text(kBlock), "onetwo");
  EXPECT_EQ(second.commit.entries_count, 2u);
  EXPECT_EQ(second.commit.entry_set_root, second.manifest.entry_set_root);
  EXPECT_EQ(second.manifest.state_hash, second.commit.state_hash);

  // The manifest on disk reads back to the same state.
  auto reread = manifest_from_json(store.manifest_file(kBlock), kBlock);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->append_entries, second.manifest.append_entries);

  // An empty append still adds an entry to the history, so the count goes to 3 while the body
  // keeps its six bytes.
  AppendResult empty = appender.run(kBlock, "", options);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.manifest.entries_count, 3u);
  EXPECT_EQ(store.body_text(kBlock), "onetwo");
}

TEST(MergeableAppend, DamagedEntryRefusesFurtherAppends) {
  AppendStore store;
  Appender appender(store);
  CommitOptions options;
  options.consistency_mode = "mergeable_append";
  ASSERT_TRUE(appender.run(kBlock, "one", options).ok);
  // Change a payload byte behind the store's back (same size).
  std::ofstream(store.body_path(kBlock), std::ios::binary) << "onX";
  store.open();
  // The altered body has the length the manifest gives, so a size check alone would pass it. The
  // stored entry has to be hashed again before anything is written, and the body stays "onX".
  AppendResult result = Appender(store).run(kBlock, "two", options);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, ErrorCode::BAD_ENTRY_HASH);
  EXPECT_EQ(store.body_text(kBlock), "onX");
}

TEST(InPlaceAppend, BodyLongerThanItsManifestIsCutBackNotExtended) {
  AppendStore store({true, false, false});
  Appender appender(store);
  ASSERT_TRUE(appender.run(kBlock, "abc").ok);
  // A tail left behind by an earlier failure, which the manifest does not name.
  std::ofstream(store.body_path(kBlock), std::ios::binary | std::ios::app) << "JUNK";
  // The file holds 7 bytes and the manifest names 3. Extending it would put "d" after the junk, so
  // the append fails, cuts the body back to 3 bytes and marks its commit aborted; the retry then
  // starts from a matching body.
  AppendResult failed = appender.run(kBlock, "d");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.code, ErrorCode::IO_ERROR);
  EXPECT_EQ(store.body_text(kBlock), "abc");
  auto commits = std::filesystem::directory_iterator(store.data_path("sync/commits"));
  int aborted = 0;
  for (const auto& entry : commits) {
    auto record = read_json_object_file(entry.path());
    if (record && (*record)["status"] == "aborted_local") ++aborted;
  }
  EXPECT_EQ(aborted, 1);

  AppendResult retry = appender.run(kBlock, "d");
  ASSERT_TRUE(retry.ok);
  EXPECT_EQ(store.body_text(kBlock), "abcd");
  EXPECT_EQ(retry.manifest.head_hash, sha3_256_hex(std::string_view("abcd")));
}

// A failed flush of the directory that holds a new body is not covered by a
// later flush of that directory: the append fails and the block stays absent.
TEST(InPlaceAppend, FailedFlushOfANewBodysDirectoryUndoesTheAppend) {
  AppendStore store({true, false, false});
  // The store is built once with ordinary calls just to learn this directory, then opened again
  // with the failing fsync.
  const std::string body_dir = store.body_path(kBlock).parent_path().string();
  FileOps ops = FileOps::posix();
  // Shared because the callable is copied into the store: every copy must see that the one failure
  // has been spent, and the test reads the same flag afterwards.
  auto failed_once = std::make_shared<bool>(false);
  ops.fsync = [body_dir, failed_once](int fd) {
    std::error_code ec;
    // fsync receives only a descriptor, so the link under /proc/self/fd is read to find which
    // directory or file it belongs to.
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // Only the first flush of the directory fails and later ones go through, so an append that
    // simply flushed again would wrongly report success.
    if (path == body_dir && !*failed_once) {
      *failed_once = true;
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  store.open(ops);
  AppendResult failed = Appender(store).run(kBlock, "abc");
  // Shows that the fault was really reached; otherwise the append could have failed for some other
  // reason.
  EXPECT_TRUE(*failed_once);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.code, ErrorCode::IO_ERROR);
  EXPECT_FALSE(std::filesystem::exists(store.body_path(kBlock)));
  EXPECT_FALSE(std::filesystem::exists(manifest_path(store.body_path(kBlock))));
}

}  // namespace
}  // namespace qel::storage
