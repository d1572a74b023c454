#!/usr/bin/env python3
"""Interrupts and fault-injects full ladder runs of kelvor-upgrade on a generated installation.

crash: kills the process at the N-th file-mutating call, runs it again until it reports that nothing is left to do,
       and compares the final tree with that of a run that was never interrupted.
fault: makes the N-th write, fsync, rename or close fail (ENOSPC or EIO), checks that the failing step did not
       report success and that the installation is exactly as the last completed rung left it, then lifts the fault
       and checks that the run completes to the same tree as a run that never failed.
fiu:   the same checks with libfiu's random injection of write failures, when fiu-run is installed.

undo:  kills --restore and --discard-undo before their calls, each followed by the same command again, and runs
       --restore (and --discard-undo) straight after an upgrade killed before its calls.
undo-fault: makes the N-th call of --restore and --discard-undo fail with ENOSPC or EIO, once or from then on,
       checks what the command said and left, then runs the same command again.

Runs keep their undo area (kelvor.undo, left out where converted content is compared): every few points the
completed installation is restored with --restore and must be the original board again: names, bytes, owners,
modes, access and modification times and the files' inode numbers (a directory a restore makes again is a new one),
and no undo place left. Every few crash points run with --no-undo throughout and must end with exactly the tree of
a run without an undo. With --other-fs the message bases lie on a small file system of their own (a tmpfs mounted
for the test, the bases' Path in mbases.dat pointing there), where the undo keeps its second names in .kelvor-undo.
"""
import argparse
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CLOSING_WORDS = ("Success", "DONE", "Done", "OK")
STOPPED = "UPGRADE STOPPED"
UNDO = "kelvor.undo"
NO_UNDO_EVERY = 5  # every fifth crash point runs with --no-undo
RESTORE_EVERY = 4  # every fourth completed point is restored
UNDO_PLACES = (UNDO, ".kelvor-undo")  # and kelvor.undo.times-..., the name kelvor.undo is made and removed under
MBASE_RECORD, MBASE_PATH = 640, 157  # the 1.10 A11 message base record and its Path, a Str[80]


def tree(root, undo=False):
    """Contents, file and directory sets of a tree (times aside); the undo area only with undo. Read without changing
    an access time, so that a restore afterwards still has the times to compare."""
    out = {}
    for key, what in state([(".", root)]).items():
        rel = os.path.normpath(key)
        if rel == "." or (not undo and (rel == UNDO or rel.startswith(UNDO + "/"))):
            continue
        out[rel] = what[:2] if what[0] in ("file", "link") else what[:1]
    return out


def state(roots):
    """Everything a restore gives back, of each (label, directory) tree: per name its kind, bytes, mode, owner, group,
    access and modification times and, for a file, its inode number (a directory a restore makes again is a new one,
    so a directory is compared without it). Read without changing an access time."""
    out = {}

    def walk(label, path, rel):
        st = os.lstat(path)
        key = label + ("/" + rel if rel else "")
        if stat.S_ISLNK(st.st_mode):
            out[key] = ("link", os.readlink(path), st.st_uid, st.st_gid)
        elif stat.S_ISDIR(st.st_mode):
            out[key] = ("dir", st.st_mode, st.st_uid, st.st_gid, st.st_atime_ns, st.st_mtime_ns)
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOATIME)
            try:
                names = sorted(os.listdir(fd))
            finally:
                os.close(fd)
            for name in names:
                walk(label, os.path.join(path, name), rel + "/" + name if rel else name)
        elif stat.S_ISREG(st.st_mode):
            fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
            digest = hashlib.sha1()
            try:
                while block := os.read(fd, 1 << 16):
                    digest.update(block)
            finally:
                os.close(fd)
            out[key] = ("file", digest.hexdigest(), st.st_mode, st.st_uid, st.st_gid, st.st_atime_ns, st.st_mtime_ns,
                        st.st_ino)
        else:
            out[key] = ("other", st.st_mode)

    for label, root in roots:
        walk(label, root, "")
    return out


def undo_places(got):
    """The undo's own directories in a state(): kelvor.undo, a kelvor.undo.times-..., a .kelvor-undo anywhere."""
    return sorted(k for k, v in got.items() if v[0] == "dir" and (
        os.path.basename(k) in UNDO_PLACES or os.path.basename(k).startswith(UNDO + ".times-")))


