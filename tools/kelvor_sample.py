#!/usr/bin/env python3
"""Write a complete sample Kelvor board installation at a given revision of the updater's ladder.

    kelvor_sample.py DIR [--revision R] [--seed N] [--size tiny|small|medium|large|huge]
                         [--users N] [--mbases N] [--fbases N] [--files-per-listing N]
                         [--themes N] [--theme-files N] [--lastreads N] [--lastread-bases PERCENT]
                         [--lastread-share LOW,HIGH] [--full-scans] [--root PATH]

The tree holds every file in the layout that its revision has, as if the earlier rungs of the
ladder had run on it: kelvor.dat in DIR, the data files in DIR/data/, the message bases with
their lastread and scan files in DIR/msgs/, the themes in their old directories (or, from
1.12 A44 on, in DIR/themes/). The same seed and counts always give the same bytes.
"""

import argparse
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sample_areas import Users, write_file_bases, write_message_bases  # noqa: E402
from sample_config import config_record  # noqa: E402
from sample_layouts import (AFTER_110, AFTER_A37, AFTER_A44, EVENT_MOVES, REVISIONS,  # noqa: E402
                            SERVER_MOVES, STAGE, encode_old, event_a39, group_110, group_112,
                            group_a46, server_a39)
from sample_themes import write_themes  # noqa: E402
from sample_words import GROUP_NAMES_F, GROUP_NAMES_G  # noqa: E402

PROFILES = {
    "tiny": dict(users=5, mbases=3, fbases=2, files_per_listing=4, themes=2, theme_files=5,
                 lastreads=5, groups=3, servers=3, events=2, blank_themes=1),
    "small": dict(users=40, mbases=12, fbases=6, files_per_listing=30, themes=3, theme_files=12,
                  lastreads=25, groups=4, servers=5, events=4, blank_themes=0),
    "medium": dict(users=2000, mbases=200, fbases=50, files_per_listing=500, themes=8,
                   theme_files=60, lastreads=300, groups=8, servers=7, events=6, blank_themes=0),
    "large": dict(users=20000, mbases=1000, fbases=200, files_per_listing=2000, themes=20,
                  theme_files=200, lastreads=500, groups=20, servers=7, events=10, blank_themes=0),
    "huge": dict(users=80000, mbases=1000, fbases=200, files_per_listing=8000, themes=40,
                 theme_files=400, lastreads=2000, groups=40, servers=7, events=20, blank_themes=0),
}
OVERRIDES = ("users", "mbases", "fbases", "files_per_listing", "themes", "theme_files", "lastreads")
LONGEST_SUFFIX = 20     # longest text appended to the root in a stored path ("templates/name/")


class Context:
    """Where and what to write: the output directory, the root path stored in the files, the
    revision (and its stage on the ladder), the counts and the seeded random sources."""

    def __init__(self, out_dir, root, revision, seed, counts):
        self.out = out_dir
        self.root = root
        self.revision = revision
        self.stage = STAGE[revision]
        self.seed = seed
        self.counts = counts

    def rng(self, part):
        # One source per part, so that changing one count leaves the other parts alone.
        return random.Random("%d/%s" % (self.seed, part))

    def mkdir(self, rel):
        os.makedirs(os.path.join(self.out, rel), exist_ok=True)

    def write(self, rel, data, mtime=None):
        path = os.path.join(self.out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            if isinstance(data, list):
                for start in range(0, len(data), 4096):
                    f.write(b"".join(data[start:start + 4096]))
            else:
                f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))


def write_groups(ctx):
    rng = ctx.rng("groups")
    for file_name, names in (("groups_g.dat", GROUP_NAMES_G), ("groups_f.dat", GROUP_NAMES_F)):
        records = []
        for i in range(ctx.counts["groups"]):
            name = names[i] if i < len(names) else b"%s %d" % (names[i % len(names)], i + 1)
            acs, flag = b"s%d" % rng.choice((10, 20, 50, 100, 255)), rng.randint(0, 1)
            if ctx.stage >= AFTER_A44:
                records.append(group_a46(i + 1, name, acs, flag))
            elif ctx.stage >= AFTER_110:
                records.append(group_112(i + 1, name, acs, flag))
            else:
                records.append(group_110(name, acs, flag))
        ctx.write("data/" + file_name, b"".join(records))


SERVERS = [(b"Telnet", b"Telnet server", b"telnet", 23), (b"FTP", b"File transfer server", b"ftp", 21),
           (b"HTTP", b"Web server", b"http", 80), (b"SMTP", b"Mail server", b"smtp", 25),
           (b"POP3", b"Mail pickup server", b"pop3", 110), (b"NNTP", b"News server", b"nntp", 119),
           (b"BINKP", b"Fido mailer", b"binkp", 24554)]


