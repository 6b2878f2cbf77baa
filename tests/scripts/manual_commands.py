#!/usr/bin/env python3
"""Checks that every command the README and docs/ show for a script of this
repository still runs as shown: the script exists, the variables set before
it are read, and it takes the arguments given. Each script is run with
QEL_ARGS_ONLY=1, which makes it stop once it has taken its arguments, before
it installs, builds or starts anything; the example client's arguments go
through its own parser. Commands of other tools (curl, cmake, cp) are left
alone. Every file of the repository a page names in inline code must exist.

    manual_commands.py BIN_DIR SOURCE_DIR
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

SCRIPT_PREFIXES = ("scripts/", "bench/", "examples/", ".ci/")
# Read by libraries, not by the node or the scripts.
LIBRARY_VARIABLES = {"SSL_CERT_FILE", "MALLOC_CONF", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
ASSIGNMENT = re.compile(r"^([A-Z_][A-Z0-9_]*)=(.*)$", re.S)
PLACEHOLDER = re.compile(r"^[A-Z][A-Z0-9_]*(\.\.\.)?$")
FENCE = re.compile(r"^\s*```")
# The fewest commands the manual shows; fewer found means the reading broke.
FEWEST_COMMANDS = 20


def code_commands(text):
    """(line number, command) of every line of a fenced or indented code
    block, lines ending in a backslash joined with the next."""
    lines = text.split("\n")
    commands = []
    fenced = False
    in_block = False
    pending = None
    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        indented = line.startswith("    ") and line.strip()
        previous_blank = number < 2 or not lines[number - 2].strip()
        in_block = fenced or (indented and (in_block or previous_blank))
        if not in_block:
            pending = None
            continue
        body = line.strip()
        if pending is not None:
            pending = (pending[0], pending[1] + " " + body)
        else:
            pending = (number, body)
        if pending[1].endswith("\\"):
            pending = (pending[0], pending[1][:-1].rstrip())
            continue
        commands.append(pending)
        pending = None
    return commands


REPO_PATH = re.compile(r"^[A-Za-z0-9_.][A-Za-z0-9_./-]*/[A-Za-z0-9_.-]+\.(sh|py|cc|h|md|conf)$")


def missing_paths(text, source):
    """(line number, path) of every file of this repository the page names
    in inline code that does not exist."""
    missing = []
    for number, line in enumerate(text.split("\n"), 1):
        for span in re.findall(r"`([^`]+)`", line):
            if REPO_PATH.match(span) and not (source / span).exists():
                missing.append((number, span))
    return missing


def inline_commands(text):
    """(line number, command) of inline code naming a script with arguments
    outside code blocks, the usages of tables and prose."""
    found = []
    in_code = set(number for number, _ in code_commands(text))
    for number, line in enumerate(text.split("\n"), 1):
        if number in in_code:
            continue
        for span in re.findall(r"`([^`]+)`", line):
            if span.startswith(SCRIPT_PREFIXES) and " " in span:
                found.append((number, span.replace("\\|", "|")))
    return found


def instantiate(words, bin_dir):
    """The words with the manual's placeholders filled in, optional ones
    left out; None when a placeholder has no value to give."""
    node = os.path.join(bin_dir, "qel-storage-server")
    out = []
    for word in words:
        if word.startswith("["):
            continue
        if word in ("BIN_DIR", "build/bin"):
            out.append(bin_dir)
        elif word in ("NODE_BIN", "NODE_BIN...", "build/bin/qel-storage-server"):
            out.append(node)
        elif word.startswith("build/bin/"):
            out.append(os.path.join(bin_dir, word[len("build/bin/"):]))
        elif PLACEHOLDER.match(word) or "..." in word or word.startswith("<"):
            return None
        else:
            out.append(word)
    return out


def variable_is_read(name, script, source):
    if name in LIBRARY_VARIABLES:
        return True
    places = [script] + sorted(source.glob("scripts/*.sh")) + sorted(source.glob("bench/*.sh"))
    if not name.startswith("QEL_"):
        places += sorted(source.glob("app/*.cc"))
    return any(name in path.read_text(errors="replace") for path in places if path.is_file())


def run_example(script, args, source):
    # The example's own parser takes the arguments; the run stops there. A
    # host without the websockets module still parses: it is not needed yet.
    probe = (
        "import argparse, runpy, sys, types\n"
        "try:\n    import websockets\n"
        "except ImportError:\n    sys.modules['websockets'] = types.ModuleType('websockets')\n"
        "parse = argparse.ArgumentParser.parse_args\n"
        "def parse_then_stop(self, *a, **k):\n"
        "    parse(self, *a, **k)\n    raise SystemExit(0)\n"
        "argparse.ArgumentParser.parse_args = parse_then_stop\n"
        "sys.argv = sys.argv[1:]\n"
        "runpy.run_path(sys.argv[0], run_name='__main__')\n")
    return subprocess.run([sys.executable, "-c", probe, str(script)] + args, cwd=source,
                          capture_output=True, text=True, timeout=60)


def check(command, bin_dir, source):
    """None when the command runs as shown (or is not ours to check), else
    what is wrong; the second value says whether it was checked."""
    if "$(" in command or "`" in command:
        return None, False
    ours = False
    for part in command.split("&&"):
        if not any(prefix in part for prefix in SCRIPT_PREFIXES + ("build/bin/",)):
            continue
        try:
            words = shlex.split(part, comments=True)
        except ValueError as error:
            return f"cannot be read as a shell command: {error}", True
        if words and words[0] == "time":
            words = words[1:]
        assignments = {}
        while words and ASSIGNMENT.match(words[0]):
            name, value = ASSIGNMENT.match(words[0]).groups()
            assignments[name] = value
            words = words[1:]
        if not words:
            continue
        program = words[0]
        if program.startswith("build/bin/"):
            filled = instantiate(words, bin_dir)
            if filled is None:
                return None, False
            if not os.access(filled[0], os.X_OK):
                return f"{program} is not built into {bin_dir}", True
            for word in words[1:]:
                if "/" in word and not word.startswith("-") and not (source / word).exists():
                    return f"{word} does not exist", True
            return None, True
        if not program.startswith(SCRIPT_PREFIXES):
            continue
        ours = True
        script = source / program
        if not script.is_file():
            return f"{program} does not exist", True
        for name in assignments:
            if not variable_is_read(name, script, source):
                return f"{name} is read by no script and not by the node", True
        filled = instantiate(words, bin_dir)
        if filled is None:
            return None, False
        args = filled[1:]
        if program.endswith(".py"):
            result = run_example(script, args, source)
        else:
            text = script.read_text(errors="replace")
            if "QEL_ARGS_ONLY" not in text and "harness_args_taken" not in text:
                return f"{program} does not stop at QEL_ARGS_ONLY=1: its arguments cannot be checked", True
            env = dict(os.environ, QEL_ARGS_ONLY="1", **assignments)
            result = subprocess.run(["bash", str(script)] + args, cwd=source, env=env,
                                    capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            said = (result.stderr or result.stdout).strip().splitlines()
            return f"{program} refuses {args}: {said[-1] if said else result.returncode}", True
    return None, ours


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir = os.path.abspath(sys.argv[1])
    source = Path(sys.argv[2]).resolve()
    pages = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    failures = []
    checked = 0
    for page in pages:
        text = page.read_text()
        for number, command in code_commands(text) + inline_commands(text):
            problem, was_checked = check(command, bin_dir, source)
            checked += was_checked
            if was_checked and not problem:
                print(f"ok {page.relative_to(source)}:{number}: {command}")
            if problem:
                failures.append(f"{page.relative_to(source)}:{number}: {command}\n  {problem}")
        for number, path in missing_paths(text, source):
            failures.append(f"{page.relative_to(source)}:{number}: {path}\n  no such file")
    for failure in failures:
        print(failure)
    if checked < FEWEST_COMMANDS:
        print(f"only {checked} commands found in the manual; expected at least {FEWEST_COMMANDS}")
        return 1
    print(f"{checked} commands of the manual checked, {len(failures)} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
