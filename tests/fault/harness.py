#!/usr/bin/env python3
"""Interrupts and fault-injects full ladder runs of kelvor-upgrade on a generated installation.

crash: kills the process at the N-th file-mutating call, runs it again until it reports that nothing is left to do,
       and compares the final tree with that of a run that was never interrupted.
fault: makes the N-th write, fsync, rename or close fail (ENOSPC or EIO), checks that the failing step did not
       report success and that the installation is exactly as the last completed rung left it, then lifts the fault
       and checks that the run completes to the same tree as a run that never failed.
fiu:   the same checks with libfiu's random injection of write failures, when fiu-run is installed.

Runs keep their undo area (kelvor.undo, left out where converted content is compared): every few points the
completed installation is restored with --restore and must be the original board again, names, bytes, owners, modes
and times; crash also kills restores at their calls and completes them with --restore. Every few crash points run
with --no-undo throughout and must end with exactly the tree of a run without an undo.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

CLOSING_WORDS = ("Success", "DONE", "Done", "OK")
STOPPED = "UPGRADE STOPPED"
UNDO = "kelvor.undo"
NO_UNDO_EVERY = 5  # every fifth crash point runs with --no-undo
RESTORE_EVERY = 4  # every fourth completed point is restored


def tree(root, undo=False):
    """Contents, file and directory sets of a tree (times aside); the undo area only with undo."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == "." and not undo and UNDO in dirnames:
            dirnames.remove(UNDO)
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.normpath(os.path.join(rel, d))] = ("link", os.readlink(p)) if os.path.islink(p) else ("dir",)
        for f in filenames:
            p = os.path.join(dirpath, f)
            key = os.path.normpath(os.path.join(rel, f))
            if os.path.islink(p):
                out[key] = ("link", os.readlink(p))
            else:
                with open(p, "rb") as fh:
                    out[key] = ("file", hashlib.sha1(fh.read()).hexdigest())
    return out


def full_tree(root):
    """Everything a restore puts back: names, bytes, owners, modes and modification times, the undo area too."""
    out = {}
    for key, what in tree(root, undo=True).items():
        st = os.lstat(os.path.join(root, key))
        out[key] = what + (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns)
    return out


def describe(a, b):
    lines = []
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            lines.append(f"    {k}: {a.get(k, 'missing')} != {b.get(k, 'missing')}")
    return "\n".join(lines[:12])


