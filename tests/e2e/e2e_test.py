#!/usr/bin/env python3
"""End-to-end tests: the built kelvor-upgrade run as a process on generated installations.

    e2e_test.py --bin PATH --gen tools/kelvor_sample.py [--preload libkvfault.so] [--update-golden]
                [unittest names, e.g. Ladder FatalCases.test_no_config_file]

With --preload the program runs with its clock fixed (by the test preload library) at the scan date the
generator writes for file base users without an old scan record, so converted trees must equal generated
ones byte for byte. Without it those dates are compared leniently. --update-golden rewrites the golden
files under tests/golden/ from this run instead of comparing; review the diff before committing it.
"""

import argparse
import calendar
import difflib
import os
import pwd
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(os.path.dirname(HERE), "golden")
sys.path.insert(0, HERE)

import tree_dump  # noqa: E402

BIN = GEN = PRELOAD = None
UPDATE_GOLDEN = False
compare_trees = sample_areas = sample_layouts = None

LATEST = "1.12 A47"
STARTS = ["1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40", "1.12 A43", "1.12 A44",
          "1.12 A46"]
# The generator's scan date for file base users without an old scan record, 2011-06-15 14:30:00.
FIXED_CLOCK = calendar.timegm((2011, 6, 15, 14, 30, 0))
TINY = ["--size", "tiny"]
# The installation root the golden tree's records name (the test's own has random characters for the X's).
GOLDEN_ROOT = "/tmp/kelvor-e2e-XXXXXXXX/board/"
# The installation of the golden tree: one theme (and the tiny size's blank theme record), few records.
SMALLEST = ["--size", "tiny", "--seed", "3", "--users", "3", "--mbases", "2", "--fbases", "2",
            "--files-per-listing", "3", "--themes", "1", "--theme-files", "3", "--lastreads", "3"]


def header(revision):
    return ("\nKelvor BBS Data File Updater v1.12 A47\n\n"
            "Current data file version.....: v%s\nLatest data file revision is..: v1.12 A47\n\n" % revision)


UP_TO_DATE = header(LATEST) + "No actions to take, your data files are up to date\n"
UNDO = "kelvor.undo"
# The one stderr line of a run that exits 0 and leaves an undo area.
UNDO_LINE = re.compile(r"\Akelvor-upgrade: the undo area (?P<area>.+)/kelvor\.undo holds (?P<size>[0-9.]+ [A-Za-z]+) "
                       r"in (?P<files>\d+) files? to put the installation back at v(?P<revision>[^:\n]+): "
                       r"kelvor-upgrade --restore puts it back, kelvor-upgrade --discard-undo removes the undo area"
                       r"\n\Z")
CLOSING = ("\nComplete!\n\nNOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
           "      additional steps depending on the version you are upgrading from.\n")


def golden_name(revision):
    return "stdout/from-%s.txt" % revision.replace(" ", "-")


def read_golden(name):
    with open(os.path.join(GOLDEN, name), encoding="ascii") as f:
        return f.read()


def lines_before(text, start):
    """The lines of `text` before the first line that begins with `start`."""
    lines = text.splitlines(keepends=True)
    cut = next(i for i, line in enumerate(lines) if line.startswith(start))
    return "".join(lines[:cut])


def lines_through(text, line):
    """The lines of `text` up to and including `line`."""
    lines = text.splitlines(keepends=True)
    return "".join(lines[:lines.index(line + "\n") + 1])


def revision_of(root):
    with open(os.path.join(root, "kelvor.dat"), "rb") as f:
        head = f.read(9)
    return head[1:1 + head[0]].decode("latin-1")


def snapshot(root):
    dirs, files = tree_dump.walk(root)
    return set(dirs), files


def is_undo(rel):
    """Whether `rel` (relative to the installation directory) is the undo area or lies in it."""
    return rel == UNDO or rel.startswith(UNDO + "/")


def without_undo(dirs, files):
    """A tree's directories and files (or file times) without the undo area: the converted content alone."""
    return type(dirs)(d for d in dirs if not is_undo(d)), {rel: v for rel, v in files.items() if not is_undo(rel)}


def scan_dates_of_run(started, ended):
    """The DosDateTime values the program can have taken from the clock during a run (local time UTC)."""
    values = set()
    for t in range(int(started) - 1, int(ended) + 2):
        tm = time.gmtime(t)
        values.add(sample_layouts.dos_pack(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec))
    return values


def with_run_dates_fixed(files, run_dates):
    """The file map with the file base scan dates taken from the clock replaced by the fixed clock's."""
    fixed = struct.pack("<I", sample_areas.CONVERSION_SCAN_DATE)
    out = dict(files)
    for rel, data in files.items():
        if rel.startswith("data/") and rel.endswith(".scn"):
            buf = bytearray(data)
            for at in range(5, len(buf) - 3, 9):
                if struct.unpack_from("<I", buf, at)[0] in run_dates:
                    buf[at:at + 4] = fixed
            out[rel] = bytes(buf)
    return out


def with_root_as(files, root, fixed):
    """The file map with the installation root `root` written as `fixed`, a path of the same length."""
    assert len(root) == len(fixed), (root, fixed)
    return {rel: data.replace(root.encode(), fixed.encode()) for rel, data in files.items()}


class Case(unittest.TestCase):
    def setUp(self):
        # Always "/tmp/kelvor-e2e-" and 8 characters: the golden tree's paths differ only in those characters.
        self.tmp = tempfile.mkdtemp(prefix="kelvor-e2e-", dir="/tmp")
        self.board = os.path.join(self.tmp, "board")
        self.last_run = (0, 0)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def generate(self, revision, where=None, options=TINY):
        """A generated installation at `revision`; its paths name the board directory wherever it is written."""
        out = where or self.board
        subprocess.run([sys.executable, "-B", GEN, out, "--revision", revision, "--root", self.board] + options,
                       check=True, stdout=subprocess.DEVNULL)
        return out

    def expected_tree(self, revision, options=TINY):
        return self.generate(revision, tempfile.mkdtemp(prefix="expected-", dir=self.tmp), options)

    def run_program(self, *args, cwd=None):
        """(exit code, stdout with the board's path as <ROOT>) of one run. Nothing may go to stderr but the one line
        of a run that stops (kept in self.last_stderr, with the board's path as <ROOT>), or of a run that exits 0
        the line that says where its undo area is (its match kept in self.last_undo)."""
        env = dict(os.environ, TZ="UTC")
        if PRELOAD:
            env.update(LD_PRELOAD=PRELOAD, KVF_TIME=str(FIXED_CLOCK))
        started = time.time()
        done = subprocess.run([BIN] + list(args), cwd=cwd or self.board, env=env, capture_output=True, timeout=300)
        self.last_run = (started, time.time())
        self.last_stderr = done.stderr.decode("latin-1").replace(self.board + "/", "<ROOT>/")
        self.last_undo = UNDO_LINE.match(self.last_stderr) if done.returncode == 0 else None
        if self.last_undo:
            self.last_stderr = ""
        elif self.last_stderr:
            # A run that stops after steps it committed says where their undo is, as one that ends does.
            stop, _, undo = self.last_stderr.partition("\n")
            self.assertRegex(stop + "\n", r"\Akelvor-upgrade: cannot [^\n]*\n\Z")
            if undo:
                self.assertRegex(undo, UNDO_LINE)
            self.last_stderr = stop + "\n"
        return done.returncode, done.stdout.decode("latin-1").replace(self.board + "/", "<ROOT>/")

    def assertUndoLine(self, stderr, revision="1.10 A11"):
        """`stderr` (bytes) of a run that exits 0 is exactly the line that names the board's undo area."""
        said = UNDO_LINE.match(stderr.decode("latin-1"))
        self.assertIsNotNone(said, stderr)
        self.assertEqual((said["area"], said["revision"]), (self.board, revision))
        return said

    def assertUndoLineThenOutputLost(self, stderr, reason):
        """`stderr` (bytes) of a run whose stdout failed: the undo line, then the line that says the output was lost."""
        undo, _, lost = stderr.partition(b"\n")
        self.assertUndoLine(undo + b"\n")
        self.assertEqual(lost.decode("latin-1"), "kelvor-upgrade: cannot write standard output: %s; the run went on "
                                                 "to its end, its output was lost\n" % reason)

    def assertSameText(self, actual, expected, what):
        if actual != expected:
            diff = "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                                "expected " + what, "actual"))
            self.fail("%s differs:\n%s" % (what, diff))

    def assertGolden(self, name, actual):
        if UPDATE_GOLDEN:
            path = os.path.join(GOLDEN, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="ascii") as f:
                f.write(actual)
            return
        self.assertSameText(actual, read_golden(name), name)

    def assertTreeEquals(self, expected_root, actual_root=None):
        actual_root = actual_root or self.board
        if PRELOAD:
            (exp_dirs, exp_files), (act_dirs, act_files) = snapshot(expected_root), snapshot(actual_root)
            act_dirs, act_files = without_undo(act_dirs, act_files)
            report = ["missing directory: " + d for d in sorted(exp_dirs - act_dirs)]
            report += ["extra directory: " + d for d in sorted(act_dirs - exp_dirs)]
            report += ["missing: " + f for f in sorted(set(exp_files) - set(act_files))]
            report += ["extra: " + f for f in sorted(set(act_files) - set(exp_files))]
            report += ["differs: " + f for f in sorted(set(exp_files) & set(act_files))
                       if exp_files[f] != act_files[f]]
        else:
            report = [line for line in compare_trees.compare(expected_root, actual_root)
                      if not is_undo(line.split(":", 1)[1].strip())]
        if report:
            self.fail("converted tree differs from the generated one:\n  " + "\n  ".join(report))

    def assertClimbsFrom(self, revision):
        """A run on the board (at `revision`) prints that revision's golden output and reaches the latest."""
        code, out = self.run_program()
        self.assertEqual(code, 0)
        self.assertSameText(out, read_golden(golden_name(revision)), golden_name(revision))
        self.assertEqual(revision_of(self.board), LATEST)
        self.assertTreeEquals(self.expected_tree(LATEST))