def without_undo(got, untimed=()):
    """A state() without the undo's directories and what they hold, and without the times of the directories in
    `untimed`."""
    places = undo_places(got)
    out = {}
    for k, v in got.items():
        if any(k == p or k.startswith(p + "/") for p in places):
            continue
        out[k] = v[:4] if v[0] == "dir" and k in untimed else v
    return out


FIELDS = {"dir": ("kind", "mode", "owner", "group", "atime", "mtime"),
          "file": ("kind", "sha1", "mode", "owner", "group", "atime", "mtime", "inode")}


def describe_states(got, want):
    lines = []
    for k in sorted(set(got) | set(want)):
        g, w = got.get(k), want.get(k)
        if g == w:
            continue
        if g is None or w is None or g[0] != w[0] or g[0] not in FIELDS:
            lines.append(f"    {k}: {g or 'missing'} (should be {w or 'missing'})")
        else:
            names = FIELDS[g[0]]
            lines.append(f"    {k}: " + ", ".join(f"{names[i]} {g[i]} (should be {w[i]})"
                                                  for i in range(min(len(g), len(w))) if g[i] != w[i]))
    return "\n".join(lines[:12]) + (f"\n    and {len(lines) - 12} more" if len(lines) > 12 else "")


def describe(a, b):
    lines = []
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            lines.append(f"    {k}: {a.get(k, 'missing')} != {b.get(k, 'missing')}")
    return "\n".join(lines[:12])


class Skip(Exception):
    """The machine cannot give the test what it needs: it is skipped, saying why."""


