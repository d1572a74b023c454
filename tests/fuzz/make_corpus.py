#!/usr/bin/env python3
"""Seed corpus of the ladder fuzz target: small installations packed into its input format (fuzz_input.h).

    make_corpus.py OUT_DIR [--generator tools/kelvor_sample.py] [--seeds 1,2] [--revisions A11,A37,...]

Each installation written by the sample generator (tiny size, every revision of the ladder by default) becomes one
input. Without the generator, a few hand-made installations are written instead.
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

SEPARATOR = b"\xfe\xffKVFUZZ"
REVISIONS = ["1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40", "1.12 A43", "1.12 A44",
             "1.12 A46", "1.12 A47"]
# Pieces 1 to 17 in the order of fuzz_input.h.
PIECES = ["kelvor.dat", "users.dat", "mbases.dat", "fbases.dat", "theme.dat", "listing", "lastread",
          "message scan", "file scan", "prompts.dat", "theme prompts", "event.dat", "servers.dat", "groups_g.dat",
          "groups_f.dat", "theme file", "list index"]
PROMPT_BYTES = 2048  # prompt files are cut to their first lines: what matters is their shape, not their length


def pack(files, control=b""):
    """files: piece name -> bytes, or None for a file the installation does not have."""
    control = bytearray(control.ljust(5, b"\0"))
    for i, name in enumerate(PIECES):
        if files.get(name) is None:
            control[2 + i // 8] |= 1 << (i % 8)
    pieces = [bytes(control).rstrip(b"\0")] + [files.get(name) or b"" for name in PIECES]
    for piece in pieces:
        if SEPARATOR in piece:
            raise ValueError("a file holds the separator")
    return SEPARATOR.join(pieces)


def cut_lines(data, limit=PROMPT_BYTES):
    if data is None or len(data) <= limit:
        return data
    end = data.rfind(b"\n", 0, limit)
    return data[:end + 1] if end > 0 else data[:limit]


def first(directory, suffix):
    """Contents of the first file (by name) in directory that ends with suffix, or None."""
    if not os.path.isdir(directory):
        return None
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name.endswith(suffix) and os.path.isfile(path):
            with open(path, "rb") as f:
                return f.read()
    return None


def first_in_tree(root, suffix):
    """Like first(), anywhere below root (directories in name order)."""
    for directory, subs, _ in sorted(os.walk(root)):
        subs.sort()
        found = first(directory, suffix)
        if found is not None:
            return found
    return None


def read(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def pack_tree(root):
    """The input for a generated installation whose stored root is "/" (the fuzz target puts it in its board)."""
    data = os.path.join(root, "data")
    msgs = os.path.join(root, "msgs")
    files = {
        "kelvor.dat": read(os.path.join(root, "kelvor.dat")),
        "users.dat": read(os.path.join(data, "users.dat")),
        "mbases.dat": read(os.path.join(data, "mbases.dat")),
        "fbases.dat": read(os.path.join(data, "fbases.dat")),
        "theme.dat": read(os.path.join(data, "theme.dat")),
        "listing": first(data, ".dir"),
        "lastread": first(msgs, ".jlr"),
        "message scan": first(msgs, ".scn"),
        "file scan": first(data, ".scn"),
        "prompts.dat": cut_lines(read(os.path.join(data, "prompts.dat"))),
        "theme prompts": cut_lines(first(data, ".txt")),
        "event.dat": read(os.path.join(data, "event.dat")),
        "servers.dat": read(os.path.join(data, "servers.dat")),
        "groups_g.dat": read(os.path.join(data, "groups_g.dat")),
        "groups_f.dat": read(os.path.join(data, "groups_f.dat")),
        "theme file": first_in_tree(root, ".ans"),
        "list index": first(data, ".dfx"),
    }
    return pack(files)


def generated(generator, revisions, seeds):
    with tempfile.TemporaryDirectory(prefix="kvcorpus-") as tmp:
        for revision in revisions:
            for seed in seeds:
                out = os.path.join(tmp, "%s-%d" % (revision.replace(" ", "_"), seed))
                subprocess.run([sys.executable, generator, out, "--revision", revision, "--seed", str(seed),
                                "--size", "tiny", "--root", "/"], check=True, stdout=subprocess.DEVNULL)
                yield "%s seed %d" % (revision, seed), pack_tree(out)


# Hand-made installations, for a tree without the generator.

def put_str(buf, offset, cap, text):
    text = text[:cap]
    buf[offset] = len(text)
    buf[offset + 1:offset + 1 + len(text)] = text


def config(revision):
    buf = bytearray(5282)
    put_str(buf, 0, 8, revision.encode())
    put_str(buf, 17, 80, b"/")
    put_str(buf, 98, 80, b"/data/")
    put_str(buf, 179, 80, b"/logs/")
    put_str(buf, 260, 80, b"/msgs/")
    put_str(buf, 341, 80, b"/text/")
    return bytes(buf)


def hand_made():
    users = b"".join(struct.pack("<i", perm) + bytes(1532) for perm in (1, 4, 5))
    mbase = bytearray(640)
    put_str(mbase, 0, 40, b"General")
    put_str(mbase, 116, 40, b"general")
    put_str(mbase, 157, 80, b"/msgs/")
    mbase[485], mbase[486] = 1, 2
    fbase = bytearray(495)
    put_str(fbase, 2, 40, b"Uploads")
    put_str(fbase, 104, 40, b"uploads")
    fbase[454] = 1
    listing = bytearray(121)
    put_str(listing, 0, 70, b"README.TXT")
    theme = bytearray(768)
    struct.pack_into("<I", theme, 0, 3)
    put_str(theme, 4, 20, b"Default")
    put_str(theme, 25, 40, b"Default theme")
    for offset, name in ((66, b"text"), (147, b"menus"), (228, b"scripts")):
        put_str(theme, offset, 80, b"/" + name + b"/default/")
    files = {
        "users.dat": users,
        "mbases.dat": bytes(mbase),
        "fbases.dat": bytes(fbase),
        "theme.dat": bytes(theme),
        "listing": bytes(listing) * 2,
        "lastread": struct.pack("<IiII", 7, 2, 10, 20) + struct.pack("<IiII", 8, 9, 1, 1),
        "message scan": b"\x01\x00\x00\x01\x01\x01",
        "file scan": b"\x01" + struct.pack("<I", 0x3C210000),
        "prompts.dat": b"; default prompts\n000 Saving\n001 Search\n002 Voting\n",
        "theme prompts": b"001 Search\r\n002 Other voting\r\n",
        "theme file": b"\x1b[0mWelcome\r\n",
    }
    for revision in REVISIONS:
        yield "hand-made " + revision, pack(dict(files, **{"kelvor.dat": config(revision)}))
    yield "hand-made password mode", pack(dict(files, **{"kelvor.dat": config("1.12 A40")}), b"\0\x01")
    yield "hand-made short kelvor.dat", pack({"kelvor.dat": config("1.10 A11")[:340]})
    yield "empty input", b""


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="directory that receives the inputs")
    parser.add_argument("--generator", default=os.path.join(here, "..", "..", "tools", "kelvor_sample.py"))
    parser.add_argument("--seeds", default="1,2")
    parser.add_argument("--revisions", default=",".join(REVISIONS))
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    inputs = list(hand_made())
    if os.path.isfile(args.generator):
        seeds = [int(s) for s in args.seeds.split(",")]
        inputs += list(generated(args.generator, args.revisions.split(","), seeds))
    else:
        print("make_corpus: no generator at %s; hand-made seeds only" % args.generator, file=sys.stderr)
    for label, data in inputs:
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
    print("make_corpus: %d inputs in %s" % (len(inputs), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