class Ladder(Case):
    def test_every_start_reaches_the_latest_revision(self):
        for revision in STARTS:
            with self.subTest(revision=revision):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate(revision)
                code, out = self.run_program()
                self.assertEqual(code, 0)
                self.assertGolden(golden_name(revision), out)
                self.assertEqual(revision_of(self.board), LATEST)
                self.assertTreeEquals(self.expected_tree(LATEST))

                converted = snapshot(self.board)
                self.assertEqual(self.run_program(), (0, UP_TO_DATE))
                self.assertEqual(snapshot(self.board), converted, "a second run changed the tree")


class GoldenTree(Case):
    """The smallest installation, converted from 1.10 A11: its whole final tree is a reviewed fixture."""

    def test_final_tree(self):
        self.generate("1.10 A11", options=SMALLEST)
        # Files the generator does not date get an old time, so that a copy that does not keep it shows.
        for rel, stamp in tree_dump.mtimes(self.board).items():
            if stamp > time.time() - 3600:
                os.utime(os.path.join(self.board, rel), (FIXED_CLOCK, FIXED_CLOCK))
        _, before = snapshot(self.board)
        before = with_root_as(before, self.board + "/", GOLDEN_ROOT)
        before_times = tree_dump.mtimes(self.board)
        code, out = self.run_program()
        self.assertEqual(code, 0)
        self.assertEqual(revision_of(self.board), LATEST)
        # The fixture is the converted installation: the undo area the run leaves beside it is not part of it.
        self.assertIsNotNone(self.last_undo)
        dirs, after = without_undo(*tree_dump.walk(self.board))
        after = with_root_as(after, self.board + "/", GOLDEN_ROOT)
        if not PRELOAD:
            after = with_run_dates_fixed(after, scan_dates_of_run(*self.last_run))
        self.assertGolden("tiny-final/stdout.txt", out)
        _, after_times = without_undo([], tree_dump.mtimes(self.board))
        self.assertGolden("tiny-final/manifest.txt", tree_dump.manifest(before, dirs, after, before_times, after_times))
        self.assertGolden("tiny-final/records.txt", tree_dump.records(before, after))


class FatalCases(Case):
    """Each fatal case ends the run with its exit code, keeps the stamps of the rungs before it and leaves
    nothing of its own rung; once the cause is mended the next run climbs on from there."""

    def test_no_config_file(self):
        os.mkdir(self.board)
        self.assertEqual(self.run_program(),
                         (1, "\nKelvor BBS Data File Updater v1.12 A47\n\n"
                             "Error opening KELVOR.DAT run this in root Kelvor directory\n"))
        self.assertEqual(self.last_stderr,
                         "kelvor-upgrade: cannot open <ROOT>/kelvor.dat: No such file or directory\n")
        self.assertEqual(os.listdir(self.board), [])

    def test_missing_prompts_file_at_a40(self):
        self.generate("1.10 A11")
        prompts = os.path.join(self.board, "data", "prompts.dat")
        shutil.move(prompts, os.path.join(self.tmp, "prompts.dat"))
        code, out = self.run_program()
        self.assertEqual(code, 1)
        self.assertSameText(out, lines_before(read_golden(golden_name("1.10 A11")), "- Converting theme data")
                            + "Copy prompts.dat as detailed in upgrade instructions\n", "stdout")
        self.assertEqual(self.last_stderr,
                         "kelvor-upgrade: cannot find <ROOT>/data/prompts.dat: No such file or directory\n")
        self.assertEqual(revision_of(self.board), "1.12 A40")
        expected = self.expected_tree("1.12 A40")
        os.remove(os.path.join(expected, "data", "prompts.dat"))
        self.assertTreeEquals(expected)

        shutil.move(os.path.join(self.tmp, "prompts.dat"), prompts)
        self.assertClimbsFrom("1.12 A40")

    def test_unopenable_theme_records_at_a3(self):
        # The board's own rule for this case: the run ends there with exit code 0, the revision stays 1.12 A3.
        for breakage in ("missing", "a directory"):
            with self.subTest(theme_dat=breakage):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.10 A11")
                themes = os.path.join(self.board, "data", "theme.dat")
                shutil.move(themes, os.path.join(self.tmp, "theme.dat"))
                if breakage == "a directory":
                    os.mkdir(themes)
                code, out = self.run_program()
                self.assertEqual(code, 0)
                self.assertSameText(out, lines_before(read_golden(golden_name("1.10 A11")), "Updating Theme")
                                    + "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat\n",
                                    "stdout")
                self.assertEqual(revision_of(self.board), "1.12 A3")
                expected = self.expected_tree("1.12 A3")
                os.remove(os.path.join(expected, "data", "theme.dat"))
                if breakage == "a directory":
                    os.mkdir(os.path.join(expected, "data", "theme.dat"))
                self.assertTreeEquals(expected)

                if breakage == "a directory":
                    os.rmdir(themes)
                shutil.move(os.path.join(self.tmp, "theme.dat"), themes)
                self.assertClimbsFrom("1.12 A3")

    def test_theme_directory_that_cannot_be_created(self):
        # The second theme's directory is taken by a file: the first theme's new directories go again.
        self.generate("1.10 A11")
        blocker = os.path.join(self.board, "themes", "amber")
        os.mkdir(os.path.dirname(blocker))
        with open(blocker, "w") as f:
            f.write("in the way\n")
        code, out = self.run_program()
        self.assertEqual(code, 1)
        self.assertSameText(out, lines_through(read_golden(golden_name("1.10 A11")), "    - Converting: amber")
                            + "Unable to create directory structure at: <ROOT>/themes/amber/\n", "stdout")
        self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot create directory <ROOT>/themes/amber/: File exists\n")
        self.assertEqual(revision_of(self.board), "1.12 A40")
        expected = self.expected_tree("1.12 A40")
        os.mkdir(os.path.join(expected, "themes"))
        shutil.copy(blocker, os.path.join(expected, "themes", "amber"))
        self.assertTreeEquals(expected)

        os.remove(blocker)
        self.assertClimbsFrom("1.12 A40")