def write_servers(ctx):
    rng = ctx.rng("servers")
    records = []
    for i in range(ctx.counts["servers"]):
        name, text, short, port = SERVERS[i % len(SERVERS)]
        raw = bytearray(rng.randbytes(128))
        raw[0] = rng.randint(0, 1)
        struct.pack_into("<I", raw, 62, port + 1000 * (i // len(SERVERS)))
        old = encode_old(128, SERVER_MOVES, raw, {1: name, 21: text, 66: short})
        records.append(server_a39(old, ctx.root) if ctx.stage >= AFTER_A37 else old)
    ctx.write("data/servers.dat", b"".join(records))


EVENTS = [(b"Nightly maintenance", b"./kelvor-util -pack -purge", b"./backup.sh data"),
          (b"Mail toss", b"./tosser toss", b"./tosser scan"),
          (b"Weekly user purge", b"./kelvor-util -userpurge 365", b""),
          (b"Statistics", b"./stats.sh", b"./webstats.sh webroot")]


def write_events(ctx):
    rng = ctx.rng("events")
    records = []
    for i in range(ctx.counts["events"]):
        name, command, second = EVENTS[i % len(EVENTS)]
        raw = bytearray(rng.randbytes(412))
        raw[0], raw[42] = rng.randint(0, 1), rng.randint(0, 3)
        struct.pack_into("<H", raw, 43, rng.randint(0, 1439))
        raw[45:52] = bytes(rng.randint(0, 1) for _ in range(7))
        if i >= len(EVENTS):
            name += b" %d" % (i + 1)
        old = encode_old(412, EVENT_MOVES, raw, {1: name, 52: command, 213: second})
        records.append(event_a39(old, i + 1) if ctx.stage >= AFTER_A37 else old)
    ctx.write("data/event.dat", b"".join(records))


def generate(out_dir, revision="1.10 A11", seed=1, size="small", root=None, **overrides):
    """Write the installation into `out_dir` (created if need be; must be empty)."""
    counts = dict(PROFILES[size])
    counts.update({k: v for k, v in overrides.items() if v is not None})
    out_dir = os.path.abspath(out_dir)
    root_text = os.path.abspath(root or out_dir).rstrip("/") + "/"
    root_bytes = root_text.encode()
    if len(root_bytes) + LONGEST_SUFFIX > 80:
        raise ValueError("root path %s is too long for the 80-character paths of the records"
                         % root_text)
    if os.path.isdir(out_dir) and os.listdir(out_dir):
        raise ValueError("%s is not empty" % out_dir)
    ctx = Context(out_dir, root_bytes, revision, seed, counts)
    for rel in ("data", "msgs", "files", "logs", "temp", "semaphore"):
        ctx.mkdir(rel)
    ctx.write("kelvor.dat", config_record(ctx.stage, revision, root_bytes, ctx.rng("config")))
    users = Users(ctx)
    ctx.write("data/users.dat", users.file_bytes(ctx.stage))
    write_groups(ctx)
    write_servers(ctx)
    write_events(ctx)
    write_message_bases(ctx, users)
    write_file_bases(ctx, users)
    write_themes(ctx)
    return ctx


def parse_revision(text):
    if text in REVISIONS:
        return text
    matches = [r for r in REVISIONS if r.split()[1].lower() == text.strip().lower()]
    if len(matches) == 1:
        return matches[0]
    raise argparse.ArgumentTypeError("unknown revision %r (one of: %s)" % (text, ", ".join(REVISIONS)))


def parse_share(text):
    """"LOW,HIGH" as two percentages, LOW <= HIGH."""
    try:
        low, high = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("expected LOW,HIGH percentages, e.g. 5,60")
    if not 0 <= low <= high <= 100:
        raise argparse.ArgumentTypeError("expected 0 <= LOW <= HIGH <= 100")
    return (low, high)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="directory to write the installation into (new or empty)")
    parser.add_argument("--revision", type=parse_revision, default="1.10 A11",
                        help='revision stamp of the tree, e.g. "1.12 A39" or A39 (default 1.10 A11)')
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", choices=sorted(PROFILES), default="small")
    for name in OVERRIDES:
        parser.add_argument("--" + name.replace("_", "-"), type=int, metavar="N",
                            help="override the size's number of %s" % name.replace("_", " "))
    parser.add_argument("--lastread-bases", type=int, metavar="PERCENT",
                        help="give only this share of the message bases a lastread file (default: all)")
    parser.add_argument("--lastread-share", type=parse_share, metavar="LOW,HIGH",
                        help="give each lastread file a record for LOW to HIGH percent of the users, drawn per "
                             "base, instead of --lastreads records")
    parser.add_argument("--full-scans", action="store_true",
                        help="give every base's scan file a record for every user (default: some bases hold "
                             "fewer or more)")
    parser.add_argument("--root", help="installation root to store in the files (default: DIR), "
                                       "for a tree that is moved there afterwards")
    args = parser.parse_args(argv)
    try:
        ctx = generate(args.dir, args.revision, args.seed, args.size, args.root,
                       lastread_bases=args.lastread_bases, lastread_share=args.lastread_share,
                       full_scans=args.full_scans or None,
                       **{name: getattr(args, name) for name in OVERRIDES})
    except (ValueError, OSError) as err:
        print("kelvor_sample: %s" % err, file=sys.stderr)
        return 2
    c = ctx.counts
    print("%s: revision %s, %d users, %d message bases, %d file bases of %d files, %d themes"
          % (ctx.out, ctx.revision, c["users"], c["mbases"], c["fbases"], c["files_per_listing"],
             c["themes"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
