"""Mutation testing of src/: does the suite catch small, realistic faults?

Run through scripts/mutate, inside its virtual environment (.venv-mutate).

    scripts/mutate                         every mutant of mutation/mutants.toml, the whole suite each
    scripts/mutate --only ID[,ID...]       those mutants
    scripts/mutate -- -k encoder           a pytest selection instead of the whole suite
    scripts/mutate --jobs 4                four mutants at a time, each in an environment of its own
    scripts/mutate --generate [FILE...]    universalmutator's candidates, into build/mutate/candidates.toml
    scripts/mutate --add CANDIDATE=ID ...  candidates kept in mutation/mutants.toml under those ids
    scripts/mutate --drop ID ...           kept mutants dropped (a stale one, before its fresh candidate is added)

A mutant is one textual change of one file of src/: its exact original text,
the replacement, and which occurrence of the original it is (of how many at
the time it was kept), so that edits elsewhere in the file leave it valid. A
mutant whose original is no longer there, or is there a different number of
times, is reported as stale and not run.

Each mutant is applied to a private copy of CMakeLists.txt and src/ (the
work tree is never written), built incrementally in one build directory
(build/mutate), and the module it makes is copied over the one installed in
the virtual environment. The suite then runs with -x; a plugin checks, in that
same run, that the module imported is the file just built (by its SHA-256),
and records the first failing test. The copy is put back after each mutant,
whatever happens, and the unmutated module reinstalled at the end.

With --jobs N, N mutants run at a time. The first job is the one above; each
other job has its own directory build/mutate/job<n> (copy, build, logs, the
suite's temporary files) and its own virtual environment there, which holds a
copy of the installed package and reads every other package from this
environment's site-packages, so that each job's module is its own. Every job
runs the suite on its unmutated module first.

Outcomes: caught (a test failed, the suite crashed or timed out), survived,
same binary (the mutant compiles to the very same module: no caller can tell),
not built (the mutant does not compile), stale. A kept mutant may carry
`equivalent = "..."`: why no caller can tell it from the module; it is
expected to survive. The exit status is 0 when every mutant is caught, or
survives as documented, or compiles to the same binary.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import filecmp
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HERE = ROOT / "mutation"
MUTANTS = HERE / "mutants.toml"
RULES = HERE / "realistic.rules"
BUILD = ROOT / "build" / "mutate"
TREE = BUILD / "tree"  # the private copy that mutants are applied to
CMAKE = BUILD / "cmake"
CANDIDATES = BUILD / "candidates.toml"
RESULTS = BUILD / "results.tsv"
LOGS = BUILD / "logs"  # the suite's output under each mutant
BIN = Path(sys.executable).parent

# What is copied into the private tree: what the build reads.
TREE_FILES = ["CMakeLists.txt"]
TREE_DIRS = ["src"]
# Sources that the generator mutates. lines.def is also the tests' table of
# lines, and read by them from the work tree; exports.map is a linker script.
MUTABLE_SUFFIXES = (".cpp", ".hpp")


# ---------------------------------------------------------------------------
# Mutants


@dataclasses.dataclass
class Mutant:
    id: str
    file: str  # relative to the repository root
    original: str
    replacement: str
    occurrence: int = 1  # 1-based, among the original's occurrences in the file
    occurrences: int = 1  # how many there were when the mutant was kept
    rule: str = ""  # the universalmutator rule it came from
    equivalent: str = ""  # why no caller can tell it from the module, when it cannot

    def change(self, width=56):
        """The changed part, for the table: what differs, widened to the words around it."""
        a, b = self.original, self.replacement
        start = 0
        while start < min(len(a), len(b)) and a[start] == b[start]:
            start += 1
        end = 0
        while end < min(len(a), len(b)) - start and a[-1 - end] == b[-1 - end]:
            end += 1
        # Whole words; a word on either side too when the change is an operator.
        for words in (1, 2):
            while start > 0 and not a[start - 1].isspace():
                start -= 1
            while end > 0 and not a[len(a) - end].isspace():
                end -= 1
            if words == 2 or len(a) - end - start > 3:
                break
            start, end = max(0, start - 1), max(0, end - 1)
        old = a[start:len(a) - end].strip() or "(nothing)"
        new = b[start:len(b) - end].strip() or "(nothing)"
        text = re.sub(r"\s+", " ", f"{old} -> {new}")
        return text if len(text) <= width else text[: width - 3] + "..."


def toml_string(value):
    # A JSON string of ASCII text is a TOML basic string.
    return json.dumps(value, ensure_ascii=True)


def write_mutants(path, mutants, header):
    lines = [header.rstrip("\n"), ""]
    for m in mutants:
        lines.append("[[mutant]]")
        for field in dataclasses.fields(Mutant):
            value = getattr(m, field.name)
            if field.name in ("rule", "equivalent") and not value:
                continue
            lines.append(f"{field.name} = {value if isinstance(value, int) else toml_string(value)}")
        lines.append("")
    path.write_text("\n".join(lines))


def read_mutants(path):
    with open(path, "rb") as f:
        entries = tomllib.load(f).get("mutant", [])
    mutants = [Mutant(**entry) for entry in entries]
    ids = [m.id for m in mutants]
    duplicates = sorted({i for i in ids if ids.count(i) > 1})
    if duplicates:
        sys.exit(f"error: {path}: ids used twice: {', '.join(duplicates)}")
    return mutants


def occurrences(text, original):
    """Start offsets of the non-overlapping occurrences of `original` in `text`."""
    found, at = [], text.find(original)
    while at >= 0:
        found.append(at)
        at = text.find(original, at + len(original))
    return found


def mutated(text, mutant):
    """The file's text with the mutant applied, or (None, why) when it no longer applies."""
    found = occurrences(text, mutant.original)
    if not found:
        return None, "original text not found"
    if len(found) != mutant.occurrences:
        return None, f"original text found {len(found)} times, {mutant.occurrences} when kept"
    at = found[mutant.occurrence - 1]
    return text[:at] + mutant.replacement + text[at + len(mutant.original):], ""


