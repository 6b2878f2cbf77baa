#!/usr/bin/env bash
# Every command the README and docs/ show for a script of this repository
# runs as shown: see manual_commands.py.
#   tests/scripts/manual_commands_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/manual_commands.py" "$1" "$2"
