/*
 * Checks how a block's manifest is loaded from the file that goes with its body, and what a load
 * answers when that file is absent, damaged or at odds with the body. Tests write a body and,
 * where needed, a manifest under a temporary directory, then load and compare. The first tests
 * call load_manifest directly; the later ones go through StoreContext::load_block_state, which
 * adds sealing and the manifest cache. Metrics counters and a hooked file open show whether an
 * answer came from the cache or from disk.
 */
#include "storage/manifest_store.h"

#include <gtest/gtest.h>

#include "tests/storage/store_test_data.h"

#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"
#include "storage/store_context.h"
#include "telemetry/metrics_collector.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::kId;
using test::meta_chain_link;

class ManifestStoreTest : public ::testing::Test {
 protected:
  // The "blocks" directory here is also the one handed to StoreSettings, so a StoreContext finds
  // the files these helpers write.
  fs::path body_path(const std::string& id = kId) {
    return block_body_path((dir_.path() / "blocks").string(), id);
  }
  // A failed ASSERT returns from this helper only; the calling test records the failure but runs
  // on.
  void write_body(const Bytes& body, const std::string& id = kId) {
    ASSERT_TRUE(atomic_write_file(body_path(id), body));
  }
  // Builds the manifest in memory and writes nothing, so a test can save one for a body that is
  // not on disk. Generation 4 sets a stored manifest apart from the generation 0 of a legacy one.
  BlockManifest manifest_for(const Bytes& body, const std::string& id = kId) {
    BlockManifest m;
    m.block_id = id;
    m.generation = 4;
    m.last_commit_id = "c";
    recompute_linear_hashes(m, body);
    m.exists = true;
    return m;
  }

  test::TempDir dir_;
};

// With no manifest file, the load makes one up from the body: its 6 bytes give the size and the
// head hash. The last check holds the load to being read-only.
TEST_F(ManifestStoreTest, BodyWithoutManifestLoadsAsLegacyAndWritesNothing) {
  write_body(bytes_of("legacy"));
  BlockManifest m = load_manifest(kId, body_path());
  EXPECT_TRUE(m.exists);
  EXPECT_EQ(m.origin_node_id, "legacy");
  EXPECT_EQ(m.sync_status, "ok");
  EXPECT_EQ(m.generation, 0u);
  EXPECT_EQ(m.size_bytes, 6u);
  EXPECT_EQ(m.head_hash, sha3_256_hex(bytes_of("legacy")));
  EXPECT_FALSE(m.state_hash.empty());
  EXPECT_GT(m.updated_at_us, 0u);
  EXPECT_FALSE(fs::exists(manifest_path(body_path())));
}

// The body file alone decides existence. The manifest saved here says exists = true, yet the load
// answers false while still taking generation 4 from the file.
TEST_F(ManifestStoreTest, MissingBodyDoesNotExist) {
  EXPECT_FALSE(load_manifest(kId, body_path()).exists);
  ASSERT_TRUE(save_manifest(body_path(), manifest_for(bytes_of("x"))));
  BlockManifest m = load_manifest(kId, body_path());
  EXPECT_FALSE(m.exists);
  EXPECT_EQ(m.generation, 4u);
}

TEST_F(ManifestStoreTest, SizeComesFromTheBodyAndEmptyHashesAreRepairedInMemory) {
  write_body(bytes_of("body bytes"));
  BlockManifest stored = manifest_for(bytes_of("body bytes"));
  // The stored size of 3 is wrong on purpose: the load must answer 10, the length of "body bytes".
  stored.size_bytes = 3;
  stored.content_hash.clear();
  ASSERT_TRUE(save_manifest(body_path(), stored));
  BlockManifest m = load_manifest(kId, body_path());
  EXPECT_EQ(m.size_bytes, 10u);
  EXPECT_EQ(m.content_hash, linear_content_hash(bytes_of("body bytes")));
  // Reads the raw JSON, past the repair that load_manifest does, to show that the file keeps its
  // empty hash.
  auto on_disk = read_manifest_object(body_path());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["content_hash"], "");
}

// A manifest that cannot be parsed, is not an object, has a field of the wrong type or is nested
// too deeply must count as absent; the load may neither fail nor crash.
TEST_F(ManifestStoreTest, UnusableManifestFallsBackToLegacy) {
  write_body(bytes_of("abc"));
  // Brackets nested 100000 deep would overrun the stack of a reader that recurses once per level.
  const std::string too_deep =
      R"({"meta_chain_sealed":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& text :
       {std::string("not json"), std::string("[1,2]"),
        std::string("{\"meta_chain_sealed\":\"yes\"}"), too_deep}) {
    test::TempDir scratch;
    ASSERT_TRUE(atomic_write_file(manifest_path(body_path()), bytes_of(text)));
    // Cuts the failure message to 40 characters, since one of the texts is over 200000 long.
    EXPECT_EQ(load_manifest(kId, body_path()).origin_node_id, "legacy") << text.substr(0, 40);
  }
}

// Both blocks get the same body, a head followed by a chain link, so the id alone can make the
// difference.
TEST_F(ManifestStoreTest, SealTestSealsOnlyMetaZoneBlocks) {
  const std::string meta = "fffc000000000001";
  const std::string plain = "0000000000000001";
  Bytes body = bytes_of("head");
  Bytes link = meta_chain_link();
  body.insert(body.end(), link.begin(), link.end());
  for (const auto& id : {meta, plain}) {
    write_body(body, id);
    ASSERT_TRUE(save_manifest(body_path(id), manifest_for(body, id)));
  }
  StoreContext context(StoreSettings{(dir_.path() / "blocks").string(),
                                     (dir_.path() / "data").string()},
                       nullptr, FileOps::posix());
  EXPECT_TRUE(context.load_block_state(meta, body_path(meta), false).meta_chain_sealed);
  // The seal is written back to the manifest file, not just set in the answer.
  EXPECT_EQ((*read_manifest_object(body_path(meta)))["meta_chain_sealed"], true);
  EXPECT_FALSE(context.load_block_state(plain, body_path(plain), false).meta_chain_sealed);
}