# ---------------------------------------------------------------------------
# Generating candidates with universalmutator


def describe(lines, index, new_line):
    """The original and replacement text for a change of line `index` to `new_line`,
    widened by whole lines around it until the original is unique in the file."""
    text = "".join(lines)
    old_line = lines[index]
    indent = old_line[: len(old_line) - len(old_line.lstrip())]
    new_line = new_line if new_line.endswith("\n") else new_line + "\n"
    before, after = [], []
    original = old_line[len(indent):].rstrip("\n")
    replacement = (new_line[len(indent):] if new_line.startswith(indent) else new_line.lstrip()).rstrip("\n")
    widen = [(-1, k) for k in range(1, 4)] + [(+1, k) for k in range(1, 4)]
    candidates = [(original, replacement)]
    for direction, k in widen:
        if direction < 0:
            if index - k < 0:
                continue
            first = lines[index - k]
            head = first.lstrip() + "".join(lines[index - k + 1:index])
            candidates.append((head + old_line.rstrip("\n"), head + new_line.rstrip("\n")))
        else:
            if index + k >= len(lines):
                continue
            tail = "".join(lines[index + 1:index + k + 1]).rstrip("\n")
            candidates.append((original + "\n" + tail, replacement + "\n" + tail))
    offset = len("".join(lines[:index])) + len(indent)
    for original, replacement in candidates:
        found = occurrences(text, original)
        if len(found) == 1:
            return original, replacement, 1, 1
    original, replacement = candidates[0]
    found = occurrences(text, original)
    return original, replacement, found.index(offset) + 1 if offset in found else 1, len(found)


