#!/usr/bin/env python3
"""Checks that every command the README and docs/ show still runs as shown,
and that every name they give a reader to type is one the node or a script
of this repository takes:

- a script of this repository exists and takes the arguments given: each
  is run with QEL_ARGS_ONLY=1, which makes it stop once it has taken its
  arguments, before it installs, builds or starts anything; the example
  client's arguments go through its own parser;
- a program of build/bin exists in BIN_DIR and the paths it is given exist;
- a variable set in front of a script or program is read, by its whole
  name, by that script or one it runs (by the node when the script runs
  it), or by that program; a variable named anywhere in inline code is read
  by some script or by the node;
- a health or admin route (`GET /readyz`, a curl URL) is one the node
  answers;
- a `ctest -R` filter matches some test of the build;
- a path under var/ given to mv, or named in inline code, is one the node or
  a script makes (or one a `mkdir` of the same block made);
- every file of the repository named in inline code exists.

    manual_commands.py BIN_DIR SOURCE_DIR
"""

import functools
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

SCRIPT_PREFIXES = ("scripts/", "bench/", "examples/", ".ci/")
NODE_PROGRAM = "qel-storage-server"
# The node's own sources: the variables it reads and the names it makes.
NODE_DIRS = ("app", "transport", "protocol", "business", "storage", "relay", "system",
             "telemetry", "json_input")
# Read by libraries, not by the node or the scripts.
LIBRARY_VARIABLES = {"SSL_CERT_FILE", "MALLOC_CONF", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
ASSIGNMENT = re.compile(r"^([A-Z_][A-Z0-9_]*)=(.*)$", re.S)
PLACEHOLDER = re.compile(r"^[A-Z][A-Z0-9_]*(\.\.\.)?$")
# Variables of this system as a reader would set them.
OUR_VARIABLE = re.compile(r"^(QEL|STORAGE|VELMO_STORAGE)_[A-Z0-9_]*[A-Z0-9]$")
FENCE = re.compile(r"^\s*```")
HTTP_URL = re.compile(r"https?://[^/\s\"']+(/[^\s\"'?#]*)?")
# A path of a route as inline code names it: lowercase words and slashes.
ROUTE_PATH = re.compile(r"^/[a-z][a-z0-9_-]*(/[a-z][a-z0-9_-]*)*$")
HOST_PATH_PREFIXES = ("/proc/", "/sys/", "/dev/", "/etc/", "/usr/", "/var/", "/tmp/")
# The fewest commands the manual shows; fewer found means the reading broke.
FEWEST_COMMANDS = 20


def whole_name(name):
    return r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])"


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


def code_blocks(text):
    """The commands of code_commands grouped by block: a block ends at a
    line number gap larger than the lines a command took."""
    blocks = []
    last = None
    for number, command in code_commands(text):
        if last is None or number - last > command.count(" ") + 2:
            blocks.append([])
        blocks[-1].append((number, command))
        last = number
    return blocks


def inline_spans(text, skip_lines=()):
    """(line number, span) of inline code outside code blocks."""
    for number, line in enumerate(text.split("\n"), 1):
        if number in skip_lines:
            continue
        for span in re.findall(r"`([^`]+)`", line):
            yield number, span.replace("\\|", "|")


REPO_PATH = re.compile(r"^[A-Za-z0-9_.][A-Za-z0-9_./-]*/[A-Za-z0-9_.-]+\.(sh|py|cc|h|md|conf)$")


