#pragma once

// What every crash and power-loss sweep checks once recovery has run: each
// journal record is settled, every applied local commit has its outbox
// record and every outbox record an applied commit, and no temporary file is left anywhere under the store's roots.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/block_layout.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"

namespace qel::storage::test {

inline void expect_settled_journal(const std::string& data_dir, const std::string& label) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(commits_dir(data_dir), ec)) {
    auto record = read_json_object_file(entry.path());
    ASSERT_TRUE(record) << label << " " << entry.path();
    std::string status = json_string_field(*record, "status");
    EXPECT_TRUE(status == "applied_local" || status == "aborted_local") << label << " " << status;
    if (status == "applied_local" && (*record)["outbox_required"] == true) {
      std::string id = json_string_field(*record, "commit_id");
      EXPECT_TRUE(std::filesystem::exists(outbox_record_path(data_dir, id))) << label << " " << id;
    }
  }
  // An outbox record announces a commit to peers: never one that was voided.
  for (const auto& entry : std::filesystem::directory_iterator(outbox_dir(data_dir), ec)) {
    if (entry.path().extension() != ".json") continue;
    auto record = read_json_object_file(commits_dir(data_dir) / entry.path().filename());
    EXPECT_TRUE(record && json_string_field(*record, "status") == "applied_local")
        << label << " outbox record of an unapplied commit " << entry.path();
  }
}

// `root` may not exist yet (nothing was ever written).
inline void expect_no_temporaries(const std::filesystem::path& root, const std::string& label) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
        << label << " " << entry.path();
  }
}

}  // namespace qel::storage::test
