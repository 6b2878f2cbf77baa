#!/usr/bin/env bash
# The README's command test fails for each edit of a table of edits, each
# applied to a copy of the README: see manual_edits.py.
#   tests/scripts/manual_edits_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/manual_edits.py" "$1" "$2"