class Repository:
    """What the checks read of the repository and the build, each read once."""

    def __init__(self, bin_dir, source):
        self.bin_dir = bin_dir
        self.source = source

    @functools.cached_property
    def node_texts(self):
        texts = []
        for folder in NODE_DIRS:
            for path in sorted((self.source / folder).glob("*")):
                if path.suffix in (".cc", ".h"):
                    texts.append(path.read_text(errors="replace"))
        return texts

    @functools.cached_property
    def node_literals(self):
        return "\n".join(lit for text in self.node_texts for lit in re.findall(r'"([^"\n]*)"', text))

    @functools.cached_property
    def program_literals(self):
        """String literals of every C++ source: any program of build/bin."""
        found = []
        for path in sorted(self.source.rglob("*")):
            if path.suffix in (".cc", ".h") and "build" not in path.relative_to(self.source).parts[0]:
                found += re.findall(r'"([^"\n]*)"', path.read_text(errors="replace"))
        return "\n".join(found)

    @functools.cached_property
    def script_files(self):
        files = []
        for folder in ("scripts", "bench", "examples", ".ci"):
            files += [p for p in sorted((self.source / folder).glob("*")) if p.is_file()]
        return files

    @functools.lru_cache(maxsize=None)
    def text(self, path):
        return path.read_text(errors="replace")

    @functools.lru_cache(maxsize=None)
    def code(self, path):
        """A script's text without its comment lines: what it runs and reads."""
        lines = self.text(path).split("\n")
        return "\n".join(line for line in lines if not line.lstrip().startswith("#"))

    @functools.lru_cache(maxsize=None)
    def scripts_run_by(self, script):
        """The script and every script of the repository it runs, and they in
        turn run."""
        seen = {script}
        todo = [script]
        while todo:
            text = self.code(todo.pop())
            for other in self.script_files:
                if other in seen:
                    continue
                relative = str(other.relative_to(self.source))
                named = re.search(whole_name(relative), text) or re.search(
                    r"/" + re.escape(other.name) + r"(?![A-Za-z0-9_.-])", text)
                if named:
                    seen.add(other)
                    todo.append(other)
        return frozenset(seen)

    def script_reads(self, path, name):
        text = self.code(path)
        return bool(re.search(r"\$\{?" + re.escape(name) + r"(?![A-Za-z0-9_])", text) or
                    re.search(r"[\"']" + re.escape(name) + r"[\"']", text))

    def node_reads(self, name):
        return re.search(r"(?m)^" + re.escape(name) + r"$", self.node_literals) is not None

    def program_reads(self, name):
        return re.search(r"(?m)^" + re.escape(name) + r"$", self.program_literals) is not None

    def read_by_script(self, name, script):
        """Whether `script`, a script it runs, or the node one of them runs,
        reads the variable."""
        if name in LIBRARY_VARIABLES:
            return True
        run = self.scripts_run_by(script)
        if any(self.script_reads(path, name) for path in run):
            return True
        runs_node = any(NODE_PROGRAM in self.code(p) or "NODE_BIN" in self.code(p) for p in run)
        return runs_node and self.node_reads(name)

    def read_anywhere(self, name):
        if name in LIBRARY_VARIABLES or self.node_reads(name):
            return True
        return any(self.script_reads(path, name) for path in self.script_files)

    @functools.cached_property
    def routes(self):
        text = self.text(self.source / "transport" / "health_routes.cc")
        return set(re.findall(r'target == "(/[^"]*)"', text))

    @functools.cached_property
    def build_dir(self):
        return Path(self.bin_dir).parent

    @functools.lru_cache(maxsize=None)
    def tests_matching(self, pattern):
        result = subprocess.run(["ctest", "--test-dir", str(self.build_dir), "-N", "-R", pattern],
                                capture_output=True, text=True, timeout=60)
        found = re.search(r"Total Tests: (\d+)", result.stdout)
        return int(found.group(1)) if found else 0

    @functools.cached_property
    def made_names(self):
        """Text in which a name the node or a script makes under var/ is a
        whole word: the node's literals, the shipped configuration and the
        scripts."""
        parts = [self.node_literals, self.text(self.source / "config" / "qel-storage.conf")]
        parts += [self.text(p) for p in self.script_files if p.suffix in (".sh", ".py", "")]
        return "\n".join(parts)

    def path_is_made(self, path, created=()):
        """None when every named part of a var/ path is one the node or a
        script makes (or lies under a directory in `created`), else the part
        that is not."""
        clean = path.rstrip("/")
        if any(clean == c or clean.startswith(c + "/") for c in created):
            return None
        for part in clean.split("/")[1:]:
            if "<" in part:
                suffix = re.sub(r"^.*>", "", part)
                if suffix and not re.search(re.escape(suffix) + r"(?![A-Za-z0-9_])", self.made_names):
                    return part
                continue
            if not re.search(r"(?<![A-Za-z0-9_-])" + re.escape(part) + r"(?![A-Za-z0-9_-])",
                             self.made_names):
                return part
        return None

    @functools.lru_cache(maxsize=None)
    def run_script(self, program, args, assignments):
        script = self.source / program
        if program.endswith(".py"):
            return run_example(script, list(args), self.source)
        env = dict(os.environ, QEL_ARGS_ONLY="1", **dict(assignments))
        return subprocess.run(["bash", str(script)] + list(args), cwd=self.source, env=env,
                              capture_output=True, text=True, timeout=60)


