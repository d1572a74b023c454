#!/usr/bin/env python3
"""Compare an installation that the updater converted with one the generator wrote at the
revision the updater reached (same seed, counts and --root), file by file.

    compare_trees.py EXPECTED ACTUAL

Prints the files missing, extra or different (with the first differing record and byte) and
exits 1 if there is any. One value cannot agree: the scan date that the 1.12 A19 rung gives a
file base user without an old scan record is the time of the run, where the generator writes
a fixed stamp. Those dates are skipped. The undo area the run keeps (kelvor.undo/ beside
kelvor.dat, and a .kelvor-undo/ beside files on another file system) is no part of the
installation the generator writes: it is left out of the comparison, and a line says how many
files it holds.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sample_areas import CONVERSION_SCAN_DATE  # noqa: E402

_STAMP = struct.pack("<I", CONVERSION_SCAN_DATE)


# The undo area beside kelvor.dat, and the one made beside a file on another file system than kelvor.dat's.
UNDO_AREA = "kelvor.undo"
UNDO_AREA_ELSEWHERE = ".kelvor-undo"


def _is_undo_area(rel):
    return rel == UNDO_AREA or os.path.basename(rel) == UNDO_AREA_ELSEWHERE


def _entries(top):
    """{relative path: full path} of the files below `top`, the set of directories, and the number
    of files in undo areas, which are left out of both."""
    files, dirs, undo_files = {}, set(), 0
    for base, subdirs, names in os.walk(top):
        for d in list(subdirs):
            rel = os.path.relpath(os.path.join(base, d), top)
            if _is_undo_area(rel):
                subdirs.remove(d)
                undo_files += sum(len(n) for _, _, n in os.walk(os.path.join(base, d)))
            else:
                dirs.add(rel)
        for name in names:
            path = os.path.join(base, name)
            files[os.path.relpath(path, top)] = path
    return files, dirs, undo_files


def undo_files(top):
    """The number of files in the undo areas below `top`."""
    return _entries(top)[2]


def _mask_scan_dates(expected, actual):
    """Copies of two 9-byte-record file base scan files with the run-time dates blanked."""
    exp, act = bytearray(expected), bytearray(actual)
    for start in range(0, min(len(exp), len(act)) - 8, 9):
        if exp[start + 5:start + 9] == _STAMP:
            exp[start + 5:start + 9] = act[start + 5:start + 9] = bytes(4)
    return bytes(exp), bytes(act)


def _first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare(expected_dir, actual_dir):
    expected, expected_dirs, _ = _entries(expected_dir)
    actual, actual_dirs, _ = _entries(actual_dir)
    report = ["missing directory: " + d for d in sorted(expected_dirs - actual_dirs)]
    report += ["extra directory:   " + d for d in sorted(actual_dirs - expected_dirs)]
    for rel in sorted(set(expected) - set(actual)):
        report.append("missing: " + rel)
    for rel in sorted(set(actual) - set(expected)):
        report.append("extra:   " + rel)
    for rel in sorted(set(expected) & set(actual)):
        with open(expected[rel], "rb") as f:
            a = f.read()
        with open(actual[rel], "rb") as f:
            b = f.read()
        if rel.startswith("data" + os.sep) and rel.endswith(".scn") and len(a) % 9 == 0:
            a, b = _mask_scan_dates(a, b)
        if a != b:
            at = _first_difference(a, b)
            report.append("differs: %s (sizes %d/%d, first difference at byte %d)"
                          % (rel, len(a), len(b), at))
    return report


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report = compare(*argv)
    kept = undo_files(argv[1])
    if kept:
        print("left out: the undo area, %d file%s" % (kept, "" if kept == 1 else "s"))
    print("\n".join(report) if report else "trees agree")
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main())
