#include "storage/large_block_hints.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qel::storage {
namespace {

// Each case notes sizes in order ("a:5" notes block a at 5 bytes) with a
// large size of 10 and room for two blocks, then asks which are large.
TEST(LargeBlockHintsTest, RemembersTheBlocksLastSeenLarge) {
  struct Case {
    const char* name;
    const char* notes;
    const char* large;      // blocks that must read as large
    const char* not_large;  // ... and as small
  };
  const Case cases[] = {
      {"never seen", "", "", "a"},
      {"seen large", "a:11", "a", "b"},
      {"the limit itself is small", "a:10", "", "a"},
      {"seen small after large", "a:11 a:3", "", "a"},
      {"seen large again", "a:11 a:3 a:20", "a", ""},
      {"a third block past the room starts again", "a:11 b:11 c:11", "c", "a b"},
      {"a block already kept takes no room", "a:11 b:11 a:12", "a b", ""},
  };
  for (const Case& c : cases) {
    LargeBlockHints hints(10, 2);
    std::istringstream notes(c.notes);
    for (std::string note; notes >> note;) {
      const auto colon = note.find(':');
      hints.note(note.substr(0, colon), std::stoull(note.substr(colon + 1)));
    }
    std::istringstream large(c.large);
    for (std::string id; large >> id;) EXPECT_TRUE(hints.large(id)) << c.name << ": " << id;
    std::istringstream small(c.not_large);
    for (std::string id; small >> id;) EXPECT_FALSE(hints.large(id)) << c.name << ": " << id;
  }
}

}  // namespace
}  // namespace qel::storage
