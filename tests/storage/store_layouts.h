#pragma once

// The places the store's two roots may take, relative to a base directory:
// side by side (as shipped), one inside the other, or one directory for
// both (named once with a trailing slash); and the operator's directory
// above them.

namespace qel::storage::test {

struct StoreLayout {
  const char* name;
  const char* data_dir;
  const char* blocks_dir;
  const char* operators;
};

inline constexpr StoreLayout kStoreLayouts[] = {
    {"SideBySide", "var/data", "var/blocks", "var"},
    {"BlocksInsideData", "store", "store/blocks", ""},
    {"DataInsideBlocks", "store/data", "store", ""},
    {"OneDirectory", "store", "store/", ""},
};

}  // namespace qel::storage::test