def generate(files):
    rules = {i + 1: line.rstrip("\n") for i, line in enumerate(RULES.read_text().splitlines(True))}
    candidates = []
    per_file = {}
    for path in files:
        relative = path.resolve().relative_to(ROOT).as_posix()
        with tempfile.TemporaryDirectory() as work:
            # universalmutator writes its scratch copy into the current directory.
            proc = subprocess.run(
                [str(BIN / "mutate"), str(path.resolve()), "--only", str(RULES), "--noCheck", "--mutateInStrings",
                 "--showRules", "--mutantDir", work],
                cwd=work, capture_output=True, text=True,
            )
            if proc.returncode != 0:
                sys.exit(f"error: universalmutator failed on {relative}:\n{proc.stdout}\n{proc.stderr}")
            lines = path.read_text().splitlines(True)
            made = re.findall(r"\(FROM: .*?:(\d+)\)\.\.\.VALID \[written to (\S+)\]", proc.stdout)
            for rule_line, mutant_file in made:
                changed = Path(mutant_file).read_text().splitlines(True)
                diff = [i for i, (a, b) in enumerate(zip(lines, changed)) if a != b]
                if len(changed) != len(lines) or len(diff) != 1:
                    continue  # one changed line is all these rules make
                original, replacement, occurrence, count = describe(lines, diff[0], changed[diff[0]])
                n = per_file.get(relative, 0) + 1
                per_file[relative] = n
                candidates.append(Mutant(
                    id=f"{Path(relative).name}:{n}", file=relative, original=original, replacement=replacement,
                    occurrence=occurrence, occurrences=count, rule=rules.get(int(rule_line), ""),
                ))
    BUILD.mkdir(parents=True, exist_ok=True)
    write_mutants(CANDIDATES, candidates, "# Candidates made by `scripts/mutate --generate`; keep some with --add.")
    print(f"{'file':28} {'candidates':>10}")
    for relative, n in per_file.items():
        print(f"{relative:28} {n:10}")
    print(f"{len(candidates)} candidates in {CANDIDATES.relative_to(ROOT)}")


def kept_mutants():
    """The kept mutants, and the comment that heads their file."""
    if not MUTANTS.exists():
        return [], "# Kept mutants.\n"
    return read_mutants(MUTANTS), MUTANTS.read_text().split("[[mutant]]")[0]


def drop(ids):
    kept, header = kept_mutants()
    unknown = sorted(set(ids) - {m.id for m in kept})
    if unknown:
        sys.exit(f"error: no mutant {', '.join(unknown)} in {MUTANTS.relative_to(ROOT)}")
    kept = [m for m in kept if m.id not in ids]
    write_mutants(MUTANTS, kept, header)
    print(f"{len(kept)} mutants in {MUTANTS.relative_to(ROOT)}")


def add(pairs):
    candidates = {m.id: m for m in read_mutants(CANDIDATES)}
    kept, header = kept_mutants()
    ids = {m.id for m in kept}
    for pair in pairs:
        candidate, _, new_id = pair.partition("=")
        if candidate not in candidates or not new_id or new_id in ids:
            sys.exit(f"error: {pair}: an unknown candidate, or an id missing or already kept")
        kept.append(dataclasses.replace(candidates[candidate], id=new_id))
        ids.add(new_id)
    write_mutants(MUTANTS, kept, header)
    print(f"{len(kept)} mutants in {MUTANTS.relative_to(ROOT)}")


# ---------------------------------------------------------------------------
# Jobs: where a mutant is built and the suite run against it


class Job:
    """A build directory with its private tree, and the environment whose
    installed module the builds replace."""

    def __init__(self, number):
        self.number = number
        # The first job is this environment and build/mutate itself, as a run
        # of one job at a time has always used them.
        self.dir = BUILD if number == 1 else BUILD / f"job{number}"
        self.python = Path(sys.executable) if number == 1 else self.dir / "venv" / "bin" / "python"
        self.tree = self.dir / "tree"
        self.cmake = self.dir / "cmake"
        self.installed = None
        self.pristine = ""
        self.proc = None  # the suite running now, ended if the run is interrupted

    def __str__(self):
        return f"job {self.number}"


def site_packages(python):
    proc = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                          capture_output=True, text=True, check=True)
    return Path(proc.stdout.strip())