class Board:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="kelvor-fault-")
        self.board = os.path.join(self.root, "board")
        self.pristine = os.path.join(self.root, "pristine")
        subprocess.run([sys.executable, args.gen, self.board, "--revision", args.revision, "--seed", str(args.seed),
                        "--size", args.size], check=True, stdout=subprocess.DEVNULL)
        shutil.copytree(self.board, self.pristine, symlinks=True)

    def restore(self):
        shutil.rmtree(self.board)
        shutil.copytree(self.pristine, self.board, symlinks=True)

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

    def restored(self, original, must_succeed=True):
        """Problems of a --restore of the completed board: it must leave the original board (and exit 0, unless an
        earlier restore was cut after it had removed the undo's manifest: then there is nothing left to do)."""
        rc, out = self.run("--restore")
        problems = [f"--restore exited {rc}:\n{out[-800:]}{self.last_err[-400:]}"] if rc != 0 and must_succeed else []
        got = full_tree(self.board)
        if got != original:
            problems.append("--restore did not leave the original board\n" + describe(got, original)
                            + f"\n    its output:\n{out[-800:]}")
        return problems

    def stamp(self):
        with open(os.path.join(self.board, "kelvor.dat"), "rb") as fh:
            b = fh.read(9)
        return b[1:1 + b[0]].decode("latin-1") if b else ""

    def count(self, calls=None, trace=None):
        counter = os.path.join(self.root, "count")
        fault = {"KVF_MODE": "count", "KVF_COUNT": counter}
        if calls:
            fault["KVF_CALLS"] = calls
        if trace:
            fault["KVF_TRACE"] = trace
        self.restore()
        rc, out = self.run(**fault)
        if rc != 0 or "Complete!" not in out:
            sys.exit(f"reference run failed (exit {rc}):\n{out}")
        with open(counter) as fh:
            return int(fh.read())

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def spread(n, limit):
    if n <= limit:
        return list(range(1, n + 1))
    return sorted({1 + (i * (n - 1)) // (limit - 1) for i in range(limit)})


def reference(board, *argv):
    board.restore()
    if not board.run_to_completion(*argv):
        sys.exit("the reference run did not reach the latest revision")
    return tree(board.board, undo="--no-undo" in argv)


def original(board):
    board.restore()
    return full_tree(board.board)


def restore_crashes(board, args, original_tree):
    """Kills --restore at its calls (a spread of them) and completes it with --restore: the original board again.
    Every point restores a board its own run upgraded: the undo knows the files it kept by their inodes, which no
    copy of the upgraded board has."""
    def upgraded():
        board.restore()
        if not board.run_to_completion():
            sys.exit("the reference run did not reach the latest revision")

    upgraded()
    counter = os.path.join(board.root, "restore-count")
    trace = os.path.join(board.root, "restore-trace")
    rc, out = board.run("--restore", KVF_MODE="count", KVF_COUNT=counter, KVF_TRACE=trace)
    if rc != 0:
        sys.exit(f"the reference restore failed (exit {rc}):\n{out}{board.last_err}")
    with open(counter) as fh:
        total = int(fh.read())
    # Besides the spread, every call from the journal's removal on: the times set back and the area removed.
    with open(trace) as fh:
        calls = [(line.rstrip("\n").split(" ", 2) + ["", ""])[:3] for line in fh]
    journal_gone = next((int(n) for n, kind, path in calls if kind == "unlink" and path.endswith("restore.jnl")),
                        total)
    points = sorted(set(spread(total, max(2, args.points // 4))) | set(range(journal_gone, total + 1)))
    failed = []
    for k in points:
        upgraded()
        board.run("--restore", KVF_MODE="crash", KVF_AT=k)
        manifest_gone = not any(os.path.exists(os.path.join(board.board, UNDO, name))
                                for name in ("manifest", "manifest.restoring"))
        problems = board.restored(original_tree, must_succeed=not manifest_gone)
        if problems:
            failed.append(f"  restore killed at call {k}, then --restore:\n    " + "\n    ".join(problems))
    print(f"restore crash points tried: {len(points)} of {total} calls, passed: {len(points) - len(failed)}")
    return failed


def crash(args):
    board = Board(args)
    try:
        final = reference(board)
        plain = reference(board, "--no-undo")
        start = original(board)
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
            board.restore()
            board.run(*argv, KVF_MODE="crash", KVF_AT=k)
            if not board.run_to_completion(*argv):
                failed.append(f"  {name}: never reached the latest revision")
                continue
            want = plain if argv else final
            got = tree(board.board, undo=bool(argv))
            if got != want:
                failed.append(f"  {name}: final tree differs\n{describe(got, want)}")
            elif not argv and i % RESTORE_EVERY == 0:
                failed += [f"  {name}: {p}" for p in board.restored(start)]
        print(f"crash points tried: {len(points)} of {total} calls, passed: {len(points) - len(failed)}")
        failed += restore_crashes(board, args, start)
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
    board.restore()
    states = {board.stamp(): tree(board.board)}
    for n in ends:
        board.restore()
        board.run(KVF_MODE="crash", KVF_AT=n + 1)
        states[board.stamp()] = tree(board.board)
    return states


def check_failed_run(board, rc, out, kind, states, final, path="", start=None):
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
        elif start is not None:
            problems += board.restored(start)
    return problems


def fault(args):
    board = Board(args)
    try:
        final = reference(board)
        start = original(board)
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
            board.restore()
            rc, out = board.run(KVF_MODE="fail", KVF_AT=k, KVF_CALLS=calls, KVF_ERRNO=errno_,
                                KVF_STICKY=1 if errno_ == 28 else 0)
            kind, path = kinds.get(k, ("?", ""))
            problems = check_failed_run(board, rc, out, kind, states, final, path,
                                        start if i % RESTORE_EVERY == 0 else None)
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
        start = original(board)
        states = boundary_states(board)
        failed = []
        tried = 0
        for i in range(args.points):
            probability = (0.002, 0.01, 0.05)[i % 3]
            board.restore()
            rc, out = board.run_fiu([f"enable_random name=posix/io/rw/{call},probability={probability},failinfo=28"
                                     for call in ("write", "pwrite")])
            tried += 1
            problems = check_failed_run(board, rc, out, "write", states, final,
                                        start=start if i % RESTORE_EVERY == 0 else None)
            if problems:
                failed.append(f"  libfiu run {i} (probability {probability}):\n    " + "\n    ".join(problems))
        print(f"libfiu runs tried: {tried}, passed: {tried - len(failed)}")
        print("\n".join(failed))
        return 1 if failed else 0
    finally:
        board.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("mode", choices=["crash", "fault", "fiu"])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--preload", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--revision", default="1.10 A11")
    ap.add_argument("--size", default="tiny")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--points", type=int, default=200)
    args = ap.parse_args()
    sys.exit({"crash": crash, "fault": fault, "fiu": fiu}[args.mode](args))


if __name__ == "__main__":
    main()
