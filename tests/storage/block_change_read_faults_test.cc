// Every change of a block builds on the block's current state. When the
// manifest (or a body the change reads) exists but cannot be read, the
// change fails with IO_ERROR and writes nothing: a change built on a guess
// would store a wrong generation and head chain for good.

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/block_append.h"
#include "storage/block_writer.h"
#include "storage/commit_apply.h"
#include "storage/record_json.h"
#include "tests/storage/append_store_fixture.h"
#include "tests/storage/read_faults.h"

namespace qel::storage {
namespace {

namespace fs = std::filesystem;
using test::AppendStore;
using test::AppendSwitches;
using test::bytes_of;
using test::ReadFaults;

const std::string kChangedBlock = "0123456789abcdef";

// A peer's commit that takes the block from "abc" to `body`.
CommitInfo peer_change_on_abc(const std::string& op, const std::string& payload) {
  const std::string body = op == "append" ? "abc" + payload : payload;
  CommitInfo c;
  c.block_id = kChangedBlock;
  c.op = op;
  c.base_head_hash = sha3_256_hex(bytes_of("abc"));
  c.base_size = 3;
  c.new_head_hash = sha3_256_hex(bytes_of(body));
  c.new_size = body.size();
  c.body_hash = sha3_256_hex(bytes_of(payload));
  c.generation = 2;
  c.origin_node_id = "peer-1";
  c.created_at_us = 1700000000000002;
  c.client_microtimestamp = c.created_at_us;
  return test::with_own_commit_id(c);
}

// The block's state a failed change reports.
struct ReportedState {
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
  std::string head_hash;
  bool operator==(const ReportedState&) const = default;
};

// How a change ended; `state` only from a result that tells it is known.
struct ChangeOutcome {
  bool ok = false;
  ErrorCode code = ErrorCode::INTERNAL_ERROR;
  std::optional<ReportedState> state;
};
template <typename Result>
ChangeOutcome outcome_of(const Result& result) {
  ChangeOutcome outcome{result.ok, result.code, std::nullopt};
  if constexpr (requires { result.state_known; }) {
    if (result.state_known) {
      outcome.state = ReportedState{result.current_size, result.current_generation,
                                    result.current_head_hash};
    }
  }
  return outcome;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> files_with_bytes_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) {
      files[it->path().string()] = "<not a file>";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST(BlockChangeReadFaults, ChangeOnAStateThatCannotBeReadFailsAndWritesNothing) {
  enum class File { manifest, body };
  struct Fault {
    const char* name;
    File file;
    ReadFaults::At at;
    int error;
  };
  // A change of the block through a context.
  using Change = std::function<ChangeOutcome(StoreContext&, const fs::path& scratch)>;
  struct Op {
    const char* name;
    AppendSwitches switches;
    Change change;
    bool reads_body;  // reads the stored body, whatever its manifest holds
    bool reports_state;  // its result carries the block's state
  };
  auto append = [](StoreContext& store, const fs::path&) {
    return outcome_of(BlockAppend(store).run(kChangedBlock, bytes_of("d"), {}));
  };
  auto apply = [](const std::string& op) {
    return [op](StoreContext& store, const fs::path&) {
      return outcome_of(CommitApply(store).run(commit_to_json(peer_change_on_abc(op, "xyz")),
                                               bytes_of("xyz")));
    };
  };
  const std::vector<Op> ops = {
      {"Write", {},
       [](StoreContext& store, const fs::path&) {
         return outcome_of(BlockWriter(store).do_write(kChangedBlock, bytes_of("new"), {}));
       },
       false, true},
      {"WriteFromFile", {},
       [](StoreContext& store, const fs::path& scratch) {
         const fs::path staged = scratch / "staged";
         std::ofstream(staged) << "new";
         return outcome_of(BlockWriter(store).do_write_from_file(kChangedBlock, staged.string(), 3, {}));
       },
       false, true},
      {"AppendRebuild", {false, false, false}, append, true, true},
      {"AppendTempCopy", {false, true, false}, append, false, true},
      {"AppendInPlace", {true, false, false}, append, false, true},
      {"PeerAppend", {}, apply("append"), true, false},
      {"PeerWriteFull", {}, apply("write_full"), false, false},
  };
  const std::vector<Fault> faults = {
      {"ManifestOpenEio", File::manifest, ReadFaults::At::open, EIO},
      {"ManifestOpenEmfile", File::manifest, ReadFaults::At::open, EMFILE},
      {"ManifestOpenEacces", File::manifest, ReadFaults::At::open, EACCES},
      {"ManifestReadEio", File::manifest, ReadFaults::At::read, EIO},
      {"BodyOpenEmfile", File::body, ReadFaults::At::open, EMFILE},
      {"BodyReadEio", File::body, ReadFaults::At::read, EIO},
  };
  for (const Op& op : ops) {
    for (const Fault& fault : faults) {
      if (fault.file == File::body && !op.reads_body) continue;
      const std::string name = std::string(op.name) + "/" + fault.name;
      ReadFaults reads;
      AppendStore store(op.switches, reads.ops());
      ASSERT_TRUE(BlockAppend(store.context()).run(kChangedBlock, bytes_of("abc"), {}).ok) << name;
      const std::uint64_t generation = store.manifest_file(kChangedBlock)["generation"];
      const ReportedState stored{3, generation, store.manifest_file(kChangedBlock)["head_hash"]};
      store.open(reads.ops());  // nothing cached: the change reads the disk
      const fs::path scratch = fs::path(store.data_dir()).parent_path();
      const fs::path body = store.body_path(kChangedBlock);
      const fs::path failing = fault.file == File::manifest ? manifest_path(body) : body;
      const auto blocks_before = files_with_bytes_under(store.blocks_dir());
      const auto data_before = files_with_bytes_under(store.data_dir());

      reads.fail(failing, fault.at, fault.error);
      testing::internal::CaptureStderr();
      const ChangeOutcome failed = op.change(store.context(), scratch);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(failed.ok) << name;
      EXPECT_EQ(failed.code, ErrorCode::IO_ERROR) << name;
      // A state read before the failure is reported as it stands; one that
      // could not be read is not made up.
      if (op.reports_state) {
        const std::optional<ReportedState> expected =
            fault.file == File::body ? std::optional<ReportedState>(stored) : std::nullopt;
        EXPECT_EQ(failed.state, expected) << name;
      }
      EXPECT_EQ(files_with_bytes_under(store.blocks_dir()), blocks_before) << name;
      EXPECT_EQ(files_with_bytes_under(store.data_dir()), data_before) << name;
      EXPECT_NE(err.find("block_store: read " + quoted_path(failing) + ": " +
                         ::strerror(fault.error)),
                std::string::npos)
          << name << ": " << err;

      // Once the file reads again the change builds on the stored state.
      reads.clear();
      EXPECT_TRUE(op.change(store.context(), scratch).ok) << name;
      EXPECT_EQ(store.manifest_file(kChangedBlock)["generation"], generation + 1) << name;
    }
  }
}

// With the block's state cached an in-place append still reads the manifest
// file, which says how far to cut back a failed write: unreadable, it
// declines the append rather than guess.
TEST(BlockChangeReadFaults, InPlaceAppendOnACachedStateNeedsItsManifestFile) {
  ReadFaults reads;
  AppendStore store({true, false, true}, reads.ops());
  ASSERT_TRUE(BlockAppend(store.context()).run(kChangedBlock, bytes_of("abc"), {}).ok);
  const fs::path body = store.body_path(kChangedBlock);
  const auto before = files_with_bytes_under(store.blocks_dir());
  reads.fail(manifest_path(body), ReadFaults::At::open, EMFILE);
  testing::internal::CaptureStderr();
  AppendResult r = BlockAppend(store.context()).run(kChangedBlock, bytes_of("d"), {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, ErrorCode::IO_ERROR);
  EXPECT_TRUE(r.state_known);
  EXPECT_EQ(r.current_size, 3u);
  EXPECT_EQ(r.current_head_hash, store.manifest_file(kChangedBlock)["head_hash"]);
  EXPECT_EQ(files_with_bytes_under(store.blocks_dir()), before);
  EXPECT_NE(err.find("block_store: read " + quoted_path(manifest_path(body))), std::string::npos)
      << err;
  reads.clear();
  EXPECT_TRUE(BlockAppend(store.context()).run(kChangedBlock, bytes_of("d"), {}).ok);
  EXPECT_EQ(store.body_text(kChangedBlock), "abcd");
}

}  // namespace
}  // namespace qel::storage