def prepare_environment(job, shared_site, package):
    """The job's own environment: this interpreter, this environment's
    packages through a .pth file, and a fresh copy of the installed package
    ahead of them."""
    job.dir.mkdir(parents=True, exist_ok=True)
    if not job.python.exists():
        run_logged([sys.executable, "-m", "venv", "--without-pip", str(job.dir / "venv")],
                   job.dir / "venv.log", f"making the environment of {job}")
    site = site_packages(job.python)
    (site / "shared-with-mutate.pth").write_text(f"{shared_site}\n")
    target = site / package.name
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(package, target, ignore=shutil.ignore_patterns("__pycache__"))


def sync_tree(job):
    """The private tree made equal to the work tree; files already equal are left
    alone, so that their objects stay built."""
    for name in TREE_FILES:
        copy_if_changed(ROOT / name, job.tree / name)
    for name in TREE_DIRS:
        source, target = ROOT / name, job.tree / name
        wanted = {p.relative_to(source) for p in source.rglob("*") if p.is_file()}
        for p in target.rglob("*") if target.exists() else []:
            if p.is_file() and p.relative_to(target) not in wanted:
                p.unlink()
        for relative in wanted:
            copy_if_changed(source / relative, target / relative)


def copy_if_changed(source, target):
    if target.exists() and filecmp.cmp(source, target, shallow=False):
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, target)


def configure(job):
    job.dir.mkdir(parents=True, exist_ok=True)
    launcher = job.dir / "compile-without-werror"
    launcher.write_text(
        "#!/bin/sh\n"
        "# The compiler, with warnings left as warnings: a mutant may leave a variable unused.\n"
        'exec "$@" -Wno-error\n'
    )
    launcher.chmod(0o755)
    if (job.cmake / "build.ninja").exists():
        return
    run_logged(
        [str(BIN / "cmake"), "-S", str(job.tree), "-B", str(job.cmake), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}"],
        job.dir / "configure.log", "configuring the build",
    )


def run_logged(command, log, what):
    with open(log, "w") as out:
        status = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT)
    if status != 0:
        sys.stderr.write(log.read_text()[-4000:])
        sys.exit(f"error: {what} failed (log: {log})")


def build(job):
    """The module built from the job's private tree: its path, or None when it does not compile."""
    log = job.dir / "build.log"
    with open(log, "w") as out:
        status = subprocess.call([str(BIN / "cmake"), "--build", str(job.cmake)], stdout=out,
                                 stderr=subprocess.STDOUT)
    if status != 0:
        return None
    built = sorted(job.cmake.glob("output.*.so"))
    if len(built) != 1:
        sys.exit(f"error: expected one built module in {job.cmake}, found {len(built)}")
    return built[0]


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def installed_module(python):
    """Where an environment's sdk.cli.output lives, found without importing it."""
    BUILD.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(
        [str(python), "-c", "import importlib.util; print(importlib.util.find_spec('sdk.cli.output').origin)"],
        capture_output=True, text=True, check=True, cwd=BUILD,
    )
    return Path(proc.stdout.strip())


def install(built, installed):
    if built.name != installed.name:
        sys.exit(f"error: built {built.name}, but the environment holds {installed.name}")
    staged = installed.with_name(installed.name + ".mutant")
    shutil.copyfile(built, staged)
    os.replace(staged, installed)  # a new file: never rewritten in place under a mapping


# ---------------------------------------------------------------------------
# Running the suite


@dataclasses.dataclass
class Outcome:
    result: str  # caught, survived, same binary, not built, stale, aborted
    first_failure: str = ""
    seconds: float = 0.0


PYTEST_STATUS = {1: "tests failed", 2: "interrupted", 3: "internal error", 4: "usage error", 5: "no tests ran"}


class Void(Exception):
    """The suite did not import the module just built: the run proves nothing."""


class Stopped(Exception):
    """The run is ending: the suite was not run, or was ended, and proves nothing."""