def missing_paths(text, source):
    """(line number, path) of every file of this repository the page names
    in inline code that does not exist."""
    return [(number, span) for number, span in inline_spans(text)
            if REPO_PATH.match(span) and not (source / span).exists()]


def inline_commands(text):
    """(line number, command) of inline code naming a script with arguments
    outside code blocks, the usages of tables and prose."""
    in_code = set(number for number, _ in code_commands(text))
    return [(number, span) for number, span in inline_spans(text, in_code)
            if span.startswith(SCRIPT_PREFIXES) and " " in span]


def instantiate(words, bin_dir):
    """The words with the manual's placeholders filled in, optional ones
    left out; None when a placeholder has no value to give."""
    node = os.path.join(bin_dir, NODE_PROGRAM)
    out = []
    for word in words:
        if word.startswith("["):
            continue
        if word in ("BIN_DIR", "build/bin"):
            out.append(bin_dir)
        elif word in ("NODE_BIN", "NODE_BIN...", "build/bin/" + NODE_PROGRAM):
            out.append(node)
        elif word.startswith("build/bin/"):
            out.append(os.path.join(bin_dir, word[len("build/bin/"):]))
        elif PLACEHOLDER.match(word) or "..." in word or word.startswith("<"):
            return None
        else:
            out.append(word)
    return out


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


def split_words(part):
    """The words of one simple command, with a command substitution kept as
    one opaque word; None when it cannot be read."""
    part = re.sub(r"\$\([^()]*\)", "SUBSTITUTED", part)
    return shlex.split(part, comments=True)


def check_route(repo, path):
    if path in repo.routes:
        return None
    return f"{path} is not a route of the node (transport/health_routes.cc)"


def check_tool(words, repo, created):
    """Commands of other tools that name the node's routes, tests or files."""
    tool = words[0]
    if tool == "curl":
        for word in words[1:]:
            url = HTTP_URL.fullmatch(word)
            if url:
                return check_route(repo, url.group(1) or "/")
    elif tool == "ctest":
        for index, word in enumerate(words):
            pattern = word[3:] if word.startswith("-R=") else None
            if word == "-R" and index + 1 < len(words):
                pattern = words[index + 1]
            if pattern is not None and repo.tests_matching(pattern) == 0:
                return f"ctest -R {pattern} matches no test of {repo.build_dir}"
    elif tool == "mkdir":
        created.update(w.rstrip("/") for w in words[1:] if not w.startswith("-"))
    elif tool in ("mv", "cp"):
        paths = [w for w in words[1:] if not w.startswith("-")]
        for index, path in enumerate(paths):
            if not path.startswith("var/"):
                continue
            # The last is where it goes: a directory made just before may do.
            made = created if index == len(paths) - 1 else ()
            part = repo.path_is_made(path, made)
            if part is not None:
                return f"{path}: {part} is made by neither the node nor a script"
    return None