// A cached manifest serves as long as the body keeps its size. The load of "four" misses and fills
// the cache, the second hits, and "longer" (6 bytes against 4) makes the entry stale: a second
// miss that replaces it, so the cache still holds one manifest.
TEST_F(ManifestStoreTest, CacheHitsWhileTheBodySizeIsUnchanged) {
  telemetry::MetricsCollector metrics;
  StoreSettings settings{(dir_.path() / "blocks").string(), (dir_.path() / "data").string()};
  settings.hash_cache = true;
  StoreContext context(settings, &metrics, FileOps::posix());
  write_body(bytes_of("four"));
  context.load_block_state(kId, body_path(), false);
  EXPECT_EQ(metrics.metadata_index_misses.load(), 1u);
  context.load_block_state(kId, body_path(), false);
  EXPECT_EQ(metrics.metadata_index_hits.load(), 1u);
  EXPECT_EQ(metrics.hash_cache_hits.load(), 1u);
  write_body(bytes_of("longer"));
  EXPECT_EQ(context.load_block_state(kId, body_path(), false).size_bytes, 6u);
  EXPECT_EQ(metrics.metadata_index_misses.load(), 2u);
  EXPECT_EQ(context.manifest_cache().size(), 1u);
  EXPECT_EQ(metrics.metadata_index_size.load(), 1u);
}

TEST_F(ManifestStoreTest, CacheOffCachesNothing) {
  StoreContext context(StoreSettings{(dir_.path() / "blocks").string(),
                                     (dir_.path() / "data").string()},
                       nullptr, FileOps::posix());
  write_body(bytes_of("x"));
  context.load_block_state(kId, body_path(), false);
  EXPECT_EQ(context.manifest_cache().size(), 0u);
}

// Another process commits a body of the same size: a cache that is not in
// use (no writer lock held) has nothing to serve, so every load reads the
// manifest that goes with the body on disk.
TEST_F(ManifestStoreTest, CacheNotInUseLoadsEveryManifestFromDisk) {
  telemetry::MetricsCollector metrics;
  StoreSettings settings{(dir_.path() / "blocks").string(), (dir_.path() / "data").string()};
  settings.hash_cache = true;
  StoreContext context(settings, &metrics, FileOps::posix());
  context.manifest_cache().set_in_use(false);
  // All three bodies are 4 bytes long, so a size comparison could not tell a stale manifest from
  // the right one.
  for (const char* body : {"aaaa", "bbbb", "cccc"}) {
    write_body(bytes_of(body));
    ASSERT_TRUE(save_manifest(body_path(), manifest_for(bytes_of(body))));
    EXPECT_EQ(context.load_block_state(kId, body_path(), false).head_hash,
              sha3_256_hex(bytes_of(body)))
        << body;
  }
  EXPECT_EQ(context.manifest_cache().size(), 0u);
  EXPECT_EQ(metrics.metadata_index_hits.load(), 0u);
  // A cache not in use holds nothing, so it must refuse to be marked complete.
  context.manifest_cache().mark_complete();
  EXPECT_FALSE(context.manifest_cache().complete());
}

// The lock is given up and taken again (the cache emptied twice) while a
// load reads the manifest: what that load found predates the new writer's
// recovery and must not land in the cache the promote emptied.
TEST_F(ManifestStoreTest, LoadBegunBeforeTheCacheWasEmptiedDoesNotRefillIt) {
  StoreSettings settings{(dir_.path() / "blocks").string(), (dir_.path() / "data").string()};
  settings.hash_cache = true;
  write_body(bytes_of("four"));
  ASSERT_TRUE(save_manifest(body_path(), manifest_for(bytes_of("four"))));
  StoreContext* context_seen = nullptr;
  bool armed = false;
  FileOps ops = FileOps::posix();
  // Keeps the real open before ops.open is replaced; the hook holds its own copy and calls that,
  // not itself.
  auto open = ops.open;
  const std::string manifest = manifest_path(body_path()).string();
  ops.open = [&, open](const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags, mode);
    // Runs after the manifest is opened and before the load can read it, which puts the two cache
    // changes in the middle of the load. Disarming first makes it happen once.
    if (armed && manifest == path) {
      armed = false;
      context_seen->manifest_cache().set_in_use(false);  // drained
      context_seen->manifest_cache().set_in_use(true);   // promoted
    }
    return fd;
  };
  StoreContext context(settings, nullptr, ops);
  // The hook needs this pointer, so it is set before armed becomes true.
  context_seen = &context;

  armed = true;
  EXPECT_EQ(context.load_block_state(kId, body_path(), false).size_bytes, 4u);
  // Shows that the hook really ran; without it, the empty cache below would prove nothing about
  // the race.
  ASSERT_FALSE(armed);
  EXPECT_EQ(context.manifest_cache().size(), 0u);
  // An untouched load fills it as before.
  context.load_block_state(kId, body_path(), false);
  EXPECT_EQ(context.manifest_cache().size(), 1u);
}

}  // namespace
}  // namespace qel::storage