def run_suite(job, expected_sha256, pytest_args, timeout):
    report = job.dir / "probe.json"
    report.unlink(missing_ok=True)
    hypothesis_dir = job.dir / "hypothesis"
    shutil.rmtree(hypothesis_dir, ignore_errors=True)  # no example found under one mutant replays under the next
    env = dict(os.environ)
    env.update(
        MUTATE_REPORT=str(report),
        MUTATE_EXPECTED_SHA256=expected_sha256,
        HYPOTHESIS_STORAGE_DIRECTORY=str(hypothesis_dir),
        PYTHONPATH=os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")]).rstrip(os.pathsep),
    )
    env.pop("VIRTUAL_ENV", None)
    # One hash seed for every run (unless one is given), as for Hypothesis:
    # a run can be repeated, and an order that varies with the seed cannot
    # tell one mutant caught and the next not.
    env.setdefault("PYTHONHASHSEED", "0")
    command = [str(job.python), "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "-p", "mutant_probe",
               "--hypothesis-seed=0", f"--basetemp={job.dir / 'tmp'}", *pytest_args]
    started = time.monotonic()
    log = job.dir / "pytest.log"
    with open(log, "w") as out:
        if STOP.is_set():
            raise Stopped
        job.proc = subprocess.Popen(command, cwd=ROOT, env=env, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        try:
            status = job.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(job.proc.pid, signal.SIGKILL)
            job.proc.wait()
            status = None
        finally:
            job.proc = None
    if STOP.is_set():
        raise Stopped  # ended by stop(), not by the mutant
    seconds = time.monotonic() - started
    probe = json.loads(report.read_text()) if report.exists() else {}
    # The file the import loads is the one just built, and so is the one it
    # loaded, where the import got that far (a mutant may crash it).
    if probe.get("found_sha256") != expected_sha256 or probe.get("imported_sha256") not in (None, expected_sha256):
        raise Void(f"{job}: the suite did not import the module just built (found {probe.get('found')!r}, "
                   f"sha256 {probe.get('found_sha256')!r}; imported {probe.get('imported')!r}, sha256 "
                   f"{probe.get('imported_sha256')!r}; built {expected_sha256}): the run is void\n"
                   f"{log.read_text()[-3000:]}")
    if status is None:
        return Outcome("caught", f"timed out in {probe.get('current') or '?'}", seconds)
    if status == 0:
        return Outcome("survived", "", seconds)
    if probe.get("first_failure"):
        return Outcome("caught", probe["first_failure"], seconds)
    where = probe.get("current") or "?"
    if status < 0 or status > 128:
        return Outcome("caught", f"crashed in {where}", seconds)
    # No test reported a failure: pytest itself stopped (an internal error,
    # a RecursionError in its own code, say).
    return Outcome("caught", f"pytest stopped ({PYTEST_STATUS.get(status, status)}) in {where}", seconds)


# ---------------------------------------------------------------------------
# The run


def print_table(rows):
    headers = ("mutant", "file", "change", "result", "first failing test", "s")
    table = [headers] + [
        (m.id, Path(m.file).name, m.change(), o.result + (" (documented)" if o.result == "survived" and m.equivalent
                                                           else ""),
         short_test(o.first_failure), f"{o.seconds:.0f}")
        for m, o in rows
    ]
    widths = [max(len(str(row[i])) for row in table) for i in range(len(headers))]
    for n, row in enumerate(table):
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * width for width in widths))