class FailedRungs(Case):
    """A rung whose conversion fails is not stamped and changes nothing, the configuration record included; the
    run still ends with the closing lines and exit code 0."""

    CASES = [
        ("1.12 A19", "fbases.dat", "Updating Msg/File scan settings to 1.12 : An error occured during conversion.\n"
                                   "You may need to delete *.scn in the DATA directory\nand MSGS directory\n"),
        ("1.12 A37", "users.dat", "- Updating Base configuration to 1.12 : Success\n"
                                  "Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT\n"),
    ]

    def test_failed_rung_leaves_the_installation_as_it_was(self):
        for revision, name, lines in self.CASES:
            with self.subTest(revision=revision, unopenable=name):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate(revision)
                path = os.path.join(self.board, "data", name)
                os.remove(path)
                os.mkdir(path)
                before = snapshot(self.board)
                code, out = self.run_program()
                self.assertEqual(code, 0)
                self.assertSameText(out, header(revision) + lines + CLOSING, "stdout")
                self.assertEqual(snapshot(self.board), before, "the failed rung changed the installation")


class PasswordMode(Case):
    def test_converts_pending_passwords_at_a40_only(self):
        # An A40 installation whose users.dat still holds the A39 pending passwords.
        self.generate("1.12 A40")
        a39 = self.expected_tree("1.12 A39")
        shutil.copy(os.path.join(a39, "data", "users.dat"), os.path.join(self.board, "data", "users.dat"))
        converted = header("1.12 A40") + "Updating User records to 1.12 : Success\n"
        self.assertEqual(self.run_program("password"), (0, converted))
        self.assertTreeEquals(self.expected_tree("1.12 A40"))
        # Again: nothing is pending any more, nothing changes, nothing is stamped.
        tree = without_undo(*snapshot(self.board))
        self.assertEqual(self.run_program("PASSWORD"), (0, converted))
        # The undo records the new users.dat its commit left (for a restore to tell it from a changed one).
        self.assertEqual(without_undo(*snapshot(self.board)), tree)

    def test_ignored_at_other_revisions(self):
        self.generate(LATEST)
        tree = snapshot(self.board)
        self.assertEqual(self.run_program("Password"), (0, UP_TO_DATE))
        self.assertEqual(snapshot(self.board), tree)

        shutil.rmtree(self.board)
        self.generate("1.12 A39")
        code, out = self.run_program("PASSWORD")
        self.assertEqual(code, 0)
        self.assertSameText(out, read_golden(golden_name("1.12 A39")), "stdout")
        self.assertTreeEquals(self.expected_tree(LATEST))