class Board:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="kelvor-fault-")
        self.board = os.path.join(self.root, "board")
        self.pristine = os.path.join(self.root, "pristine")
        self.mount = self.msgs = None  # with --other-fs: the small file system, and the bases' directory on it
        subprocess.run([sys.executable, args.gen, self.board, "--revision", args.revision, "--seed", str(args.seed),
                        "--size", args.size], check=True, stdout=subprocess.DEVNULL)
        if getattr(args, "other_fs", False):
            self.bases_elsewhere()
        shutil.copytree(self.board, self.pristine, symlinks=True)

    def bases_elsewhere(self):
        """Moves the message bases' files to a tmpfs of their own and points their Path in mbases.dat there."""
        if self.args.revision != "1.10 A11":
            sys.exit("--other-fs moves the message bases of a 1.10 A11 board")
        if os.geteuid() != 0:
            raise Skip("mounting a tmpfs for the message bases needs root")
        self.mount = os.path.join(self.root, "other")
        os.mkdir(self.mount)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,nr_inodes=4096", "tmpfs", self.mount],
                           capture_output=True, text=True)
        if p.returncode != 0:
            self.mount = None
            raise Skip(f"mount -t tmpfs refused: {p.stderr.strip()}")
        self.msgs = os.path.join(self.mount, "msgs")
        shutil.copytree(os.path.join(self.board, "msgs"), self.msgs, symlinks=True)
        shutil.rmtree(os.path.join(self.board, "msgs"))
        path = (self.msgs + "/").encode()
        mbases = os.path.join(self.board, "data", "mbases.dat")
        with open(mbases, "rb") as fh:
            records = bytearray(fh.read())
        for at in range(0, len(records) - MBASE_RECORD + 1, MBASE_RECORD):
            records[at + MBASE_PATH] = len(path)
            records[at + MBASE_PATH + 1:at + MBASE_PATH + 81] = path.ljust(80, b"\0")
        with open(mbases, "wb") as fh:
            fh.write(records)
        shutil.copytree(self.msgs, self.pristine + "-msgs", symlinks=True)

    def reset(self):
        """The board as generated, in new files (new inode numbers: take a state() after it)."""
        shutil.rmtree(self.board)
        shutil.copytree(self.pristine, self.board, symlinks=True)
        if self.msgs:
            shutil.rmtree(self.msgs)
            shutil.copytree(self.pristine + "-msgs", self.msgs, symlinks=True)

    def state(self):
        return state([("board", self.board)] + ([("msgs", self.msgs)] if self.msgs else []))

    def run(self, *argv, **fault):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("KVF_"):
                del env[k]
        # Every run goes through the preload library, with the clock standing still, so that dates written by
        # runs at different moments agree.
        env["LD_PRELOAD"] = self.args.preload
        env["KVF_TIME"] = "1766000000"
        env.update({k: str(v) for k, v in fault.items()})
        p = subprocess.run([self.args.bin, *argv], cwd=self.board, env=env, capture_output=True, timeout=120)
        self.last_err = p.stderr.decode("latin-1")
        return p.returncode, p.stdout.decode("latin-1")

    def run_fiu(self, commands):
        # fiu-run sets LD_PRELOAD to its own libraries; ours, which holds the clock, is added behind them.
        argv = ["fiu-run", "-x"]
        for c in commands:
            argv += ["-c", c]
        argv += ["sh", "-c", 'LD_PRELOAD="$LD_PRELOAD $KVF_SO" exec "$0"', self.args.bin]
        env = {k: v for k, v in os.environ.items() if not k.startswith("KVF_")}
        env.update(KVF_SO=self.args.preload, KVF_TIME="1766000000")
        p = subprocess.run(argv, cwd=self.board, env=env, capture_output=True, timeout=120)
        self.last_err = p.stderr.decode("latin-1")
        return p.returncode, p.stdout.decode("latin-1")

    def run_to_completion(self, *argv):
        for _ in range(12):
            rc, out = self.run(*argv)
            if "No actions to take" in out:
                return True
        return False

    def restored(self, before):
        """Problems of a --restore of the completed board: it must exit 0 saying so and leave the board as it was
        `before` the upgrade, with no undo place."""
        rc, out = self.run("--restore")
        return board_problems(self, rc, out, before, RESTORED)

    def stamp(self):
        fd = os.open(os.path.join(self.board, "kelvor.dat"), os.O_RDONLY | os.O_NOATIME)
        try:
            b = os.read(fd, 9)
        finally:
            os.close(fd)
        return b[1:1 + b[0]].decode("latin-1") if b else ""

    def count(self, calls=None, trace=None):
        counter = os.path.join(self.root, "count")
        fault = {"KVF_MODE": "count", "KVF_COUNT": counter}
        if calls:
            fault["KVF_CALLS"] = calls
        if trace:
            fault["KVF_TRACE"] = trace
        self.reset()
        rc, out = self.run(**fault)
        if rc != 0 or "Complete!" not in out:
            sys.exit(f"reference run failed (exit {rc}):\n{out}")
        with open(counter) as fh:
            return int(fh.read())

    def close(self):
        if self.mount:
            subprocess.run(["umount", "-l", self.mount], check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def spread(n, limit):
    if n <= limit:
        return list(range(1, n + 1))
    return sorted({1 + (i * (n - 1)) // (limit - 1) for i in range(limit)})


def reference(board, *argv):
    board.reset()
    if not board.run_to_completion(*argv):
        sys.exit("the reference run did not reach the latest revision")
    return tree(board.board, undo="--no-undo" in argv)


ALL_CALLS = "write,open,ftruncate,rename,unlink,mkdir,rmdir,fsync,utime,link,close"
RESTORE_ENDS = ("The undo area is removed.",
                "Completed the restore that an earlier run left unfinished: the undo area is removed.")
NOTHING_TO_RESTORE = "There is no undo area here (kelvor.undo): nothing to restore."
RESTORE_BEGUN = "Completed the restore that an earlier run left unfinished"
NOT_APPLIED = "RESTORE STOPPED: nothing of the restore was applied"
NOT_APPLIED_BUT = "RESTORE STOPPED: the restore was not applied, but"
TIMES_LOST = "nothing is left for kelvor-upgrade --restore to do"
COMPLETED_STEP = "Completed the step that an earlier run left unfinished."
NOTHING_TO_DISCARD = "There is no undo area here (kelvor.undo): nothing to remove.\n"
DISCARD_BEGUN = ("Completed the removal of the undo area (", "Removed the remains of an undo area (kelvor.undo)",
                 NOTHING_TO_DISCARD.rstrip("\n"))


def nothing_to_do(command):
    """The exit code and output of --restore or --discard-undo on a board without an undo area."""
    return (1, NOTHING_TO_RESTORE + "\n") if command == "--restore" else (0, NOTHING_TO_DISCARD)


def indent(text, by="      "):
    return "".join(by + line + "\n" for line in text.rstrip("\n").split("\n")) if text else ""


def restore_said(reference=None):
    """The lines of a --restore that completed the restore: exit 0, nothing on stderr, the undo area removed; when
    no earlier restore had begun, what `reference` (an uninterrupted restore) says."""
    def check(rc, out, err):
        lines = out.rstrip("\n").split("\n")
        problems = [f"exit code {rc}, stderr {err!r}"] if rc != 0 or err else []
        if lines[-1] not in RESTORE_ENDS:
            problems.append(f"its last line does not say that the undo area is removed: {lines[-1]!r}")
        elif reference is not None and not any(line.startswith(RESTORE_BEGUN) for line in lines) and out != reference:
            problems.append("it does not say what a restore that was never interrupted says:\n" + indent(reference))
        return problems
    return check


def discard_said(reference):
    """The lines of a --discard-undo that removed the undo area: exit 0, nothing on stderr, one line: that of an
    uninterrupted removal when none had begun, else that it completed the removal."""
    def check(rc, out, err):
        lines = out.rstrip("\n").split("\n")
        problems = [f"exit code {rc}, stderr {err!r}"] if rc != 0 or err else []
        if len(lines) != 1 or (out != reference and not lines[0].startswith(DISCARD_BEGUN)):
            problems.append("it does not say that it removed the undo area as "
                            "a removal that was never interrupted says:\n" + indent(reference))
        return problems
    return check


RESTORED = restore_said()


def board_problems(board, rc, out, want, said, untimed=()):
    """What is wrong with the board after a command that must have ended its work: the lines it printed (`said`),
    an undo place left, and what differs from the state `want` (the undo's directories aside, and the times of the
    directories in `untimed`)."""
    problems = said(rc, out, board.last_err)
    got = board.state()
    places = undo_places(got)
    if places:
        problems.append("undo places left: " + ", ".join(places))
    got, want = without_undo(got, untimed), without_undo(want, untimed)
    if got != want:
        problems.append("the board is not as it should be:\n" + describe_states(got, want))
    if problems:
        problems.append("its output:\n" + indent(out[-1500:]) + indent(board.last_err[-600:]))
    return problems


def upgraded(board):
    """The board as generated, upgraded in place (the undo knows the files it kept by their inodes, which no copy of
    an upgraded board has): its state before the upgrade and after it."""
    board.reset()
    before = board.state()
    if not board.run_to_completion():
        sys.exit("the reference run did not reach the latest revision")
    return before, board.state()


def traced(board, *argv, calls=None):
    """A run of the board as it stands, counted: its exit code, output and calls, (kind, path) by number from 1."""
    counter, trace = os.path.join(board.root, "count"), os.path.join(board.root, "trace")
    if os.path.exists(trace):
        os.unlink(trace)
    fault = {"KVF_MODE": "count", "KVF_COUNT": counter, "KVF_TRACE": trace}
    if calls:
        fault["KVF_CALLS"] = calls
    rc, out = board.run(*argv, **fault)
    listed = [None]
    if os.path.exists(trace):
        with open(trace) as fh:
            for line in fh:
                n, kind, path = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
                listed.append((kind, path))
    with open(counter) as fh:
        if int(fh.read()) != len(listed) - 1:
            sys.exit("the trace lacks calls the run counted")
    return rc, out, listed


def reference_of(board, command, calls=None):
    """An uninterrupted `command` on an upgraded board: its output, its calls, and the directories whose times it
    changes (a discard's: those that held the undo's directories)."""
    _, after = upgraded(board)
    rc, out, listed = traced(board, command, calls=calls)
    if rc != 0:
        sys.exit(f"the reference {command} failed (exit {rc}):\n{out}{board.last_err}")
    return out, listed, () if command == "--restore" else tuple(os.path.dirname(p) for p in undo_places(after))


def dot_times_window(listed):
    """The calls a kill at which loses the installation directory's times: from after the last removal of the
    area under its times name to the call that sets them."""
    last = lambda pred: max((n for n in range(1, len(listed)) if pred(*listed[n])), default=0)  # noqa: E731
    removed = last(lambda kind, path: kind == "rmdir" and os.path.basename(path).startswith(UNDO))
    timed = last(lambda kind, path: kind == "utime" and path == ".")
    return set(range(removed + 1, timed + 1)) if removed < timed else set()


def undo_points(args, listed, command):
    """A spread of the command's calls; of a restore every call from its journal's removal on besides (the times
    set back and the area removed)."""
    total = len(listed) - 1
    points = set(spread(total, args.points))
    if command == "--restore":
        gone = next((n for n in range(1, total + 1) if listed[n][0] == "unlink" and
                     listed[n][1].endswith("restore.jnl")), total)
        points |= set(range(gone, total + 1))
    return sorted(points)


def killed_commands(board, args, command):
    """Kills `command` before its calls and runs it again: the state it must leave, and true lines. Where the killed
    run had left no undo place, the second one says that there is nothing to do (and a restore exits 1)."""
    reference, listed, untimed = reference_of(board, command)
    lost = dot_times_window(listed) if command == "--restore" else set()
    nothing = nothing_to_do(command)
    points = undo_points(args, listed, command)
    failed = []
    for k in points:
        before, after = upgraded(board)
        want, said = (before, restore_said(reference)) if command == "--restore" else (after, discard_said(reference))
        board.run(command, KVF_MODE="crash", KVF_AT=k)
        done = not undo_places(board.state())
        rc, out = board.run(command)
        if done:  # the killed run had left no undo place: the next one says that there is nothing to do
            said = lambda rc, out, err: [] if (rc, out) == nothing else [  # noqa: E731
                "the killed run had left no undo place, but the next one does not say there is nothing to do"]
        # Killed between the area's last removal and the installation directory's times: nothing tells them.
        problems = board_problems(board, rc, out, want, said, ("board",) if k in lost else untimed)
        if problems:
            failed.append(f"  {command} killed at call {k} ({' '.join(listed[k])}), then {command}:\n    "
                          + "\n    ".join(problems))
    print(f"{command} crash points tried: {len(points)} of {len(listed) - 1} calls, passed: {len(points) - len(failed)}"
          + (f" (calls {min(lost)}-{max(lost)} lose the installation directory's times)" if lost else ""))
    return failed


def content(got):
    """A state() as the converted tree compares: names, kinds, bytes and modes, the undo's directories aside."""
    return {k: v[:3] if v[0] == "file" else v[:2] for k, v in without_undo(got).items()}


def discarded_problems(board, rc, out, killed, final):
    """A --discard-undo after a killed upgrade: no undo place is left, nothing else is touched (but for the completion
    of a step the killed run left half done, which renames the undo's files too), and the upgrade then completes
    (keeping an undo of its own) to the converted board `final`."""
    lines = out.rstrip("\n").split("\n")
    if lines[0] == COMPLETED_STEP:
        del lines[0]
    said = lambda rc, out, err: [] if rc == 0 and not err and len(lines) == 1 and lines[0].startswith(  # noqa: E731
        ("Removed the undo area (", "Removed the remains of an undo area (kelvor.undo)") + DISCARD_BEGUN) else [
        f"exit code {rc}, stderr {err!r}, and no line that says it removed the undo area"]
    journal = any(k in killed for k in ("board/kelvor.jnl", "board/kelvor.jnl.tmp"))
    holders = tuple(os.path.dirname(p) for p in undo_places(killed))
    problems = board_problems(board, rc, out, board.state() if journal else killed, said, holders)
    if not problems and not board.run_to_completion():
        problems.append("the upgrade did not complete after it")
    elif not problems and content(board.state()) != final:
        problems.append("the upgrade completed after it to another board:\n"
                        + describe_states(content(board.state()), final))
    return problems


def after_killed_upgrades(board, args, command):
    """Kills the upgrade before its calls (a spread of them) and runs `command` at once. A restore leaves the board as
    it was (where the killed run made no undo area yet, saying that there is nothing to restore); a discard see
    discarded_problems()."""
    board.reset()
    if not board.run_to_completion():
        sys.exit("the reference run did not reach the latest revision")
    final = content(board.state())
    board.reset()
    _, _, listed = traced(board)
    points = spread(len(listed) - 1, args.points)
    failed = []
    for k in points:
        board.reset()
        before = board.state()
        board.run(KVF_MODE="crash", KVF_AT=k)
        killed = board.state()
        rc, out = board.run(command)
        if command == "--discard-undo":
            problems = discarded_problems(board, rc, out, killed, final)
        else:
            nothing = (rc, out) == nothing_to_do(command)  # then the state must be as it was
            problems = board_problems(board, rc, out, before, (lambda *_: []) if nothing else RESTORED)
        if problems:
            failed.append(f"  upgrade killed at call {k} ({' '.join(listed[k])}), then {command}:\n    "
                          + "\n    ".join(problems))
    print(f"upgrade crash points followed by {command}: {len(points)} of {len(listed) - 1} calls, "
          f"passed: {len(points) - len(failed)}")
    return failed


# ENOSPC and EIO, once and from then on: a full disk fails what needs room (and still erases and sets times), a
# failing device everything.
FULL_DISK = "write,open,ftruncate,rename,mkdir,fsync,link,close"
FAULTS = ((28, 0), (5, 0), (28, 1), (5, 1))


def failed_command_problems(board, command, out, upgraded_state):
    """What is wrong with a command that met a failing call and stopped: one stderr line that says why and a stop line
    on stdout; what the stop line says it left is what it left."""
    problems = []
    lines, err = out.rstrip("\n").split("\n"), board.last_err.split("\n")
    if len(err) != 2 or err[1] or not err[0].startswith("kelvor-upgrade: cannot "):
        problems.append(f"exit code 1 without the one line on stderr that says why: {board.last_err!r}")
    stops = ("RESTORE STOPPED: ",) if command == "--restore" else ("The undo area could not be removed completely",)
    if not lines[-1].startswith(stops):
        problems.append(f"exit code 1 without the stop line: {lines[-1]!r}")
    got = without_undo(board.state())
    want = without_undo(upgraded_state)
    # Not applied: the installation's files as the upgrade left them, and directories by their names; where it says
    # that it could not remove all it made for it, more may stand beside them.
    same = lambda st: {k: v if v[0] != "dir" else v[:1] for k, v in st.items()}  # noqa: E731
    got, want = same(got), same(want)
    if NOT_APPLIED_BUT in lines[-1]:
        got = {k: v for k, v in got.items() if k in want}
    if (NOT_APPLIED in lines[-1] or NOT_APPLIED_BUT in lines[-1]) and got != want:
        problems.append("it says that the restore was not applied, but the board is not as the upgrade left it:\n"
                        + describe_states(got, want))
    return problems


def failed_commands(board, args, command):
    """Makes the N-th call of `command` fail (ENOSPC or EIO, once or from then on), then runs it again."""
    reference, listed, untimed = reference_of(board, command, calls=ALL_CALLS)
    said = restore_said(reference) if command == "--restore" else discard_said(reference)
    points = [(k, f) for i, k in enumerate(spread(len(listed) - 1, args.points))
              for f in (FAULTS if args.points >= len(listed) - 1 else FAULTS[i % len(FAULTS):][:1])]
    failed = []
    for k, (errno_, sticky) in points:
        before, after = upgraded(board)
        want = before if command == "--restore" else after
        rc, out = board.run(command, KVF_MODE="fail", KVF_AT=k, KVF_CALLS=ALL_CALLS, KVF_ERRNO=errno_,
                            KVF_STICKY=sticky, KVF_STICKY_CALLS=FULL_DISK if errno_ == 28 else ALL_CALLS)
        if rc == 0:
            # The failure did not stop it: then it did all it says, and the same command again finds nothing to do.
            problems = board_problems(board, rc, out, want, said, untimed)
            rc, again = board.run(command)
            if (rc, again) != nothing_to_do(command):
                problems.append(f"{command} again said (exit {rc}):\n" + indent(again + board.last_err))
            problems += board_problems(board, 0, out, want, lambda rc, out, err: [], untimed)
        elif rc == 1:
            first = out + board.last_err
            problems = failed_command_problems(board, command, out, after)
            rc, out = board.run(command)
            if TIMES_LOST in first:
                # Nothing was left to complete: the next restore says so, and only the directory's times may differ.
                nothing = nothing_to_do(command)
                problems += board_problems(board, rc, out, want, lambda rc, out, err: [] if (rc, out) == nothing else [
                    "it does not say that there is nothing to restore"], ("board",))
            else:
                problems += board_problems(board, rc, out, want, said, untimed)
            if problems:
                problems.append("the run that met the failure said:\n" + indent(first))
        else:
            problems = [f"exit code {rc}:\n" + indent(out + board.last_err)]
        if problems:
            failed.append(f"  {listed[k][0]} #{k} ({listed[k][1]}) of {command} failing with errno {errno_}"
                          + (" from then on" if sticky else "") + ":\n    " + "\n    ".join(problems))
    print(f"{command} fault points tried: {len(points)} at {len({k for k, _ in points})} of {len(listed) - 1} calls, "
          f"passed: {len(points) - len(failed)}")
    return failed


def undo_parts(args, parts):
    """Each part (board, args, command) -> failures, for --restore and for --discard-undo, on one board."""
    board = Board(args)
    try:
        failed = [f for part in parts for command in ("--restore", "--discard-undo")
                  for f in part(board, args, command)]
        print("\n".join(failed))
        return 1 if failed else 0
    finally:
        board.close()


def undo(args):
    return undo_parts(args, (killed_commands, after_killed_upgrades))


def undo_fault(args):
    return undo_parts(args, (failed_commands,))


def crash(args):
    board = Board(args)
    try:
        final = reference(board)
        plain = reference(board, "--no-undo")
        trace = os.path.join(board.root, "crash-trace")
        if os.path.exists(trace):
            os.unlink(trace)
        total = board.count(trace=trace)
        # Besides the spread, every call on the stamp: kelvor.dat is staged beside itself and renamed over it.
        stamp_calls = []
        with open(trace) as fh:
            for line in fh:
                n, kind, path = (line.rstrip("\n").split(" ", 2) + [""])[:3]
                if "kelvor.dat" in path:
                    stamp_calls.append(int(n))
        if not stamp_calls:
            sys.exit("the reference run made no call on kelvor.dat")
        points = sorted(set(spread(total, args.points)) | set(stamp_calls))
        failed = []
        for i, k in enumerate(points):
            # A --no-undo run is killed at the same call count as a run with the undo: a little earlier in the ladder.
            argv = ("--no-undo",) if i % NO_UNDO_EVERY == NO_UNDO_EVERY - 1 else ()
            name = f"crash at call {k}" + (" with --no-undo" if argv else "")
            board.reset()
            before = board.state() if not argv and i % RESTORE_EVERY == 0 else None
            board.run(*argv, KVF_MODE="crash", KVF_AT=k)
            if not board.run_to_completion(*argv):
                failed.append(f"  {name}: never reached the latest revision")
                continue
            want = plain if argv else final
            got = tree(board.board, undo=bool(argv))
            if got != want:
                failed.append(f"  {name}: final tree differs\n{describe(got, want)}")
            elif before is not None:
                failed += [f"  {name}: {p}" for p in board.restored(before)]
        print(f"crash points tried: {len(points)} of {total} calls, passed: {len(points) - len(failed)}")
        print("\n".join(failed))
        return 1 if failed else 0
    finally:
        board.close()


def boundary_states(board):
    """The tree after every completed rung, keyed by the revision it stamped."""
    trace = os.path.join(board.root, "trace")
    if os.path.exists(trace):
        os.unlink(trace)
    board.count(trace=trace)
    ends = []
    with open(trace) as fh:
        for line in fh:
            n, kind, path = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            if kind == "unlink" and path == "kelvor.jnl":
                ends.append(int(n))
    board.reset()
    states = {board.stamp(): tree(board.board)}
    for n in ends:
        board.reset()
        board.run(KVF_MODE="crash", KVF_AT=n + 1)
        states[board.stamp()] = tree(board.board)
    return states


def check_failed_run(board, rc, out, kind, states, final, path="", before=None):
    if not path and kind == "write":
        # libfiu does not say which write failed: the stop's stderr line names it.
        named = re.match(r"kelvor-upgrade: cannot write (\S+):", board.last_err)
        path = named.group(1) if named else ""
    # The journal and the stamp are written by the commit, after the step's own output was complete.
    # So is the undo manifest (and before a rung prints anything, the manifest naming what it will make).
    commit_write = path.endswith(("kelvor.jnl.tmp", "/kelvor.dat", "kelvor.dat.kvtmp", "kelvor.undo/manifest.kvtmp",
                                  "kelvor.undo/step.kvtmp", "/manifest.kvtmp"))
    problems = []
    lines = out.rstrip("\n").split("\n")
    if rc not in (0, 1):
        problems.append(f"exit code {rc}")
    if rc == 1:
        # The one line that says why, then (when committed steps keep an undo) the line that says where it is.
        err = board.last_err.split("\n")
        if err[1:2] and err[1].startswith("kelvor-upgrade: the undo area "):
            del err[1]
        if len(err) != 2 or err[1] or not err[0].startswith("kelvor-upgrade: cannot "):
            problems.append(f"exit code 1 without the one line on stderr that says why: {board.last_err!r}")
        if not lines or not lines[-1].startswith(STOPPED):
            problems.append("exit code 1 without the stop line")
        elif (kind == "write" and not commit_write and len(lines) > 1
              and lines[-2].rstrip().endswith(CLOSING_WORDS)):
            problems.append(f"the failing step reported success: {lines[-2]!r}")
    if not os.path.exists(os.path.join(board.board, "kelvor.jnl")):
        got = tree(board.board)
        want = states.get(board.stamp())
        if want is None:
            problems.append(f"stamp {board.stamp()!r} is no rung boundary")
        elif got != want:
            problems.append(f"state at {board.stamp()!r} is not what the last completed rung left\n"
                            + describe(got, want))
    if not board.run_to_completion():
        problems.append("after the fault was lifted the run did not complete")
    else:
        got = tree(board.board)
        if got != final:
            problems.append("after the fault was lifted the final tree differs\n" + describe(got, final))
        elif before is not None:
            problems += board.restored(before)
    return problems


def fault(args):
    board = Board(args)
    try:
        final = reference(board)
        states = boundary_states(board)
        calls = "write,fsync,rename,close"
        trace = os.path.join(board.root, "fault-trace")
        if os.path.exists(trace):
            os.unlink(trace)
        total = board.count(calls=calls, trace=trace)
        kinds = {}
        with open(trace) as fh:
            for line in fh:
                n, kind, path = (line.rstrip("\n").split(" ", 2) + [""])[:3]
                kinds[int(n)] = (kind, path)
        points = spread(total, args.points)
        failed = []
        for i, k in enumerate(points):
            errno_ = 28 if i % 2 == 0 else 5
            board.reset()
            before = board.state() if i % RESTORE_EVERY == 0 else None
            rc, out = board.run(KVF_MODE="fail", KVF_AT=k, KVF_CALLS=calls, KVF_ERRNO=errno_,
                                KVF_STICKY=1 if errno_ == 28 else 0)
            kind, path = kinds.get(k, ("?", ""))
            problems = check_failed_run(board, rc, out, kind, states, final, path, before)
            if problems:
                failed.append(f"  {kind} #{k} ({path}) failing with errno {errno_}:\n    " +
                              "\n    ".join(problems) + "\n    output:\n" + out[-800:])
        print(f"fault points tried: {len(points)} of {total} calls, passed: {len(points) - len(failed)}")
        print("\n".join(failed))
        return 1 if failed else 0
    finally:
        board.close()


def fiu(args):
    if not shutil.which("fiu-run"):
        print("fiu-run is not installed: skipped")
        return 77
    board = Board(args)
    try:
        final = reference(board)
        states = boundary_states(board)
        failed = []
        tried = 0
        for i in range(args.points):
            probability = (0.002, 0.01, 0.05)[i % 3]
            board.reset()
            before = board.state() if i % RESTORE_EVERY == 0 else None
            rc, out = board.run_fiu([f"enable_random name=posix/io/rw/{call},probability={probability},failinfo=28"
                                     for call in ("write", "pwrite")])
            tried += 1
            problems = check_failed_run(board, rc, out, "write", states, final, before=before)
            if problems:
                failed.append(f"  libfiu run {i} (probability {probability}):\n    " + "\n    ".join(problems))
        print(f"libfiu runs tried: {tried}, passed: {tried - len(failed)}")
        print("\n".join(failed))
        return 1 if failed else 0
    finally:
        board.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("mode", choices=["crash", "fault", "fiu", "undo", "undo-fault"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--preload", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--revision", default="1.10 A11")
    ap.add_argument("--size", default="tiny")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--other-fs", action="store_true", help="the message bases on a tmpfs of their own (root)")
    args = ap.parse_args()
    try:
        sys.exit({"crash": crash, "fault": fault, "fiu": fiu, "undo": undo, "undo-fault": undo_fault}[args.mode](args))
    except Skip as why:
        print(f"skipped: {why}")
        sys.exit(77)


if __name__ == "__main__":
    main()