def check(command, repo, created):
    """(problem, checked): problem None when the command runs as shown (or
    is not ours to check); checked whether it was one of ours."""
    ours = False
    for part in re.split(r"&&|;", command):
        try:
            words = split_words(part)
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
        if program in ("curl", "ctest", "mkdir", "mv", "cp"):
            problem = check_tool(words, repo, created)
            if problem or program in ("curl", "ctest") or "var/" in part:
                ours = True
            if problem:
                return problem, True
            continue
        if program.startswith("build/bin/"):
            ours = True
            filled = instantiate(words, repo.bin_dir)
            if filled is None:
                continue
            if not os.access(filled[0], os.X_OK):
                return f"{program} is not built into {repo.bin_dir}", True
            read = repo.node_reads if program.endswith("/" + NODE_PROGRAM) else repo.program_reads
            for name in assignments:
                if name not in LIBRARY_VARIABLES and not read(name):
                    return f"{name} is not read by {program}", True
            for word in words[1:]:
                if "/" in word and not word.startswith("-") and not (repo.source / word).exists():
                    return f"{word} does not exist", True
            continue
        if not program.startswith(SCRIPT_PREFIXES):
            continue
        ours = True
        script = repo.source / program
        if not script.is_file():
            return f"{program} does not exist", True
        for name in assignments:
            if not repo.read_by_script(name, script):
                return f"{name} is read neither by {program} nor by what it runs", True
        filled = instantiate(words, repo.bin_dir)
        if filled is None:
            continue
        args = filled[1:]
        if not program.endswith(".py"):
            text = repo.text(script)
            if "QEL_ARGS_ONLY" not in text and "harness_args_taken" not in text:
                return f"{program} does not stop at QEL_ARGS_ONLY=1: its arguments cannot be checked", True
        result = repo.run_script(program, tuple(args), tuple(sorted(assignments.items())))
        if result.returncode != 0:
            said = (result.stderr or result.stdout).strip().splitlines()
            return f"{program} refuses {args}: {said[-1] if said else result.returncode}", True
    return None, ours


def check_span(span, repo):
    """Inline code outside code blocks that names a variable, a route or a
    path under var/; None when it is one the node or a script takes."""
    method = re.match(r"^(GET|POST) (\S+)", span)
    if method:
        return check_route(repo, method.group(2))
    if ROUTE_PATH.match(span) and not span.startswith(HOST_PATH_PREFIXES):
        return check_route(repo, span)
    name = span.split("=", 1)[0]
    if OUR_VARIABLE.match(name) and not repo.read_anywhere(name):
        return f"{name} is read by no script and not by the node"
    if span.startswith("var/"):
        part = repo.path_is_made(span)
        if part is not None:
            return f"{span}: {part} is made by neither the node nor a script"
    return None


def check_page(page, text, repo):
    """(commands checked, failures) of one page."""
    failures = []
    checked = 0
    name = page.relative_to(repo.source) if page.is_relative_to(repo.source) else page.name
    for block in code_blocks(text):
        created = set()
        for number, command in block:
            problem, was_checked = check(command, repo, created)
            checked += was_checked
            if problem:
                failures.append(f"{name}:{number}: {command}\n  {problem}")
    for number, command in inline_commands(text):
        problem, was_checked = check(command, repo, set())
        checked += was_checked
        if problem:
            failures.append(f"{name}:{number}: {command}\n  {problem}")
    in_code = set(number for number, _ in code_commands(text))
    for number, span in inline_spans(text, in_code):
        problem = check_span(span, repo)
        if problem:
            failures.append(f"{name}:{number}: `{span}`\n  {problem}")
    for number, path in missing_paths(text, repo.source):
        failures.append(f"{name}:{number}: {path}\n  no such file")
    return checked, failures


def check_pages(pages, repo):
    """(commands checked, failures) of the pages, each (path, text)."""
    checked = 0
    failures = []
    for page, text in pages:
        page_checked, page_failures = check_page(page, text, repo)
        checked += page_checked
        failures += page_failures
    if checked < FEWEST_COMMANDS:
        failures.append(f"only {checked} commands found in the manual; expected at least "
                        f"{FEWEST_COMMANDS}")
    return checked, failures


def manual_pages(source):
    return [source / "README.md"] + sorted((source / "docs").glob("*.md"))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    repo = Repository(os.path.abspath(sys.argv[1]), Path(sys.argv[2]).resolve())
    pages = [(page, page.read_text()) for page in manual_pages(repo.source)]
    checked, failures = check_pages(pages, repo)
    for failure in failures:
        print(failure)
    print(f"{checked} commands of the manual checked, {len(failures)} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
