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
  // Where the node starts, relative to the base, when the roots are spelt
  // from there; otherwise the roots are relative to the base.
  const char* run_in = nullptr;
};

inline constexpr StoreLayout kStoreLayouts[] = {
    {"SideBySide", "var/data", "var/blocks", "var"},
    {"BlocksInsideData", "store", "store/blocks", ""},
    {"DataInsideBlocks", "store/data", "store", ""},
    {"OneDirectory", "store", "store/", ""},
};

// Layouts whose start has its own ways to lose a root's entry: roots spelt
// from inside the store (the node started in it), whose parent is not their
// parent_path(), and a store under a missing directory.
inline constexpr StoreLayout kStartLayouts[] = {
    {"InsideItself", ".", "./", "", "store"},
    {"FromBelow", "..", "../", "", "store/work"},
    {"MissingParent", "new/store", "new/store/blocks", ""},
};

}  // namespace qel::storage::test