def short_test(nodeid, width=100):
    text = nodeid.removeprefix("tests/")
    return text if len(text) <= width else text[: width - 3] + "..."


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(description="Mutation testing of src/ (see mutation/mutate.py).")
    parser.add_argument("--only", default="", help="comma-separated mutant ids to run")
    parser.add_argument("--mutants", type=Path, default=MUTANTS, help="the file of mutants")
    parser.add_argument("--jobs", type=int, default=1, help="mutants run at a time, each in its own environment")
    parser.add_argument("--timeout", type=float, default=0,
                        help="seconds a suite run may take (default: four times the unmutated run, at least 180)")
    parser.add_argument("--no-baseline", action="store_true", help="skip the run of the suite on the unmutated module")
    parser.add_argument("--generate", nargs="*", type=Path, metavar="FILE",
                        help="candidates from universalmutator for these files (default: every source in src/)")
    parser.add_argument("--add", nargs="+", metavar="CANDIDATE=ID", help="keep candidates under these ids")
    parser.add_argument("--drop", nargs="+", metavar="ID", help="drop these kept mutants")
    parser.add_argument("pytest_args", nargs="*", help="after --: pytest arguments instead of the whole suite")
    args = parser.parse_args(argv)

    if args.generate is not None:
        files = args.generate or sorted(p for p in (ROOT / "src").iterdir() if p.suffix in MUTABLE_SUFFIXES)
        return generate(files)
    if args.drop:
        return drop(args.drop)
    if args.add:
        return add(args.add)

    mutants = read_mutants(args.mutants)
    if args.only:
        wanted = args.only.split(",")
        unknown = [i for i in wanted if i not in {m.id for m in mutants}]
        if unknown:
            sys.exit(f"error: no mutant {', '.join(unknown)} in {args.mutants}")
        mutants = [m for m in mutants if m.id in wanted]
    if args.jobs < 1:
        sys.exit("error: --jobs takes a count of at least 1")

    # A termination request ends the run the way Ctrl-C does, through the
    # clean-up below. SIGINT is handled even when the run was started with
    # it ignored (in the background, under nohup): an ignored signal is
    # inherited, and the suite sends SIGINT to commands it runs.
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    started = time.monotonic()
    jobs = [Job(n) for n in range(1, min(args.jobs, max(1, len(mutants))) + 1)]
    shared_site = site_packages(sys.executable)
    package = installed_module(sys.executable).parent.parent  # the sdk package
    for job in jobs[1:]:
        prepare_environment(job, shared_site, package)
    outcomes = {}
    queue = list(reversed(mutants))
    failure = None

    def work(job):
        while True:
            with PRINTING:
                if not queue or STOP.is_set():
                    return
                mutant = queue.pop()
            outcome = run_mutant(job, mutant, args.pytest_args, timeout)
            with PRINTING:
                outcomes[mutant.id] = outcome
                print(f"[{len(outcomes)}/{len(mutants)}] {mutant.id}: {outcome.result}"
                      + (f" by {outcome.first_failure}" if outcome.first_failure else "")
                      + f" ({outcome.seconds:.0f} s, {job})", flush=True)

    try:
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            try:
                # Every job first builds its unmutated module and runs the
                # suite on it: green, and the module just built is the one
                # imported.
                timeouts = list(pool.map(lambda job: start_job(job, args), jobs))
                timeout = args.timeout or (max(180.0, 4 * max(timeouts)) if not args.no_baseline else 900.0)
                for future in [pool.submit(work, job) for job in jobs]:
                    future.result()
            except BaseException:
                stop(jobs)  # the other jobs' suites too, before the pool waits for them
                raise
    except KeyboardInterrupt:
        print("interrupted: the mutants run so far follow", file=sys.stderr)
    except Void as void:
        failure = f"error: {void}"
    finally:
        for job in jobs:
            sync_tree(job)  # every mutated file back as it is in the work tree
            rebuilt = build(job)
            if rebuilt is not None and job.installed is not None:
                install(rebuilt, job.installed)
    if failure:
        sys.exit(failure)
    elapsed = time.monotonic() - started
    rows = [(m, outcomes[m.id]) for m in mutants if m.id in outcomes]
    if not rows:
        return 1
    print()
    print_table(rows)
    write_results(rows)
    return summarise(rows, elapsed, args, len(jobs))


def stop(jobs):
    """Ends every suite still running (each is in a session of its own, so that
    Ctrl-C reaches only this process); the jobs then take no more mutants."""
    STOP.set()
    for job in jobs:
        proc = job.proc
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


STOP = threading.Event()  # the run is ending: no job takes another mutant
PRINTING = threading.Lock()  # one job's lines at a time, and the queue of mutants


