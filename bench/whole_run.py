#!/usr/bin/env python3
"""Whole-run benchmark: the full ladder from "1.10 A11" to "1.12 A47" against `cp -a` of the same installation.

    bench/whole_run.py [--updater PATH] [--work DIR] [--runs N] [--board BOARD] [--durability]
                       [--synced-copy] [--undo] [--restore] [--baseline PATH] [--growth] [--keep]

Generates a large installation (20,000 users, 1,000 message bases with lastread and scan files, 200 file bases of
2,000 listing entries, 20 themes of 200 files) with tools/kelvor_sample.py, then times, interleaved in one run,
the updater on a fresh copy of it and `cp -a` of the same input tree: one warm-up of each, then N of each (default
5). Prints the medians, the ratio ladder / copy and the peak resident memory of the updater (from
/usr/bin/time -v).

The stored paths of a generated tree are absolute, so the tree is generated for the root it is run in
(`--root`): the pristine tree stays aside, and before every run (untimed) the run directory is removed, copied
afresh from the pristine tree and synced, so that neither command pays for the writeback of the one before. All
copies live under the work directory, on one file system.

--durability adds two commands to every round: `cp -a` followed by `sync -f` (one syncfs of the copy's file
system), and the ladder with its durability calls turned into no-ops by a preload library, which shows what
durability costs.

--board busy runs the same counts shaped like a busy board, where the updater works hardest: 95% of the message
bases have a lastread file, each with a record for 5 to 60% of the users (about 100 MB of lastread files), instead of
every base with 500 records.

--board records is a board whose bytes are mostly scan and lastread records: every message base has a lastread file
with a record for 5 to 60% of the users, and every scan file holds every user. records-users4 has four times its
users, records-files4 four times its message bases, file bases and themes.

--restore adds `--restore` of a board the ladder has just upgraded (the ladder itself untimed), and prints the ratio
restore / cp -a and the peak resident memory of the restore.

--undo adds the ladder with `--no-undo` to every round, so the ladder (which keeps its undo area by default) and
the ladder without one interleave; their order swaps from round to round. Prints the ratio undo / no-undo of the
medians and the load average (1 minute, as `uptime` gives it) at every command.

--baseline PATH adds the ladder of another build (an earlier commit's kelvor-upgrade) to every round, right after
the ladder, and prints the ratio ladder / baseline of the medians: a change measured against the build before it,
in the same run.

--growth runs the same comparison at three sizes, each about four times the bytes of the last (the file bases and
message bases stay, users, listing entries, lastread records, themes and theme files grow), and prints the time
per byte of the installation.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
GENERATOR = os.path.join(REPO, "tools", "kelvor_sample.py")
TIME = "/usr/bin/time"
LATEST = b"1.12 A47"

LARGE = dict(users=20000, mbases=1000, fbases=200, files_per_listing=2000, themes=20, theme_files=200,
             lastreads=500)
# The large board's counts as a busy board has them: 95% of the message bases have a lastread file, each with a
# record (16 bytes) for 5 to 60% of the users, about 100 MB of lastread files in all.
BUSY = dict(LARGE, lastread_bases=95, lastread_share="5,60")
# A board whose bytes are mostly scan and lastread records: every message base has a lastread file with a record for
# 5 to 60% of the users, and every scan file holds a record for every user. Its variants have four times the users,
# or four times the message bases, file bases and themes (the number of files).
RECORDS = dict(LARGE, lastread_share="5,60", full_scans=True)
BOARDS = {"large": LARGE, "busy": BUSY, "records": RECORDS, "records-users4": dict(RECORDS, users=80000),
          "records-files4": dict(RECORDS, mbases=4000, fbases=800, themes=80)}
# The growth check: every step about four times the bytes of the one before.
GROWTH = [
    ("quarter", dict(LARGE, users=5000, files_per_listing=500, themes=10, theme_files=100, lastreads=125)),
    ("large", LARGE),
    ("4x large", dict(LARGE, users=80000, files_per_listing=8000, themes=40, theme_files=400, lastreads=2000)),
]


def tree_bytes(root):
    """Bytes of the regular files and the number of entries of a tree, without the undo area (second names)."""
    total, entries = 0, 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d != "kelvor.undo"]
        entries += len(dirnames) + len(filenames)
        for name in filenames:
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return total, entries


def sync():
    os.sync()


def timed(argv, cwd=None):
    """Runs argv under /usr/bin/time -v; returns (seconds of wall time, peak resident KiB, stdout)."""
    fd, report = tempfile.mkstemp(prefix="kelvor-time-")
    os.close(fd)
    try:
        start = time.perf_counter()
        p = subprocess.run([TIME, "-v", "-o", report] + argv, cwd=cwd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        with open(report) as fh:
            text = fh.read()
    finally:
        os.unlink(report)
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed with exit code {p.returncode}:\n{p.stdout.decode(errors='replace')[-2000:]}"
                 f"\n{p.stderr.decode(errors='replace')[-2000:]}")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return seconds, int(m.group(1)) if m else 0, p.stdout


def generate(pristine, root, counts):
    argv = [sys.executable, GENERATOR, pristine, "--revision", "1.10 A11", "--root", root]
    for key, value in counts.items():
        argv += ["--" + key.replace("_", "-")] + ([] if value is True else [str(value)])
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def fresh(pristine, target):
    if os.path.exists(target):
        shutil.rmtree(target)
    subprocess.run(["cp", "-a", pristine, target], check=True)
    sync()


def load():
    """The load average of the last minute, as uptime prints it first."""
    return os.getloadavg()[0]


def run_ladder(updater, pristine, board, preload=None, undo=True):
    """Times the ladder of `updater` on a fresh copy of the pristine tree."""
    fresh(pristine, board)
    argv = [updater] if not preload else ["env", "LD_PRELOAD=" + preload, updater]
    if not undo:
        argv.append("--no-undo")
    seconds, rss, out = timed(argv, cwd=board)
    with open(os.path.join(board, "kelvor.dat"), "rb") as fh:
        head = fh.read(9)
    if head[1:1 + head[0]] != LATEST or b"Complete!" not in out:
        sys.exit("the ladder did not reach 1.12 A47:\n" + out.decode("latin-1")[-2000:])
    return seconds, rss


def run_restore(updater, pristine, board):
    """Times --restore of `updater` on a board its ladder has just upgraded (the ladder untimed)."""
    run_ladder(updater, pristine, board)
    sync()
    seconds, rss, _ = timed([updater, "--restore"], cwd=board)
    if os.path.exists(os.path.join(board, "kelvor.undo")):
        sys.exit("--restore left kelvor.undo")
    return seconds, rss


def run_copy(pristine, copy, durable=False):
    if os.path.exists(copy):
        shutil.rmtree(copy)
    sync()
    argv = ["cp", "-a", pristine, copy]
    if durable:  # the copy and then one syncfs of its file system
        argv = ["sh", "-c", 'cp -a "$0" "$1" && sync -f "$1"', pristine, copy]
    seconds, _, _ = timed(argv)
    return seconds


def compare(updater, work, counts, runs, label, no_sync=None, durable_copy=False, undo=False, baseline=None,
            restore=False):
    pristine = os.path.join(work, "pristine")
    board = os.path.join(work, "board")
    copy = os.path.join(work, "copy")
    for path in (pristine, board, copy):
        if os.path.exists(path):
            shutil.rmtree(path)
    started = time.perf_counter()
    generate(pristine, board + "/", counts)
    size, entries = tree_bytes(pristine)
    print(f"{label}: {size / 1e6:.1f} MB in {entries} files and directories "
          f"(generated in {time.perf_counter() - started:.1f} s)", flush=True)

    # Every timed command of one round, run one after the other; the rounds interleave them.
    commands = [("ladder", lambda: run_ladder(updater, pristine, board)),
                ("cp -a", lambda: (run_copy(pristine, copy), 0))]
    if durable_copy:
        commands.append(("cp -a + sync -f", lambda: (run_copy(pristine, copy, durable=True), 0)))
    if no_sync:
        commands.append(("ladder without syncs", lambda: run_ladder(updater, pristine, board, no_sync)))
    if undo:
        commands.insert(1, ("ladder --no-undo", lambda: run_ladder(updater, pristine, board, undo=False)))
    if baseline:
        commands.insert(1, ("baseline ladder", lambda: run_ladder(baseline, pristine, board)))
    if restore:
        commands.append(("restore", lambda: run_restore(updater, pristine, board)))
    times = {name: [] for name, _ in commands}
    loads = []
    peaks = {name: 0 for name, _ in commands}
    for i in range(runs + 1):  # the first round is the warm-up
        round_times = []
        # With --undo or --baseline, the first two ladders swap places every round, so neither always follows the
        # copy.
        ordered = commands if not (undo or baseline) or i % 2 == 0 else [commands[1], commands[0]] + commands[2:]
        for name, command in ordered:
            before = load()
            seconds, rss = command()
            round_times.append(f"{name} {seconds:.3f} s (load {before:.2f})")
            if i > 0:
                times[name].append(seconds)
                loads.append(before)
                peaks[name] = max(peaks[name], rss)
        if i > 0:
            print(f"  run {i}: " + ", ".join(round_times), flush=True)
    after, _ = tree_bytes(board)
    for path in (board, copy):
        shutil.rmtree(path)
    medians = {name: statistics.median(values) for name, values in times.items()}
    peak = peaks["ladder"]
    result = dict(label=label, bytes=size, after=after, entries=entries, users=counts["users"],
                  ladder=medians["ladder"], copy=medians["cp -a"], rss=peak)
    print("  medians: " + ", ".join(f"{name} {value:.3f} s" for name, value in medians.items()), flush=True)
    print(f"  ratio ladder / cp -a: {result['ladder'] / result['copy']:.2f}", flush=True)
    if durable_copy:
        print(f"  ratio ladder / (cp -a + sync -f): {result['ladder'] / medians['cp -a + sync -f']:.2f}", flush=True)
    if baseline:
        print(f"  ratio ladder / baseline ladder: {medians['ladder'] / medians['baseline ladder']:.3f}; "
              f"baseline ladder / cp -a: {medians['baseline ladder'] / result['copy']:.2f}; peak resident memory of the "
              f"baseline: {peaks['baseline ladder']} KiB", flush=True)
    if restore:
        print(f"  ratio restore / cp -a: {medians['restore'] / result['copy']:.2f}; peak resident memory of the "
              f"restore: {peaks['restore']} KiB", flush=True)
    if undo:
        print(f"  ratio undo / no-undo (ladder / ladder --no-undo): "
              f"{medians['ladder'] / medians['ladder --no-undo']:.3f}", flush=True)
    print(f"  load average (1 minute) at the timed commands: median {statistics.median(loads):.2f}, "
          f"{min(loads):.2f} to {max(loads):.2f}", flush=True)
    if no_sync:
        print(f"  durability (ladder minus ladder without syncs): "
              f"{medians['ladder'] - medians['ladder without syncs']:.3f} s", flush=True)
    limit = 64 * 1024 + 4 * counts["users"] / 1024
    print(f"  peak resident memory of the updater: {peak} KiB (goal at most {limit:.0f} KiB)", flush=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--updater", default=os.path.join(REPO, "build", "bench", "kelvor-upgrade"),
                    help="the kelvor-upgrade binary (default: the bench preset's)")
    ap.add_argument("--work", help="directory for the trees (default: a new temporary directory)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs of each command after the warm-up")
    ap.add_argument("--board", choices=sorted(BOARDS), default="large", help="the board's shape (default large)")
    ap.add_argument("--growth", action="store_true", help="also run at three sizes, each about 4 times the last")
    ap.add_argument("--durability", action="store_true",
                    help="also time cp -a followed by sync -f, and the ladder with the durability calls made no-ops "
                         "(the bench preset's libkelvor_no_sync.so preloaded)")
    ap.add_argument("--synced-copy", action="store_true",
                    help="also time cp -a followed by sync -f (part of --durability, without its preload library)")
    ap.add_argument("--undo", action="store_true",
                    help="also time the ladder with --no-undo, interleaved with the ladder keeping its undo area")
    ap.add_argument("--baseline", help="also time the ladder of this kelvor-upgrade (an earlier build) in every round")
    ap.add_argument("--restore", action="store_true",
                    help="also time --restore of a board the ladder has just upgraded (the ladder untimed)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()

    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian: apt-get install time)")
    updater = os.path.abspath(args.updater)
    if not os.access(updater, os.X_OK):
        sys.exit(f"no updater at {updater}: cmake --preset bench && cmake --build --preset bench -j4")
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline and not os.access(baseline, os.X_OK):
        sys.exit(f"no baseline updater at {baseline}")
    no_sync = None
    if args.durability:
        no_sync = os.path.join(os.path.dirname(updater), "bench", "libkelvor_no_sync.so")
        if not os.path.exists(no_sync):
            sys.exit(f"no {no_sync}: cmake --build --preset bench")
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="kelvor-whole-run-")
    os.makedirs(work, exist_ok=True)
    print(f"updater {updater}\nwork directory {work}\ncores {os.cpu_count()}\n", flush=True)
    try:
        if not args.growth:
            compare(updater, work, BOARDS[args.board], args.runs, args.board, no_sync,
                    args.durability or args.synced_copy, args.undo, baseline, args.restore)
            return
        results = [compare(updater, work, counts, args.runs, label, undo=args.undo) for label, counts in GROWTH]
        print("\ngrowth:")
        print(f"  {'size':<9} {'bytes before':>13} {'bytes after':>13} {'ladder s':>9} {'ns/byte':>8} "
              f"{'cp -a s':>8} {'ratio':>6} {'peak KiB':>9}")
        for r in results:
            print(f"  {r['label']:<9} {r['bytes']:>13} {r['after']:>13} {r['ladder']:>9.3f} "
                  f"{r['ladder'] * 1e9 / r['bytes']:>8.2f} {r['copy']:>8.3f} {r['ladder'] / r['copy']:>6.2f} "
                  f"{r['rss']:>9}")
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
