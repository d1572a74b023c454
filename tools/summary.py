#!/usr/bin/env python3
"""Print a short summary of a Kelvor board installation: its revision, each data file with
its size and record count (record sizes as that revision has them), the per-base files in
totals, and the themes directory.

    summary.py DIR [--title TEXT]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sample_layouts import STAGE, get_str, record_sizes  # noqa: E402

DATA_FILES = ("users.dat", "mbases.dat", "fbases.dat", "servers.dat", "event.dat",
              "groups_g.dat", "groups_f.dat", "theme.dat", "prompts.dat", "default.bak")


def _read_config(root):
    try:
        with open(os.path.join(root, "kelvor.dat"), "rb") as f:
            head = f.read(341)
    except OSError:
        return None, None
    head = head.ljust(341, b"\0")
    revision = get_str(head, 0, 8).decode("latin-1")
    data_path = get_str(head, 98, 80).decode("latin-1")
    return revision, data_path


def _records(size, record):
    if not record:
        return "-"
    whole, rest = divmod(size, record)
    return "%d" % whole if not rest else "%d (+%d bytes)" % (whole, rest)


def _row(out, name, path, record):
    if not os.path.isfile(path):
        out.append("  %-16s %12s" % (name, "absent"))
        return
    size = os.path.getsize(path)
    out.append("  %-16s %12d %7s %10s" % (name, size, record or "text", _records(size, record)))


def _per_base(out, label, directory, ext, record):
    try:
        names = [n for n in os.listdir(directory) if n.endswith(ext)]
    except OSError:
        names = []
    total = sum(os.path.getsize(os.path.join(directory, n)) for n in names)
    odd = sum(1 for n in names if os.path.getsize(os.path.join(directory, n)) % record)
    line = "  %-16s %12d %7d %10d in %d files" % (label, total, record, total // record, len(names))
    out.append(line + (", %d not whole records" % odd if odd else ""))


def _themes(out, root):
    themes = os.path.join(root, "themes")
    if not os.path.isdir(themes):
        out.append("themes/: absent")
        return
    names = sorted(os.listdir(themes))
    out.append("themes/: %d entries" % len(names))
    for name in names:
        path = os.path.join(themes, name)
        if not os.path.isdir(path):
            out.append("  %s (file)" % name)
            continue
        parts = []
        for entry in sorted(os.listdir(path)):
            full = os.path.join(path, entry)
            if os.path.isdir(full):
                parts.append("%s/ %d" % (entry, len(os.listdir(full))))
            else:
                parts.append("%s %d" % (entry, os.path.getsize(full)))
        out.append("  %s: %s" % (name, ", ".join(parts)))


def summarize(root, title=None):
    root = os.path.abspath(root)
    revision, data_path = _read_config(root)
    out = ["== %s" % (title or root)]
    if revision is None:
        return out + ["kelvor.dat: cannot be read"]
    stage = STAGE.get(revision)
    out.append("revision: %s%s" % (revision, "" if stage is not None else " (not on the ladder)"))
    sizes = record_sizes(stage if stage is not None else 0)
    data = data_path if os.path.isdir(data_path) else os.path.join(root, "data")
    out.append("  %-16s %12s %7s %10s" % ("file", "bytes", "record", "records"))
    _row(out, "kelvor.dat", os.path.join(root, "kelvor.dat"), sizes["kelvor.dat"])
    for name in DATA_FILES:
        _row(out, name, os.path.join(data, name), sizes.get(name))
    _per_base(out, "msgs/*.jlr", os.path.join(root, "msgs"), ".jlr", sizes[".jlr"])
    _per_base(out, "msgs/*.scn", os.path.join(root, "msgs"), ".scn", sizes["msg .scn"])
    _per_base(out, "data/*.dir", data, ".dir", sizes[".dir"])
    _per_base(out, "data/*.dfx", data, ".dfx", sizes[".dfx"])
    _per_base(out, "data/*.scn", data, ".scn", sizes["file .scn"])
    left = sorted(n for n in os.listdir(data) if n.endswith((".new", ".temp", ".newscn", ".txt")))
    msgs = os.path.join(root, "msgs")
    if os.path.isdir(msgs):
        left += sorted("msgs/" + n for n in os.listdir(msgs) if n.endswith(".newscn"))
    if left:
        out.append("  other files: " + " ".join(left))
    _themes(out, root)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir")
    parser.add_argument("--title")
    args = parser.parse_args(argv)
    print("\n".join(summarize(args.dir, args.title)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