def start_job(job, args):
    """Builds the job's unmutated module, installs it, and runs the suite on it
    (unless told not to): the seconds that took."""
    sync_tree(job)
    configure(job)
    job.installed = installed_module(job.python)
    built = build(job)
    if built is None:
        sys.exit(f"error: the unmutated sources do not build (log: {job.dir / 'build.log'})")
    job.pristine = sha256(built)
    install(built, job.installed)
    if args.no_baseline:
        return 0.0
    baseline = run_suite(job, job.pristine, args.pytest_args, timeout=3600)
    with PRINTING:
        print(f"unmutated module, {job}: {baseline.result} in {baseline.seconds:.0f} s "
              f"({'whole suite' if not args.pytest_args else ' '.join(args.pytest_args)})", flush=True)
    if baseline.result != "survived":
        sys.exit(f"error: the suite fails on the unmutated module in {job}: {baseline.first_failure}")
    return baseline.seconds


def run_mutant(job, mutant, pytest_args, timeout):
    target = job.tree / mutant.file
    if not (ROOT / mutant.file).exists():
        return Outcome("stale", "file not found")
    original = (ROOT / mutant.file).read_text()
    text, why = mutated(original, mutant)
    if text is None:
        return Outcome("stale", why)
    started = time.monotonic()
    try:
        target.write_text(text)
        built = build(job)
        if built is None:
            return Outcome("not built", "", time.monotonic() - started)
        digest = sha256(built)
        if digest == job.pristine:
            return Outcome("same binary", "", time.monotonic() - started)
        install(built, job.installed)
        outcome = run_suite(job, digest, pytest_args, timeout)
        outcome.seconds = time.monotonic() - started
        # The suite's output, kept for each mutant: how it was caught.
        LOGS.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(job.dir / "pytest.log", LOGS / f"{mutant.id}.log")
        return outcome
    finally:
        target.write_text(original)


def write_results(rows):
    with open(RESULTS, "w") as out:
        out.write("mutant\tfile\tresult\tfirst failing test\tseconds\n")
        for m, o in rows:
            out.write(f"{m.id}\t{m.file}\t{o.result}\t{o.first_failure}\t{o.seconds:.1f}\n")


def summarise(rows, elapsed, args, jobs):
    counts = {}
    for _, o in rows:
        counts[o.result] = counts.get(o.result, 0) + 1
    caught, survived = counts.get("caught", 0), counts.get("survived", 0)
    documented = sum(1 for m, o in rows if o.result == "survived" and m.equivalent)
    unexplained = [m.id for m, o in rows if o.result == "survived" and not m.equivalent]
    wrongly_documented = [m.id for m, o in rows if o.result == "caught" and m.equivalent]
    files = sorted({m.file for m, _ in rows})
    print()
    print(f"mutants: {len(rows)} over {len(files)} files of src/"
          + ("" if not args.pytest_args else f"; suite selection: {' '.join(args.pytest_args)}"))
    print(f"caught: {caught}; survived: {survived} ({documented} documented as equivalent)"
          + "".join(f"; {k}: {v}" for k, v in sorted(counts.items()) if k not in ("caught", "survived")))
    spread = []
    for file in files:
        here = [o.result for m, o in rows if m.file == file]
        spread.append(f"{Path(file).name} {here.count('caught')}/{len(here)}")
    print(f"caught per file: {', '.join(spread)}")
    if caught + survived:
        print(f"caught of those run: {100 * caught / (caught + survived):.0f}%; "
              f"of those not documented as equivalent: {100 * caught / max(1, caught + survived - documented):.0f}%")
    print(f"time: {elapsed / 60:.1f} min, {jobs} at a time; results in {RESULTS.relative_to(ROOT)}, "
          f"the suite's output under each mutant in {LOGS.relative_to(ROOT)}")
    if unexplained:
        print(f"survived without an explanation: {', '.join(unexplained)}")
    if wrongly_documented:
        print(f"caught, though documented as equivalent: {', '.join(wrongly_documented)}")
    problems = unexplained or wrongly_documented or counts.get("stale") or counts.get("not built")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
