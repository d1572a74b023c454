"""A readable dump of a converted installation, for a golden fixture that is checked by hand.

manifest(): every directory and file of the tree with size and sha1, and for a file whose bytes
equal a file of the tree before the run, which one and whether it kept that file's modification time;
then the files of the old tree that are gone.
records(): every file whose bytes the run produced, record by record in hex (runs of zero lines
collapsed), text files line by line.
"""

import hashlib
import os

# Record sizes of the files of an installation at 1.12 A47, by name or by extension and place.
RECORD_SIZES = {
    "kelvor.dat": 8192, "data/users.dat": 1536, "data/mbases.dat": 768, "data/fbases.dat": 640,
    "data/servers.dat": 384, "data/event.dat": 640, "data/groups_g.dat": 206, "data/groups_f.dat": 206,
}
EXTENSION_SIZES = {("msgs", ".jlr"): 16, ("msgs", ".scn"): 6, ("data", ".scn"): 9, ("data", ".dir"): 121,
                   ("data", ".dfx"): 8}


def walk(top):
    """(sorted directories, {relative path: bytes}) of the tree below `top`."""
    dirs, files = [], {}
    for base, subdirs, names in os.walk(top):
        subdirs.sort()
        dirs += [os.path.relpath(os.path.join(base, d), top) for d in subdirs]
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, top)] = f.read()
    return sorted(dirs), files


def mtimes(top):
    """{relative path: modification time in whole seconds} of the files below `top`."""
    out = {}
    for base, _, names in os.walk(top):
        for name in names:
            path = os.path.join(base, name)
            out[os.path.relpath(path, top)] = int(os.stat(path).st_mtime)
    return out


def record_size(rel):
    if rel in RECORD_SIZES:
        return RECORD_SIZES[rel]
    top, ext = rel.split("/", 1)[0], os.path.splitext(rel)[1]
    return EXTENSION_SIZES.get((top, ext))


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def manifest(before_files, after_dirs, after_files, before_times, after_times):
    """The manifest text; `before_files` is walk()'s file map of the tree before the run, the times are
    mtimes() of the tree before and after."""
    origin = {}
    for rel in sorted(before_files):
        origin.setdefault(sha1(before_files[rel]), rel)
    lines = ["directories:"] + ["  " + d + "/" for d in after_dirs] + ["", "files:"]
    for rel in sorted(after_files):
        data = after_files[rel]
        source = origin.get(sha1(data))
        if before_files.get(rel) == data:
            note = "unchanged"
        elif source is not None:
            kept = before_times[source] == after_times[rel]
            note = "copy of %s, %s" % (source, "mtime kept" if kept else "new mtime")
        else:
            note = "written (see records.txt)"
        lines.append("  %-40s %6d %s  %s" % (rel, len(data), sha1(data), note))
    gone = sorted(set(before_files) - set(after_files))
    lines += ["", "files of the old tree that are gone:"] + ["  " + rel for rel in gone]
    return "\n".join(lines) + "\n"


def _is_text(data):
    return all(b in (9, 10, 13) or 32 <= b < 127 for b in data)


def _hex_lines(data, indent):
    """16 bytes per line with offset and characters; a run of two or more zero lines is one line."""
    out, i = [], 0
    while i < len(data):
        chunk = data[i:i + 16]
        if not any(chunk):
            j = i
            while j < len(data) and not any(data[j:j + 16]):
                j += 16
            if j - i > 16:
                out.append("%s%04x-%04x zero" % (indent, i, min(j, len(data)) - 1))
                i = j
                continue
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        out.append("%s%04x %-47s |%s|" % (indent, i, " ".join("%02x" % b for b in chunk), text))
        i += 16
    return out


def _dump_file(rel, data):
    size = record_size(rel)
    if size is None and _is_text(data):
        lines = data.decode("ascii").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return ["== %s: text, %d lines" % (rel, len(lines))] + ["| " + line for line in lines]
    if size is None:
        return ["== %s: %d bytes" % (rel, len(data))] + _hex_lines(data, "  ")
    count, rest = divmod(len(data), size)
    out = ["== %s: %d records of %d bytes%s" % (rel, count, size, " + %d bytes" % rest if rest else "")]
    if size <= 16:
        for n in range(count):
            out.append("  %3d: %s" % (n, " ".join("%02x" % b for b in data[n * size:(n + 1) * size])))
    else:
        for n in range(count):
            out.append("-- record %d" % n)
            out += _hex_lines(data[n * size:(n + 1) * size], "  ")
    if rest:
        out += ["-- trailing bytes"] + _hex_lines(data[count * size:], "  ")
    return out


def records(before_files, after_files):
    """The dump of every file whose bytes are in no file of the old tree."""
    old = {sha1(data) for data in before_files.values()}
    out = []
    for rel in sorted(after_files):
        if sha1(after_files[rel]) not in old:
            out += _dump_file(rel, after_files[rel]) + [""]
    return "\n".join(out)
