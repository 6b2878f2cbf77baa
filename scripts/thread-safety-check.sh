#!/usr/bin/env bash
# Checks the node and its tests with clang's lock analysis (-Wthread-safety
# as an error). Compiles to syntax only: nothing is linked or run, the
# analysis needs no code generation.
#
# A lock fault can only show in a source that uses the annotations or
# includes a header that does (guarded members are private to their class),
# so only those sources (in a unity build: the units holding one) are
# checked; QEL_TSA_ALL=1 checks every source.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_TSA_BUILD_DIR:-build-tsa}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DQEL_THREAD_SAFETY=ON -DQEL_BUILD_BENCH=OFF >/dev/null
/usr/bin/python3 - "$build/compile_commands.json" "$(pwd)" "${QEL_TSA_JOBS:-${QEL_BUILD_JOBS:-$(nproc)}}" "${QEL_TSA_ALL:-0}" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys

commands, root, jobs = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])
check_all = sys.argv[4] == "1"
annotated = re.compile(r"GUARDED_BY|REQUIRES\(|EXCLUDES\(|ACQUIRE\(|RELEASE\(|MutexLock|CondVar|telemetry/mutex")

def text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""

def uses_annotations(path):
    source = text(path)
    if path.endswith(".cxx"):  # a unit of the unity build: the sources it includes
        return any(uses_annotations(s) for s in re.findall(r'#include "(/[^"]+)"', source))
    if annotated.search(source):
        return True
    for header in re.findall(r'#include "([^"]+)"', source):
        for base in (root, os.path.dirname(path)):
            if annotated.search(text(os.path.join(base, header))):
                return True
    return False

def check(entry):
    args = shlex.split(entry["command"])
    if "-o" in args:
        at = args.index("-o")
        del args[at:at + 2]
    run = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return entry["file"], run.returncode, run.stderr

# The unity build's units live in the build directory, wherever that is.
sources = [e for e in commands
           if (e["file"].startswith(root + "/") or e["file"].endswith(".cxx"))
           and (check_all or uses_annotations(e["file"]))]
if not sources:
    sys.exit("thread-safety: no unit to check (none found in compile_commands.json)")
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, code, errors in pool.map(check, sources):
        if code != 0:
            failed += 1
            print(f"thread-safety: {name[len(root) + 1:]} failed\n{errors}", flush=True)
print(f"thread-safety: {len(sources) - failed} of {len(sources)} units pass")
sys.exit(1 if failed else 0)
PY
