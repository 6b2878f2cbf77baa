#!/usr/bin/env python3
"""The README's command test catches what a careless edit breaks: each edit
below, applied to a copy of the README, must make manual_commands.py fail,
and the README as it stands must pass.

    manual_edits.py BIN_DIR SOURCE_DIR
"""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import manual_commands  # noqa: E402

# (what the edit breaks, text of the README, the text put in its place). The
# text must stand exactly once in the README: an edit that no longer applies
# fails the test, so the table follows the README.
EDITS = [
    ("a variable in front of a build/bin program renamed",
     "VELMO_STORAGE_SLOT_ROLE=standby", "VELMO_STORAGE_SLOT_ROLES=standby"),
    ("a variable cut to a name that is part of a read one (STORAGE_WS)",
     "    STORAGE_WS_PORT=28991 STORAGE_HEALTH_PORT=28992 QEL_RELAY_DOUBLE_PORT=28993 scripts/start.sh\n",
     "    STORAGE_WS=28991 STORAGE_HEALTH_PORT=28992 QEL_RELAY_DOUBLE_PORT=28993 scripts/start.sh\n"),
    ("a variable cut to a name that is part of a read one (QEL_RELAY)",
     "QEL_RELAY_DOUBLE_PORT=28993 scripts/start.sh\n", "QEL_RELAY=28993 scripts/start.sh\n"),
    ("a variable cut to a name that is part of a read one (QEL_BUILD)",
     "QEL_BUILD_JOBS=2 scripts/test.sh", "QEL_BUILD=2 scripts/test.sh"),
    ("a variable read only by a script the command does not run",
     "QEL_BUILD_JOBS=2 scripts/test.sh", "QEL_JOBS=2 scripts/test.sh"),
    ("a curl admin path the node does not answer",
     "http://127.0.0.1:38992/internal/drain/start", "http://127.0.0.1:38992/internal/drain/begin"),
    ("a ctest -R filter that matches no test",
     "ctest --test-dir build -j2 -R Refusal", "ctest --test-dir build -j2 -R RefusalOfNothing"),
    ("an mv path the node does not make",
     "mv var/data/sync/commits/<id>.json", "mv var/data/sync/commit-records/<id>.json"),
    ("a variable renamed in a table only",
     "| `QEL_SKIP_BUILD` |", "| `QEL_SKIP_BUILDS` |"),
    ("a route renamed in a table only",
     "| `GET /internal/standby-readyz` |", "| `GET /internal/standby-ready` |"),
    ("a script renamed",
     "    scripts/start.sh config/qel-storage.conf\n", "    scripts/begin.sh config/qel-storage.conf\n"),
    ("a script given an argument it refuses",
     "`bench/non_readers.sh build/bin large_reads`", "`bench/non_readers.sh build/bin larger_reads`"),
    ("a file of the repository that does not exist",
     "`tests/scripts/start_side_by_side_test.sh`", "`tests/scripts/side_by_side_test.sh`"),
    ("an argument of the example client it does not take",
     "--url ws://127.0.0.1:38991", "--address ws://127.0.0.1:38991"),
]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    repo = manual_commands.Repository(os.path.abspath(sys.argv[1]), Path(sys.argv[2]).resolve())
    readme = repo.source / "README.md"
    text = readme.read_text()
    wrong = []
    _, failures = manual_commands.check_pages([(readme, text)], repo)
    if failures:
        wrong.append("the README as it stands fails:\n  " + "\n  ".join(failures))
    for what, old, new in EDITS:
        if text.count(old) != 1:
            wrong.append(f"{what}: {old!r} stands {text.count(old)} times in the README, not once")
            continue
        _, failures = manual_commands.check_pages([(readme, text.replace(old, new))], repo)
        if failures:
            print(f"caught: {what}: {failures[0].splitlines()[-1].strip()}")
        else:
            wrong.append(f"{what}: {old!r} -> {new!r} passes the command test")
    for problem in wrong:
        print(problem)
    print(f"{len(EDITS)} edits of the README, {len(wrong)} problems")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