class FieldCases(Case):
    """What sysops meet in the field: two runs at once, closed or broken standard descriptors, a copy or a
    hard-link snapshot of the board beside it, a backup restored over a tree a killed run left. Each ends as one
    plain run of the board would, or changes nothing."""

    def env(self, **fault):
        env = dict(os.environ, TZ="UTC")
        if PRELOAD:
            env.update(LD_PRELOAD=PRELOAD, KVF_TIME=str(FIXED_CLOCK), **{k: str(v) for k, v in fault.items()})
        return env

    def start(self, cwd=None, **fault):
        return subprocess.Popen([BIN], cwd=cwd or self.board, env=self.env(**fault), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def assertEndsAsOnePlainRun(self):
        self.assertEqual(revision_of(self.board), LATEST)
        self.assertTreeEquals(self.expected_tree(LATEST))

    def calls_of(self, kind, path_end):
        """The numbers of the counted calls of a reference run of a copy of the board (the board stays as it is)."""
        trace = os.path.join(self.tmp, "trace")
        saved = os.path.join(self.tmp, "saved")
        shutil.copytree(self.board, saved, symlinks=True)
        subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="count", KVF_TRACE=trace), check=True,
                       capture_output=True)
        shutil.rmtree(self.board)
        shutil.move(saved, self.board)
        with open(trace) as fh:
            fields = [line.rstrip("\n").split(" ", 2) for line in fh]
        os.unlink(trace)
        return [int(f[0]) for f in fields if len(f) == 3 and f[1] == kind and f[2].endswith(path_end)]

    def assertRefusedAsLocked(self, out, pid=None):
        self.assertEqual(out.decode("latin-1"),
                         "\nKelvor BBS Data File Updater v1.12 A47\n\nAnother run of the updater"
                         + (" (process %d)" % pid if pid else "")
                         + " is working on this installation; nothing was changed. Run it again once that run has"
                         " ended.\n")

    def test_two_runs_started_together(self):
        self.generate("1.10 A11")
        runs = [self.start(), self.start()]
        results = [(p.wait(), p.stdout.read(), p.stderr.read()) for p in runs]
        for p in runs:
            p.stdout.close()
            p.stderr.close()
        # One climbs the ladder; the other is refused, or (when it came second) finds nothing left to do.
        climbed = [r for r in results if r[1].decode("latin-1").endswith(CLOSING)]
        self.assertEqual(len(climbed), 1, results)
        other = next(r for r in results if r is not climbed[0])
        if other[0] == 1:
            self.assertIn(b"Another run of the updater", other[1])
        else:
            self.assertEqual(other[1].decode("latin-1"), UP_TO_DATE)
        self.assertEndsAsOnePlainRun()

    def test_second_run_while_the_first_is_suspended(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to suspend the first run part-way")
        self.generate("1.10 A11")
        # Suspended with its first journal in place: the second run must neither apply it nor convert anything.
        at = self.calls_of("rename", "kelvor.jnl.tmp")[0] + 1
        first = self.start(KVF_MODE="stop", KVF_AT=at)
        _, status = os.waitpid(first.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status))
        self.assertTrue(os.path.exists(os.path.join(self.board, "kelvor.jnl")))
        before = snapshot(self.board)
        second = subprocess.run([BIN], cwd=self.board, env=self.env(), capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertRefusedAsLocked(second.stdout, first.pid)
        self.assertEqual(snapshot(self.board), before)
        os.kill(first.pid, signal.SIGCONT)
        out, err = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0)
        self.assertUndoLine(err)
        self.assertSameText(out.decode("latin-1").replace(self.board + "/", "<ROOT>/"),
                            read_golden(golden_name("1.10 A11")), "stdout")
        self.assertEndsAsOnePlainRun()

    def test_check_and_run_while_a_run_is_suspended_at_work(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to suspend the first run part-way")
        self.generate("1.10 A11")
        # Suspended in the lastread step, with mbases.dat open: it is the other run, not the board at work.
        at = self.calls_of("open", "general.jlr.kvtmp")[0]
        first = self.start(KVF_MODE="stop", KVF_AT=at)
        _, status = os.waitpid(first.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status))
        try:
            self.assertTrue(os.path.samefile(os.readlink("/proc/%d/cwd" % first.pid), self.board))
            held = [os.readlink(os.path.join("/proc/%d/fd" % first.pid, fd))
                    for fd in os.listdir("/proc/%d/fd" % first.pid)]
            self.assertIn(os.path.join(self.board, "data", "mbases.dat"), held)
            before = snapshot(self.board)
            check = subprocess.run([BIN, "--check"], cwd=self.board, env=self.env(), capture_output=True,
                                   timeout=60)
            out = check.stdout.decode("latin-1")
            self.assertEqual(check.returncode, 1, out)
            self.assertIn("\nERROR: Another run of the updater (process %d) is working on this installation" % first.pid,
                          out)
            self.assertEqual(len(re.findall(r"\bprocess %d\b" % first.pid, out)), 1, out)
            self.assertNotIn("The board is at work", out)
            # The refused run says so on stderr too, with stdout going elsewhere.
            code, out = self.run_program()
            self.assertEqual(code, 1)
            self.assertRefusedAsLocked(out.encode("latin-1"), first.pid)
            self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot lock %s: another run of the updater (process "
                                               "%d) holds the lock; nothing was changed\n" % (self.board, first.pid))
            self.assertEqual(snapshot(self.board), before)
        finally:
            os.kill(first.pid, signal.SIGCONT)
            first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0)
        self.assertEndsAsOnePlainRun()

    def test_killed_run_leaves_no_lock(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to kill the run part-way")
        self.generate("1.10 A11")
        subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="crash", KVF_AT=40), capture_output=True)
        for _ in range(3):
            code, out = self.run_program()
            if out == UP_TO_DATE:
                break
        self.assertEqual(out, UP_TO_DATE)
        self.assertEndsAsOnePlainRun()

    def test_closed_standard_descriptors(self):
        self.generate("1.10 A11")
        for closed in (">&-", "<&- >&- 2>&-"):
            with self.subTest(closed=closed):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.10 A11")
                done = subprocess.run(["sh", "-c", 'exec "$0" ' + closed, BIN], cwd=self.board, env=self.env(),
                                      capture_output=True, timeout=300)
                self.assertEqual((done.returncode, done.stdout), (0, b""))
                if "2>&-" in closed:
                    self.assertEqual(done.stderr, b"")
                else:
                    self.assertUndoLineThenOutputLost(done.stderr, "Bad file descriptor")
                self.assertEndsAsOnePlainRun()

    def test_stdout_whose_reader_is_gone(self):
        # As with "| head -3" once head has ended: every write to stdout meets a pipe without a reader.
        self.generate("1.10 A11")
        r, w = os.pipe()
        os.close(r)
        done = subprocess.run([BIN], cwd=self.board, env=self.env(), stdout=w, stderr=subprocess.PIPE,
                              timeout=300)
        os.close(w)
        self.assertEqual(done.returncode, 0)
        self.assertUndoLineThenOutputLost(done.stderr, "Broken pipe")
        self.assertEndsAsOnePlainRun()

    def test_piped_into_head(self):
        self.generate("1.10 A11")
        done = subprocess.run(["sh", "-c", '"$0" | head -3', BIN], cwd=self.board, env=self.env(),
                              capture_output=True, timeout=300)
        self.assertEqual(done.stdout, b"\nKelvor BBS Data File Updater v1.12 A47\n\n")
        self.assertEndsAsOnePlainRun()

    def test_run_in_a_copy_changes_nothing_of_the_live_board(self):
        self.generate("1.10 A11")
        copy = os.path.join(self.tmp, "copy")
        subprocess.run(["cp", "-a", self.board, copy], check=True)
        live, copied = snapshot(self.board), snapshot(copy)
        code, out = self.run_program(cwd=copy)
        self.assertEqual(code, 1)
        self.assertEqual(out, "\nKelvor BBS Data File Updater v1.12 A47\n\nKELVOR.DAT names the installation "
                              "directory \"<ROOT>/\" but the updater runs in \"%s\": correct the paths in KELVOR.DAT "
                              "or run the updater from \"<ROOT>/\"; nothing was changed\n" % copy)
        self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot convert %s: KELVOR.DAT names another installation "
                                           "directory, <ROOT>/; nothing was changed\n" % copy)
        self.assertEqual(snapshot(self.board), live)
        self.assertEqual(snapshot(copy), copied)

    def test_installation_named_through_a_link(self):
        # The directory itself is compared: kelvor.dat may name the board by a symbolic link to it.
        link = os.path.join(self.tmp, "link")
        os.symlink(self.board, link)
        real = os.path.join(self.tmp, "real")
        subprocess.run([sys.executable, "-B", GEN, real, "--revision", "1.12 A44", "--root", link] + TINY,
                       check=True, stdout=subprocess.DEVNULL)
        code, out = self.run_program(cwd=real)
        self.assertEqual((code, revision_of(real)), (1, "1.12 A44"))  # the link names no installation yet
        self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot find %s/: No such file or directory\n" % link)
        os.unlink(link)
        os.symlink(real, link)
        code, out = self.run_program(cwd=real)
        self.assertEqual((code, revision_of(real)), (0, LATEST))
        self.assertTrue(out.endswith(CLOSING))

    def test_hard_link_snapshot_stays_as_it_was(self):
        self.generate("1.10 A11")
        snap = os.path.join(self.tmp, "snapshot")
        subprocess.run(["cp", "-al", self.board, snap], check=True)
        before = snapshot(snap)
        self.assertEqual(self.run_program()[0], 0)
        self.assertEqual(snapshot(snap), before)
        self.assertEndsAsOnePlainRun()

    def test_stop_says_why_on_stderr(self):
        # The board belongs to root; user nobody may read it but not write it.
        if os.geteuid() != 0 or not shutil.which("runuser"):
            self.skipTest("needs root and runuser to run the program as user nobody")
        self.generate("1.12 A44")
        os.chmod(self.tmp, 0o755)
        # A copy nobody may run, without the preload library: the build directory may lie below a directory only
        # its owner can enter.
        program = shutil.copy(BIN, os.path.join(self.tmp, "kelvor-upgrade"))
        before = snapshot(self.board)
        done = subprocess.run(["runuser", "-u", "nobody", "--", program], cwd=self.board,
                              env=dict(os.environ, TZ="UTC"), capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stdout.decode("latin-1").endswith(
            "Error opening KELVOR.DAT run this in root Kelvor directory\n"), done.stdout)
        self.assertEqual(done.stderr.decode("latin-1"),
                         "kelvor-upgrade: cannot open %s/kelvor.dat: Permission denied\n" % self.board)
        self.assertEqual(snapshot(self.board), before)

    def test_backup_restored_over_a_killed_run(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to kill the run part-way")
        self.generate("1.10 A11")
        backup = os.path.join(self.tmp, "backup")
        shutil.copytree(self.board, backup, symlinks=True)
        # Killed with the journal of the step 1.12 A19 -> 1.12 A37 in place, then the backup copied over the tree.
        at = self.calls_of("rename", "kelvor.jnl.tmp")[2] + 1
        subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="crash", KVF_AT=at), capture_output=True)
        self.assertEqual(revision_of(self.board), "1.12 A19")
        subprocess.run(["cp", "-r", backup + "/.", self.board], check=True)
        code, out = self.run_program()
        self.assertEqual(code, 0)
        stale = ("Removed the unfinished step v1.12 A19 -> v1.12 A37 that an earlier run left: it does not belong to "
                 "this KELVOR.DAT (v1.10 A11), nothing of it was applied.\n")
        golden = read_golden(golden_name("1.10 A11"))
        banner = "\nKelvor BBS Data File Updater v1.12 A47\n\n"
        self.assertSameText(out, banner + stale + golden[len(banner):], "stdout")
        self.assertEndsAsOnePlainRun()

    def chattr(self, flag, path):
        """Sets an inode flag (chattr +i, +a) on path, taken off again before the board is removed; skips the test
        where that is not possible."""
        if os.geteuid() != 0 or not shutil.which("chattr"):
            self.skipTest("needs root and chattr to make a file immutable or append-only")
        done = subprocess.run(["chattr", flag, path], capture_output=True)
        if done.returncode != 0:
            self.skipTest("the file system under %s keeps no inode flags: %s" % (self.tmp, done.stderr.decode()))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(subprocess.run, ["chattr", "-" + flag[1:], path], capture_output=True)

    def test_backup_that_cannot_be_erased_stays(self):
        # The rung 1.12 A40 ignores whether default.bak is erased: an immutable one stays, and the ladder goes on.
        self.generate("1.12 A40")
        backup = os.path.join(self.board, "data", "default.bak")
        with open(backup, "rb") as fh:
            kept = fh.read()
        self.chattr("+i", backup)
        code, out = self.run_program()
        self.assertEqual((code, self.last_stderr), (0, ""))
        self.assertSameText(out, read_golden(golden_name("1.12 A40")), "stdout")
        expected = self.expected_tree(LATEST)
        with open(os.path.join(expected, "data", "default.bak"), "wb") as fh:
            fh.write(kept)
        self.assertTreeEquals(expected)

    def test_theme_file_that_cannot_be_erased_keeps_its_theme(self):
        # An old theme file that is immutable or append-only opens for reading and writing to nobody: its theme is
        # not moved, and every old file of it stays where it was, that one too.
        for flag in ("+i", "+a"):
            with self.subTest(flag=flag):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.10 A11")
                text = os.path.join(self.board, "text")
                theme = sorted(os.listdir(text))[0]
                old = sorted(os.listdir(os.path.join(text, theme)))
                locked = os.path.join(text, theme, old[0])
                self.chattr(flag, locked)
                code, out = self.run_program()
                self.assertEqual(code, 0, out)
                self.assertIn("Cannot copy <ROOT>/text/%s/%s\n" % (theme, old[0]), out)
                self.assertIn("    - kept old files of: %s\n" % theme, out.lower())
                self.assertEqual(sorted(os.listdir(os.path.join(text, theme))), old)
                subprocess.run(["chattr", "-" + flag[1:], locked], check=True)

    def test_commit_that_cannot_be_applied_stops_before_its_journal(self):
        # A file the step replaces that no commit could replace: the run stops before the journal names it, with
        # nothing changed, and --check finds it beforehand.
        for flag, why in (("+i", "immutable"), ("+a", "append-only")):
            with self.subTest(flag=flag):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.12 A19")
                scan = os.path.join(self.board, "data", "uploads.scn")
                self.chattr(flag, scan)
                before = snapshot(self.board)
                code, out = self.run_program("--check")
                self.assertEqual(code, 1)
                self.assertIn("ERROR: <ROOT>/data/uploads.scn cannot be replaced: it is %s (chattr): the step "
                              "v1.12 A19 -> v1.12 A37 would stop on it\n" % why, out)
                code, out = self.run_program()
                self.assertEqual(code, 1)
                self.assertTrue(out.endswith("\nUPGRADE STOPPED: a data file could not be read or written. The "
                                             "installation is unchanged since the last completed step; free disk "
                                             "space or fix the error and run the updater again.\n"), out)
                self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot replace <ROOT>/data/uploads.scn: "
                                                   "Operation not permitted (it is %s)\n" % why)
                self.assertEqual(snapshot(self.board), before)
                subprocess.run(["chattr", "-" + flag[1:], scan], check=True)

    def test_journal_of_an_unknown_operation_names_it(self):
        # A journal whose checksum is right but that holds an operation kind this build does not know (written by
        # a later version): nothing of it is applied, it stays, and the lines say so.
        self.generate("1.12 A44")
        blob = lambda b: struct.pack("<I", len(b)) + b
        body = b"KVJ1" + struct.pack("<I", 1) + bytes([9]) + blob(b"data/users.dat") + blob(b"") + \
            struct.pack("<I", 0) + blob(b"")
        with open(os.path.join(self.board, "kelvor.jnl"), "wb") as fh:
            fh.write(body + struct.pack("<Q", crc64(body)))
        before = snapshot(self.board)
        code, out = self.run_program("--check")
        self.assertEqual(code, 1)
        self.assertIn("ERROR: kelvor.jnl, left by an earlier run, holds an operation of kind 9, which this version "
                      "of the updater does not know: a run would stop and leave it\n", out)
        code, out = self.run_program()
        self.assertEqual(code, 1)
        self.assertEqual(out, header("1.12 A44")[:header("1.12 A44").index("Current")] +
                         "UPGRADE STOPPED: kelvor.jnl, the unfinished step an earlier run left, holds an operation "
                         "this version of the updater does not know. Nothing of it was applied and it was left in "
                         "place: complete it with the version of the updater that wrote it.\n")
        self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot apply <ROOT>/kelvor.jnl: it holds an operation "
                                           "of kind 9, which this version of the updater does not know\n")
        self.assertEqual(snapshot(self.board), before)

    def test_step_stopped_with_its_journal_in_place_says_it_is_partly_applied(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to fail a rename")
        self.generate("1.12 A37")
        # The rename of users.new over users.dat fails once the journal of 1.12 A37 -> 1.12 A39 is in place.
        at = self.calls_of("rename", "data/users.new")[0]
        done = subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="fail", KVF_AT=at, KVF_ERRNO=5),
                              capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stdout.decode("latin-1").endswith(
            "\nUPGRADE STOPPED: the step to v1.12 A39 is partly applied: a file of it could not be renamed or "
            "erased. Fix what the error names (a file or directory that is immutable, append-only or not writable, "
            "a failing device) and run the updater again: it completes the step.\n"), done.stdout)
        stop, undo = done.stderr.decode("latin-1").split("\n", 1)
        self.assertEqual(stop, "kelvor-upgrade: cannot rename {0}/data/users.new to {0}/data/users.dat: "
                         "Input/output error".format(self.board))
        # The step is decided: its journal, which the next run completes, names the undo it keeps.
        self.assertRegex(undo, UNDO_LINE)
        self.assertTrue(os.path.exists(os.path.join(self.board, "kelvor.jnl")))
        code, out = self.run_program()
        self.assertEqual(code, 0)
        self.assertIn("Completed the step that an earlier run left unfinished.\n", out)
        self.assertEndsAsOnePlainRun()

    def test_staged_file_whose_erase_failed_does_not_stay(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to fail an erase")
        self.generate("1.12 A40")
        # The erase of a staged prompt file superseded by the reduced one fails once.
        at = self.calls_of("unlink", "prompts.txt.kvtmp")[0]
        first = subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="fail", KVF_AT=at, KVF_ERRNO=5),
                               capture_output=True, timeout=300)
        for _ in range(3):
            code, out = self.run_program()
            if out == UP_TO_DATE:
                break
        self.assertEqual(out, UP_TO_DATE, first)
        staged = [os.path.join(d, f) for d, _, names in os.walk(self.board) for f in names
                  if f.endswith(".kvtmp") or f.startswith("kvtmp-")]
        self.assertEqual(staged, [])
        self.assertEndsAsOnePlainRun()

    def test_copy_of_a_killed_board_leaves_the_staged_files_of_the_original(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to kill the run part-way")
        self.generate("1.12 A37")
        # Killed with the journal of the step 1.12 A37 -> 1.12 A39 in place, then copied, and the copy's paths
        # corrected to name the copy (a name of the same length). Its kelvor.dat is not the one the journal
        # belongs to: the copy removes the journal as stale, but the staged files it names are the original's.
        at = self.calls_of("rename", "kelvor.jnl.tmp")[0] + 1
        subprocess.run([BIN], cwd=self.board, env=self.env(KVF_MODE="crash", KVF_AT=at), capture_output=True)
        self.assertTrue(os.path.exists(os.path.join(self.board, "kelvor.jnl")))
        copy = os.path.join(self.tmp, "clone")
        subprocess.run(["cp", "-a", self.board, copy], check=True)
        config = os.path.join(copy, "kelvor.dat")
        with open(config, "rb") as fh:
            data = fh.read()
        with open(config, "wb") as fh:
            fh.write(data.replace(self.board.encode(), copy.encode()))
        # The copy stops before the theme step, which would take the original's theme directories.
        os.unlink(os.path.join(copy, "data", "prompts.dat"))
        original = snapshot(self.board)
        code, out = self.run_program(cwd=copy)
        self.assertEqual(code, 1)
        self.assertIn("Removed the unfinished step v1.12 A37 -> v1.12 A39 that an earlier run left: it does not "
                      "belong to this KELVOR.DAT (v1.12 A37), nothing of it was applied.\n", out)
        self.assertEqual(snapshot(self.board), original)
        code, out = self.run_program()
        self.assertEqual(code, 0)
        self.assertIn("Completed the step that an earlier run left unfinished.\n", out)
        self.assertEndsAsOnePlainRun()


def tree_state(root):
    """{relative path ("." for the root): (mode, owner, group, size, modification time in ns, inode, bytes or link
    target, a file's access time in ns)} of every directory, file and link of the tree; directories are made anew
    where a run removed them, so only a file's inode is compared."""
    state = {}
    for base, subdirs, names in os.walk(root):
        for name in ["."] + subdirs + names if base == root else subdirs + names:
            path = os.path.normpath(os.path.join(base, name))
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                content, inode = os.readlink(path), None
            elif stat.S_ISREG(st.st_mode):
                # Read without changing the access time, which is compared too.
                fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
                with os.fdopen(fd, "rb") as f:
                    content, inode = f.read(), st.st_ino
            else:
                content, inode = None, None
            # A directory's access time changes as this walk lists it: only a file's is compared.
            accessed = st.st_atime_ns if stat.S_ISREG(st.st_mode) else None
            state[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_gid,
                                                  st.st_size if content is not None else None, st.st_mtime_ns, inode,
                                                  content, accessed)
    return state


NOBODY_UID, NOBODY_GID = pwd.getpwnam("nobody")[2:4]
STATE_FIELDS = ("mode", "owner", "group", "size", "modification time", "inode", "bytes", "access time")


class Undo(Case):
    """The undo area a run keeps: --restore puts the installation back as it was before the first run, in names,
    bytes, owners, modes and times of files and directories, on every file system the installation spans."""

    RESTORED = re.compile(r"\APut back (\d+) files? as they were, removed \d+ files? and \d+ director(?:y|ies) the "
                          r"upgrade created; KELVOR\.DAT is back at v(.+)\.\nThe undo area is removed\.\n\Z")
    # A run suspended part-way, as the field cases make one.
    env, start, calls_of = FieldCases.env, FieldCases.start, FieldCases.calls_of

    def assertSameState(self, expected):
        """The board's tree is in every path and field as `expected`, a tree_state() of it before."""
        actual = tree_state(self.board)
        report = ["missing: " + rel for rel in sorted(set(expected) - set(actual))]
        report += ["extra: " + rel for rel in sorted(set(actual) - set(expected))]
        for rel in sorted(set(expected) & set(actual)):
            for field, then, now in zip(STATE_FIELDS, expected[rel], actual[rel]):
                if then != now:
                    report.append("%s: %s differs" % (rel, field) if field == "bytes"
                                  else "%s: %s %r, was %r" % (rel, field, now, then))
        if report:
            self.fail("the tree is not as it was:\n  " + "\n  ".join(report))

    def assertRestores(self, state, revision, kept):
        """--restore after a run that kept `revision` and said so in `kept` (its undo line): the tree is as in
        `state` and the undo area is gone."""
        code, out = self.run_program("--restore")
        self.assertEqual((code, self.last_stderr), (0, ""), out)
        said = self.RESTORED.match(out)
        self.assertIsNotNone(said, out)
        self.assertEqual(said.group(2), revision)
        self.assertEqual(said.group(1), kept["files"], "the restore puts back what the undo line counted")
        self.assertFalse(os.path.lexists(os.path.join(self.board, UNDO)))
        self.assertSameState(state)

    def mount_tmpfs(self, where, size="32m"):
        """A tmpfs of its own at `where` (made if need be), unmounted before the test's directory is removed; skips
        the test where mounting is refused."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        os.makedirs(where, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", where],
                              capture_output=True)
        if done.returncode != 0:
            self.skipTest("mount -t tmpfs refused: " + done.stderr.decode().strip())
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(subprocess.run, ["umount", "-l", where], capture_output=True)

    def test_restore_puts_every_start_back(self):
        for revision in STARTS:
            with self.subTest(revision=revision):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate(revision)
                before = tree_state(self.board)
                code, out = self.run_program()
                self.assertEqual(code, 0)
                self.assertSameText(out, read_golden(golden_name(revision)), "stdout")
                self.assertIsNotNone(self.last_undo, "a run that converts keeps an undo area")
                self.assertEqual((self.last_undo["area"], self.last_undo["revision"]), ("<ROOT>", revision))
                self.assertRestores(before, revision, self.last_undo)
                self.assertEqual(revision_of(self.board), revision)

    def test_run_stopped_at_a40_and_continued_restores_to_where_it_began(self):
        # The sysop's prompts.dat is missing; the run stops at 1.12 A40. Put back (the same file, by a rename, with
        # the directory's time as it was), the next run climbs on, and the restore leaves the whole tree as before
        # the first run, prompts.dat included.
        self.generate("1.10 A11")
        before = tree_state(self.board)
        data = os.path.join(self.board, "data")
        prompts, aside = os.path.join(data, "prompts.dat"), os.path.join(self.tmp, "prompts.dat")
        os.rename(prompts, aside)
        os.utime(data, ns=(before["data"][4], before["data"][4]))
        self.assertEqual(self.run_program()[0], 1)
        self.assertEqual(revision_of(self.board), "1.12 A40")
        os.rename(aside, prompts)

        code, out = self.run_program("--check")
        self.assertEqual(code, 0, out)
        self.assertIn("\nUndo area kelvor.undo: it holds ", out)
        self.assertIn("; kelvor-upgrade --restore puts the installation back at v1.10 A11, kelvor-upgrade "
                      "--discard-undo removes it. A run adds what it changes for the first time\n", out)
        self.assertRegex(out, r"\nFree space on [^\n]+: the run needs [^\n]+ are free\n")

        code, out = self.run_program()
        self.assertEqual(code, 0)
        self.assertSameText(out, read_golden(golden_name("1.12 A40")), "stdout")
        self.assertEqual(self.last_undo["revision"], "1.10 A11")
        self.assertRestores(before, "1.10 A11", self.last_undo)

    def test_restore_gives_a_board_its_owner_back(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the board to another user")
        # The run works on the board as its user, who must reach it.
        os.chmod(self.tmp, 0o755)
        self.generate("1.10 A11")
        for base, subdirs, names in os.walk(self.board):
            for name in [base] + [os.path.join(base, n) for n in subdirs + names]:
                os.lchown(name, NOBODY_UID, NOBODY_GID)
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        self.assertRestores(before, "1.10 A11", self.last_undo)

    def test_restore_on_two_file_systems(self):
        # The message bases (lastread and scan files) lie on a disk of their own mounted at msgs/.
        self.generate("1.10 A11")
        msgs = os.path.join(self.board, "msgs")
        generated = os.path.join(self.tmp, "msgs")
        os.rename(msgs, generated)
        self.mount_tmpfs(msgs)
        subprocess.run(["cp", "-a", generated + "/.", msgs], check=True)
        self.assertNotEqual(os.stat(msgs).st_dev, os.stat(self.board).st_dev)
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        place = os.path.join(msgs, ".kelvor-undo")
        self.assertTrue(os.path.isdir(place), "no undo place on the second file system")
        self.assertEqual(os.stat(place).st_dev, os.stat(msgs).st_dev)
        self.assertTrue(os.listdir(place), "the undo place on the second file system holds nothing")
        self.assertRestores(before, "1.10 A11", self.last_undo)
        self.assertFalse(os.path.lexists(place))

    def test_restore_refused_changes_nothing(self):
        # Without an undo area, and while the board has a data file open; once the board is stopped it goes through.
        self.generate("1.10 A11")
        before = tree_state(self.board)
        self.assertEqual(self.run_program("--restore"),
                         (1, "There is no undo area here (kelvor.undo): nothing to restore.\n"))
        self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot restore from <ROOT>/kelvor.undo/manifest: No such "
                                           "file or directory; nothing was changed\n")
        self.assertSameState(before)

        self.assertEqual(self.run_program()[0], 0)
        kept = self.last_undo
        users = os.path.join(self.board, "data", "users.dat")
        with open(users, "rb") as held:
            board = subprocess.Popen(["sleep", "300"], stdin=held)
        try:
            converted = tree_state(self.board)
            self.assertEqual(self.run_program("--restore"),
                             (1, "The board is at work: process %d (sleep) has <ROOT>/data/users.dat open. Stop the "
                                 "board first; its writes during the run would be lost.\nStop the board, then run "
                                 "the updater again; nothing was changed.\n" % board.pid))
            self.assertRegex(self.last_stderr, r"\Akelvor-upgrade: cannot \w+ <ROOT>/data/users\.dat: process %d "
                                               r"\(sleep\) holds it open; nothing was changed\n\Z" % board.pid)
            self.assertSameState(converted)
        finally:
            board.kill()
            board.wait()
        self.assertRestores(before, "1.10 A11", kept)

    def test_restore_stopped_before_its_journal_keeps_the_undo(self):
        # A converted file made immutable: the restore's test of its operations refuses before any journal, and the
        # undo area (manifest and second names) stays whole for the restore that follows.
        self.generate("1.10 A11")
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        kept = self.last_undo
        users = os.path.join(self.board, "data", "users.dat")
        if os.geteuid() != 0 or subprocess.run(["chattr", "+i", users], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("needs root and chattr, on a file system that keeps inode flags, to make a file immutable")
        try:
            converted = tree_state(self.board)
            undo = tree_state(os.path.join(self.board, UNDO))
            code, out = self.run_program("--restore")
            self.assertEqual((code, out), (1, "RESTORE STOPPED: nothing of the restore was applied and the undo area "
                                              "is kept. Fix what the error names and run kelvor-upgrade --restore "
                                              "again.\n"))
            self.assertIn("<ROOT>/data/users.dat", self.last_stderr)
            self.assertSameState(converted)
            self.assertEqual(tree_state(os.path.join(self.board, UNDO)), undo)
        finally:
            subprocess.run(["chattr", "-i", users])
        self.assertRestores(before, "1.10 A11", kept)

    def test_restore_and_discard_while_a_run_is_at_work(self):
        if not PRELOAD:
            self.skipTest("needs the preload library to suspend the run part-way")
        self.generate("1.10 A11")
        # Suspended with the journal of its second rung in place: the first rung's undo is kept already.
        at = self.calls_of("rename", "kelvor.jnl.tmp")[1] + 1
        before = tree_state(self.board)  # the reference run's copy of the board is the board now
        first = self.start(KVF_MODE="stop", KVF_AT=at)
        try:
            _, status = os.waitpid(first.pid, os.WUNTRACED)
            self.assertTrue(os.WIFSTOPPED(status))
            self.assertTrue(os.path.exists(os.path.join(self.board, UNDO, "manifest")))
            at_work = tree_state(self.board)
            for option in ("--restore", "--discard-undo"):
                with self.subTest(option=option):
                    code, out = self.run_program(option)
                    self.assertEqual((code, out), (1, "Another run of the updater (process %d) is working on this "
                                                      "installation; nothing was changed. Run it again once that run "
                                                      "has ended.\n" % first.pid))
                    self.assertEqual(self.last_stderr, "kelvor-upgrade: cannot lock %s: another run of the updater "
                                                       "(process %d) holds the lock; nothing was changed\n"
                                     % (self.board, first.pid))
                    self.assertSameState(at_work)
        finally:
            os.kill(first.pid, signal.SIGCONT)
            out, err = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0)
        self.assertSameText(out.decode("latin-1").replace(self.board + "/", "<ROOT>/"),
                            read_golden(golden_name("1.10 A11")), "stdout")
        self.assertRestores(before, "1.10 A11", self.assertUndoLine(err))

    def test_no_undo_converts_as_without_one(self):
        # On a fresh board, and on one whose earlier run stopped at 1.12 A40 and left an undo area, which goes.
        banner = "\nKelvor BBS Data File Updater v1.12 A47\n\n"
        for earlier in ("none", "stopped at 1.12 A40"):
            with self.subTest(earlier_run=earlier):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.10 A11")
                expected = read_golden(golden_name("1.10 A11"))
                if earlier != "none":
                    prompts = os.path.join(self.board, "data", "prompts.dat")
                    os.rename(prompts, os.path.join(self.tmp, "prompts.dat"))
                    self.assertEqual(self.run_program()[0], 1)
                    self.assertTrue(os.path.isdir(os.path.join(self.board, UNDO)))
                    os.rename(os.path.join(self.tmp, "prompts.dat"), prompts)
                    golden = read_golden(golden_name("1.12 A40"))
                    expected = banner + ("Removed the undo area of earlier runs (%s): this run keeps no way back.\n"
                                         % self.undo_size()) + golden[len(banner):]
                code, out = self.run_program("--no-undo")
                self.assertEqual((code, self.last_stderr, self.last_undo), (0, "", None))
                self.assertSameText(out, expected, "stdout")
                self.assertFalse(os.path.lexists(os.path.join(self.board, UNDO)))
                self.assertTreeEquals(self.expected_tree(LATEST))

    REFUSED_CHANGED = re.compile(r"\ARESTORE REFUSED: (\d+) files? (?:was|were) changed since the upgrade, and a "
                                 r"restore would lose those changes; nothing was changed:\n")
    REFUSED_NOT_EXACT = re.compile(r"\ARESTORE REFUSED: (\d+) entr(?:y|ies) of the undo area cannot be given back as "
                                   r"they were; nothing was changed and the undo area is kept:\n")

    def set_paths(self, root):
        """Writes `root` (and its data directory) into kelvor.dat as SystemPath and DataPath, in place, as a sysop
        corrects them after moving or copying an installation."""
        path = os.path.join(root, "kelvor.dat")
        with open(path, "r+b") as f:
            for offset, text in ((17, root + "/"), (98, root + "/data/")):
                f.seek(offset)
                f.write(bytes([len(text)]) + text.encode())

    def moved_theme_file(self, before):
        """A theme file the run moved under a new name (its inode now there): (old path, new path)."""
        now = tree_state(self.board)
        by_inode = {v[5]: rel for rel, v in now.items() if v[5] is not None}
        for rel, v in sorted(before.items()):
            if v[5] is not None and rel not in now and v[5] in by_inode and by_inode[v[5]].startswith("themes/"):
                return rel, by_inode[v[5]]
        self.fail("no theme file was moved")

    def test_restore_refuses_to_lose_what_the_board_changed(self):
        # The board ran for a day after the upgrade: it wrote into a converted file, and an editor changed a moved
        # theme file in place. Unforced, the restore names them and changes nothing; forced, it puts everything back
        # and says what was lost, and the moved file goes back as it is now.
        for force in (False, True):
            with self.subTest(force=force):
                shutil.rmtree(self.board, ignore_errors=True)
                self.generate("1.10 A11")
                before = tree_state(self.board)
                self.assertEqual(self.run_program()[0], 0)
                old, new = self.moved_theme_file(before)
                for rel in ("data/users.dat", new):
                    with open(os.path.join(self.board, rel), "r+b") as f:
                        f.write(b"the board wrote here")
                changed = tree_state(self.board)
                code, out = self.run_program("--restore", *(["--force"] if force else []))
                if not force:
                    self.assertEqual(code, 1, out)
                    said = self.REFUSED_CHANGED.match(out)
                    self.assertIsNotNone(said, out)
                    self.assertEqual(said.group(1), "2")
                    self.assertIn("\n  <ROOT>/data/users.dat\n", out)
                    self.assertIn("\n  <ROOT>/%s (changed in place as %s)\n" % (old, new), out)
                    self.assertTrue(out.endswith("Run kelvor-upgrade --restore --force to put them back all the "
                                                 "same.\n"), out)
                    self.assertRegex(self.last_stderr, r"\Akelvor-upgrade: cannot restore <ROOT>/")
                    self.assertSameState(changed)
                    continue
                self.assertEqual(code, 0, out)
                self.assertIn("\n<ROOT>/data/users.dat was changed since the upgrade: the restore puts back the file "
                              "as it was, and those changes are lost.\n", out)
                self.assertIn("\n<ROOT>/%s was changed in place since the upgrade (as <ROOT>/%s): it is put back as it "
                              "is now, not as it was.\n" % (old, new), out)
                self.assertFalse(os.path.lexists(os.path.join(self.board, UNDO)))
                # All as it was, but the moved file's bytes and modification time, which the editor changed.
                expected = dict(before)
                expected[old] = changed[new][:4] + (changed[new][4], before[old][5], changed[new][6], before[old][7])
                self.assertSameState(expected)

    def test_moved_installation_restores_in_its_new_place(self):
        # Moved with mv after the upgrade, its paths corrected in kelvor.dat: everything comes back, and kelvor.dat
        # keeps the paths of its new place.
        self.generate("1.10 A11")
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        moved = os.path.join(self.tmp, "moved")
        os.rename(self.board, moved)
        self.board = moved
        self.set_paths(moved)
        code, out = self.run_program("--restore")
        self.assertEqual((code, self.last_stderr), (0, ""), out)
        self.assertIsNotNone(self.RESTORED.match(out), out)
        with os.fdopen(os.open(os.path.join(moved, "kelvor.dat"), os.O_RDONLY | os.O_NOATIME), "rb") as f:
            config = f.read()
        self.assertEqual(config[18:18 + len(moved) + 1], (moved + "/").encode())
        expected = dict(before)
        expected["kelvor.dat"] = before["kelvor.dat"][:6] + (config, before["kelvor.dat"][7])
        actual = tree_state(moved)
        # kelvor.dat is written anew with the corrected paths: its inode is its own.
        expected["kelvor.dat"] = expected["kelvor.dat"][:5] + (actual["kelvor.dat"][5],) + expected["kelvor.dat"][6:]
        self.assertSameState(expected)

    def test_restore_of_a_copy_refuses_what_the_copy_lost(self):
        # A trial copy made with cp -r (times, and the kept files' second names, are the copy's own), its paths
        # corrected; and the undo area copied away and back with cp -r. The restore names what it cannot give back
        # and changes nothing. Copied with cp -a, the area restores, under inodes of its own, and says so.
        self.generate("1.10 A11")
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        trial = os.path.join(self.tmp, "trial")
        subprocess.run(["cp", "-r", self.board, trial], check=True)
        live = tree_state(self.board)  # as the copy, which read its files, leaves it
        self.set_paths(trial)
        board, self.board = self.board, trial
        copied = tree_state(trial)
        code, out = self.run_program("--restore")
        self.assertEqual(code, 1, out)
        self.assertIsNotNone(self.REFUSED_NOT_EXACT.match(out), out)
        self.assertIn("is not the file the upgrade kept", out)
        self.assertSameState(copied)
        self.board = board
        self.assertSameState(live)

        # Away with cp -a (the copy keeps times, modes and owners), and back with cp -r, then with cp -a.
        area, aside = os.path.join(self.board, UNDO), os.path.join(self.tmp, "aside")
        subprocess.run(["cp", "-a", area, aside], check=True)
        for how in ("-r", "-a"):
            with self.subTest(copied_back_with=how):
                shutil.rmtree(area)
                subprocess.run(["cp", how, aside, area], check=True)
                code, out = self.run_program("--restore")
                if how == "-r":
                    self.assertEqual(code, 1, out)
                    self.assertIsNotNone(self.REFUSED_NOT_EXACT.match(out), out)
                    continue
                self.assertEqual((code, self.last_stderr), (0, ""), out)
                self.assertIn("\nThe installation or its undo area was copied since the upgrade: the files went back "
                              "with their bytes, owners, modes and times, under inode numbers of their own.\n", out)
                # As it was, but the inodes of the files that came back from the copied area (and the access times
                # the test's own copies changed, of files no run kept).
                actual = tree_state(self.board)
                self.assertEqual({rel: v[:5] + v[6:7] for rel, v in actual.items()},
                                 {rel: v[:5] + v[6:7] for rel, v in before.items()})

    def test_restore_cut_after_its_journal_is_left_to_restore(self):
        # A restore that stops with its journal in place (a rename back fails): a plain run neither applies the
        # restore's journal nor takes it for a step of its own; it says the restore is unfinished and changes
        # nothing, and --restore completes it.
        if not PRELOAD:
            self.skipTest("needs the preload library to fail a rename of the restore")
        self.generate("1.10 A11")
        before = tree_state(self.board)
        self.assertEqual(self.run_program()[0], 0)
        trace = os.path.join(self.tmp, "restore-trace")
        subprocess.run([BIN, "--restore"], cwd=self.board, env=self.env(KVF_MODE="count", KVF_TRACE=trace),
                       check=True, capture_output=True)
        with open(trace) as fh:
            calls = [line.rstrip("\n").split(" ", 2) for line in fh]
        journal = next(int(c[0]) for c in calls if c[1] == "rename" and c[2].endswith("restore.jnl.tmp"))
        at = next(int(c[0]) for c in calls if int(c[0]) > journal and c[1] == "rename")
        self.assertEqual(self.run_program()[0], 0)  # the board upgraded again
        upgraded = tree_state(self.board)
        done = subprocess.run([BIN, "--restore"], cwd=self.board, env=self.env(KVF_MODE="fail", KVF_AT=at, KVF_ERRNO=5),
                              capture_output=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"RESTORE STOPPED: the restore is partly applied.", done.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.board, UNDO, "restore.jnl")))
        cut = tree_state(self.board)
        self.assertNotEqual(cut, upgraded)
        code, out = self.run_program()
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("A restore of this installation is unfinished: run kelvor-upgrade --restore to "
                                     "complete it; nothing was changed.\n"), out)
        self.assertNotIn("Completed the step", out)
        self.assertSameState(cut)
        code, out = self.run_program("--restore")
        self.assertEqual((code, self.last_stderr), (0, ""), out)
        self.assertTrue(out.startswith("Completed the restore that an earlier run left unfinished; KELVOR.DAT is back "
                                       "at v1.10 A11.\n"), out)
        self.assertSameState(before)

    def undo_size(self):
        """What --check says the board's undo area holds, e.g. "19.6 KiB"."""
        code, out = self.run_program("--check")
        return re.search(r"\nUndo area kelvor\.undo: it holds ([0-9.]+ [A-Za-z]+) in ", out).group(1)

    def test_discard_undo_frees_its_space(self):
        # A tmpfs of the board's own: nothing else changes its free space meanwhile.
        self.mount_tmpfs(self.board)
        self.generate("1.10 A11")
        self.assertEqual(self.run_program()[0], 0)
        kept = self.last_undo
        area = os.path.join(self.board, UNDO)
        held = sum(os.lstat(os.path.join(area, name)).st_size for name in os.listdir(area))
        before = os.statvfs(self.board)
        code, out = self.run_program("--discard-undo")
        after = os.statvfs(self.board)
        self.assertEqual((code, self.last_stderr, self.last_undo), (0, "", None))
        self.assertEqual(out, "Removed the undo area (%s in %s files): the installation stays at v1.12 A47.\n"
                         % (kept["size"], kept["files"]))
        self.assertGreaterEqual((after.f_bfree - before.f_bfree) * after.f_frsize, held)
        self.assertFalse(os.path.lexists(area))
        self.assertTreeEquals(self.expected_tree(LATEST))


def crc64(data):
    """The journal's checksum: the reflected CRC-64 with polynomial 0x95AC9329AC4BC9B5, all bits set at the start,
    no final exclusive-or."""
    crc = (1 << 64) - 1
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x95AC9329AC4BC9B5 if crc & 1 else 0)
    return crc


def main():
    global BIN, GEN, PRELOAD, UPDATE_GOLDEN, compare_trees, sample_areas, sample_layouts
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--gen", required=True)
    parser.add_argument("--preload")
    parser.add_argument("--update-golden", action="store_true")
    args, rest = parser.parse_known_args()
    BIN, GEN = os.path.abspath(args.bin), os.path.abspath(args.gen)
    PRELOAD = os.path.abspath(args.preload) if args.preload else None
    UPDATE_GOLDEN = args.update_golden
    sys.path.insert(0, os.path.dirname(GEN))
    import compare_trees as ct
    import sample_areas as sa
    import sample_layouts as sl
    compare_trees, sample_areas, sample_layouts = ct, sa, sl
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
