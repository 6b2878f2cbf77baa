#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own. The layers and
# what each may use come from the qel_layer() lines of CMakeLists.txt, lowest
# first: a layer may include its own headers and those of every layer it
# links, directly or through the layers it links.
#
# Checked: <layer>/ and tests/<layer>/ (which may also include the test
# helpers of the folders of those layers and tests/support/). tests/support/
# may include only itself, except its *_main.cc programs. app/, tests/e2e/,
# tests/fuzz/, bench/ and the support programs sit on top and may include
# anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A below=()   # layer -> space-separated layers it links directly
layers=()
while read -r layer rest; do
  layers+=("$layer")
  below[$layer]="${rest#BELOW }"
  [ "$rest" = "" ] && below[$layer]=""
done < <(sed -n 's/^qel_layer(\([a-z_]*\)\(.*\))$/\1\2/p' CMakeLists.txt)

if [ "${#layers[@]}" -eq 0 ]; then
  echo "check-layers: no qel_layer() lines in CMakeLists.txt" >&2
  exit 1
fi

declare -A allowed=()  # layer -> " own and every lower layer "
for layer in "${layers[@]}"; do
  set_=" $layer "
  for lower in ${below[$layer]}; do
    # Layers are listed lowest first, so a lower layer's set is complete.
    set_+="${allowed[$lower]:- $lower }"
  done
  allowed[$layer]="$set_"
done

# One line per layer for awk: "<layer> <own and every lower layer...>".
table=""
for layer in "${layers[@]}"; do table+="$layer${allowed[$layer]}"$'\n'; done

folders=()
for layer in "${layers[@]}" support; do
  [ "$layer" = app ] && continue
  [ -d "$layer" ] && folders+=("$layer")
  [ -d "tests/$layer" ] && folders+=("tests/$layer")
done

grep -rHE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
    "${folders[@]}" |
  awk -v table="$table" '
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; ++i) {
        if (rows[i] == "") continue
        m = split(rows[i], words, " ")
        is_layer[words[1]] = 1
        for (j = 2; j <= m; ++j) may[words[1], words[j]] = 1
      }
      failures = 0
    }
    {
      file = substr($0, 1, index($0, ":") - 1)
      if (file ~ /^tests\/support\/.*_main\.cc$/) next
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/".*$/, "", target)
      split(file, parts, "/")
      in_tests = parts[1] == "tests"
      layer = in_tests ? parts[2] : parts[1]
      split(target, t, "/")
      top = t[1]
      if (top == "tests") {
        top = t[2]
        if (!in_tests) { bad(); next }
        if (top == "support") next
        if (layer == "support") { bad(); next }
      }
      if (!(top in is_layer)) next
      if (layer == "support" || !((layer, top) in may)) bad()
    }
    function bad() {
      printf "%s: includes \"%s\", above layer %s\n", file, target, layer > "/dev/stderr"
      ++failures
    }
    END {
      if (failures) {
        printf "check-layers: %d include(s) against the layer order\n", failures > "/dev/stderr"
        exit 1
      }
    }'
