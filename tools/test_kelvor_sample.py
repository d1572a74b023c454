#!/usr/bin/env python3
"""Tests of the sample installation generator: deterministic output, whole records in every
file at every revision, the revision stamp, and the changes between neighbouring revisions
matching what the rung between them converts."""

import hashlib
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compare_trees  # noqa: E402
import kelvor_sample  # noqa: E402
from sample_areas import CONVERSION_SCAN_DATE  # noqa: E402
from sample_layouts import (REVISIONS, STAGE, crc64, date_text_to_julian, dos_to_unix,  # noqa: E402
                            get_str, julian_of_date_text, record_sizes)

ROOT = "/bbs/kelvor/"       # stored in the files of every tree, wherever it is written


def snapshot(top):
    """{relative path: sha1 of content} of every file below `top`, and the set of directories."""
    files, dirs = {}, set()
    for base, subdirs, names in os.walk(top):
        for d in subdirs:
            dirs.add(os.path.relpath(os.path.join(base, d), top))
        for n in names:
            path = os.path.join(base, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, top)] = hashlib.sha1(f.read()).hexdigest()
    return files, dirs


def read(top, rel):
    with open(os.path.join(top, rel), "rb") as f:
        return f.read()


def records(data, size):
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


class Trees(unittest.TestCase):
    """One tiny tree per revision, all with the same seed and the same stored root."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelvor-sample-")
        cls.trees = {}
        for revision in REVISIONS:
            path = os.path.join(cls.tmp, revision.replace(" ", "_"))
            kelvor_sample.generate(path, revision, seed=5, size="tiny", root=ROOT)
            cls.trees[revision] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_revision_stamp(self):
        for revision, path in self.trees.items():
            head = read(path, "kelvor.dat")[:9]
            self.assertEqual(get_str(head, 0, 8), revision.encode(), revision)
        # "1.12 A3" is stamped over "1.10 A11" and keeps its last character.
        self.assertEqual(read(self.trees["1.12 A3"], "kelvor.dat")[:9], b"\x071.12 A31")

    def test_files_hold_whole_records(self):
        fixed = ("users.dat", "mbases.dat", "fbases.dat", "servers.dat", "event.dat",
                 "groups_g.dat", "groups_f.dat", "theme.dat")
        for revision, path in self.trees.items():
            sizes = record_sizes(STAGE[revision])
            self.assertEqual(len(read(path, "kelvor.dat")), sizes["kelvor.dat"], revision)
            for name in fixed:
                full = os.path.join(path, "data", name)
                if sizes[name] is None:
                    self.assertFalse(os.path.exists(full), (revision, name))
                    continue
                size = os.path.getsize(full)
                self.assertTrue(size > 0 and size % sizes[name] == 0, (revision, name, size))
            for folder, ext, key in (("msgs", ".jlr", ".jlr"), ("msgs", ".scn", "msg .scn"),
                                     ("data", ".dir", ".dir"), ("data", ".dfx", ".dfx"),
                                     ("data", ".scn", "file .scn")):
                for name in os.listdir(os.path.join(path, folder)):
                    if name.endswith(ext):
                        size = os.path.getsize(os.path.join(path, folder, name))
                        self.assertEqual(size % sizes[key], 0, (revision, name, size))

    def test_neighbouring_revisions_differ_in_what_the_rung_converts(self):
        scan = lambda f: f.endswith(".scn")
        theme_old = lambda f: (f.split("/")[0] in ("text", "menus", "scripts") or f.endswith(".txt")
                               or f in ("data/theme.dat", "data/default.bak"))
        expected = {
            "1.12 A3": lambda f: f.endswith((".jlr", ".dfx")) or "groups_" in f,
            "1.12 A19": lambda f: f == "data/theme.dat",
            "1.12 A37": scan,
            "1.12 A39": lambda f: f in ("data/users.dat", "data/mbases.dat", "data/fbases.dat",
                                        "data/servers.dat", "data/event.dat"),
            "1.12 A40": lambda f: f == "data/users.dat",
            "1.12 A43": lambda f: False,
            "1.12 A44": lambda f: theme_old(f) or f.startswith("themes/") or f == "Drix.ini",
            "1.12 A46": lambda f: "groups_" in f,
            "1.12 A47": lambda f: False,
        }
        for before, after in zip(REVISIONS, REVISIONS[1:]):
            old, _ = snapshot(self.trees[before])
            new, _ = snapshot(self.trees[after])
            changed = {f for f in set(old) | set(new) if old.get(f) != new.get(f)}
            changed.discard("kelvor.dat")
            self.assertEqual(changed, {f for f in changed if expected[after](f)}, after)
            self.assertTrue(changed or after in ("1.12 A43", "1.12 A47"), after)

    def test_lastread_and_scan_name_users_by_permanent_number(self):
        old, new = self.trees["1.10 A11"], self.trees["1.12 A3"]
        perms = [struct.unpack_from("<i", r)[0] for r in records(read(old, "data/users.dat"), 1536)]
        self.assertNotEqual(perms, list(range(1, len(perms) + 1)))
        for name in os.listdir(os.path.join(old, "msgs")):
            if name.endswith(".jlr"):
                before = records(read(old, "msgs/" + name), 16)
                after = records(read(new, "msgs/" + name), 16)
                for b, a in zip(before, after):
                    n = struct.unpack_from("<i", b, 4)[0]
                    self.assertEqual(struct.unpack_from("<i", a, 4)[0],
                                     perms[n - 1] if 1 <= n <= len(perms) else -1)
                    self.assertEqual((b[:4], b[8:]), (a[:4], a[8:]))
        scanned = read(self.trees["1.12 A37"], "msgs/general.scn")
        self.assertEqual([struct.unpack_from("<i", r)[0] for r in records(scanned, 6)], perms)

    def test_a39_user_and_a40_password(self):
        old = records(read(self.trees["1.12 A37"], "data/users.dat"), 1536)
        a39 = records(read(self.trees["1.12 A39"], "data/users.dat"), 1536)
        a40 = records(read(self.trees["1.12 A40"], "data/users.dat"), 1536)
        for o, m, n in zip(old, a39, a40):
            password = get_str(o, 70, 15)
            self.assertEqual(get_str(m, 109, 30), get_str(o, 8, 30))
            self.assertEqual(struct.unpack_from("<i", m, 1013)[0],
                             julian_of_date_text(get_str(o, 933, 8)))
            self.assertEqual(m[8:109], b"\0" + password + bytes(100 - len(password)))
            self.assertEqual(get_str(m, 1412, 15), password)
            self.assertEqual(n[8:109], b"\0" + password.upper() + bytes(100 - len(password)))
            self.assertEqual(n[1412:1428], bytes(16))

    def test_theme_directories_from_a44(self):
        old, new = self.trees["1.12 A43"], self.trees["1.12 A44"]
        self.assertEqual(read(new, "themes/default/prompts.bak"), read(old, "data/Default.txt"))
        ini = read(new, "themes/default/theme.ini")
        self.assertEqual(ini.count(b"\n"), 238)
        self.assertIn(b"\n\tBarHighKey\t= 27\n", ini)
        reduced = read(new, "themes/default/prompts.txt").split(b"\n")[:-1]
        numbers = [int(line[:3]) for line in reduced if line]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertIn(b"010 |11Select message base: ", reduced)   # the later of two lines
        self.assertTrue(os.path.isfile(os.path.join(new, "Drix.ini")))
        self.assertEqual(os.listdir(os.path.join(new, "text")), [])
        config = read(new, "kelvor.dat")
        self.assertEqual(get_str(config, 341, 80), ROOT.encode() + b"themes/")
        self.assertEqual(get_str(config, 1158, 20), b"default")

    def test_a47_configuration(self):
        config = read(self.trees["1.12 A47"], "kelvor.dat")
        self.assertEqual(get_str(config, 17, 80), ROOT.encode())
        self.assertEqual(get_str(config, 98, 80), ROOT.encode() + b"data/")
        self.assertEqual(get_str(config, 908, 80), ROOT.encode() + b"attach/")
        self.assertEqual(get_str(config, 1188, 20), b"default")
        self.assertEqual(config[4573], 1)                       # A46 value of the first block
        self.assertEqual(config[5757:], bytes(8192 - 5757))


class Generator(unittest.TestCase):
    def test_same_seed_same_bytes_other_seed_other_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bbs")
            kelvor_sample.generate(path, "1.12 A44", seed=3, size="tiny")
            first = snapshot(path)
            shutil.rmtree(path)
            kelvor_sample.generate(path, "1.12 A44", seed=3, size="tiny")
            self.assertEqual(snapshot(path), first)
            shutil.rmtree(path)
            kelvor_sample.generate(path, "1.12 A44", seed=4, size="tiny")
            self.assertNotEqual(snapshot(path)[0]["data/users.dat"], first[0]["data/users.dat"])

    def test_counts_and_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bbs")
            self.assertEqual(kelvor_sample.main([path, "--size", "tiny", "--users", "7",
                                                 "--mbases", "4", "--revision", "a39"]), 0)
            self.assertEqual(os.path.getsize(os.path.join(path, "data/users.dat")), 7 * 1536)
            self.assertEqual(os.path.getsize(os.path.join(path, "data/mbases.dat")), 4 * 768)
            with open(os.devnull, "w") as quiet:
                stderr, sys.stderr = sys.stderr, quiet
                try:
                    self.assertEqual(kelvor_sample.main([path]), 2)     # not empty
                    long_root = "/" + "r" * 70
                    self.assertEqual(kelvor_sample.main([os.path.join(tmp, "x"), "--root", long_root]), 2)
                finally:
                    sys.stderr = stderr

    def test_busy_board_shape(self):
        # --lastread-bases gives that share of the bases a lastread file; --lastread-share draws each file's
        # readers (16-byte records, one stale record more) from that share of the users.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bbs")
            self.assertEqual(kelvor_sample.main([path, "--size", "tiny", "--users", "200", "--mbases", "20",
                                                 "--lastread-bases", "75", "--lastread-share", "10,30"]), 0)
            lastreads = [name for name in os.listdir(os.path.join(path, "msgs")) if name.endswith(".jlr")]
            self.assertEqual(len(lastreads), 15)
            for name in lastreads:
                records = os.path.getsize(os.path.join(path, "msgs", name)) // 16 - 1
                self.assertTrue(20 <= records <= 60, (name, records))

    def test_compare_skips_only_the_run_time_scan_dates_and_the_undo_areas(self):
        with tempfile.TemporaryDirectory() as tmp:
            expected, actual = os.path.join(tmp, "expected"), os.path.join(tmp, "actual")
            kelvor_sample.generate(expected, "1.12 A37", seed=2, size="tiny")
            shutil.copytree(expected, actual)
            for area in ("kelvor.undo", "msgs/.kelvor-undo"):  # beside kelvor.dat, and on another file system
                os.makedirs(os.path.join(actual, area))
                with open(os.path.join(actual, area, "000001"), "wb") as f:
                    f.write(b"old")
            self.assertEqual(compare_trees.undo_files(actual), 2)
            scan_name = os.path.join(actual, "data", "utilitie.scn")
            scan = bytearray(read(actual, "data/utilitie.scn"))
            stamp = struct.pack("<I", CONVERSION_SCAN_DATE)
            at = scan.index(stamp)
            scan[at:at + 4] = b"\x01\x02\x03\x04"            # a run of the updater at another time
            with open(scan_name, "wb") as f:
                f.write(scan)
            self.assertEqual(compare_trees.compare(expected, actual), [])
            with open(os.path.join(actual, "data", "users.dat"), "r+b") as f:
                f.seek(100)
                f.write(b"!")
            os.rmdir(os.path.join(actual, "files", "uploads"))
            self.assertEqual(compare_trees.compare(expected, actual),
                             ["missing directory: files/uploads",
                              "differs: data/users.dat (sizes 7680/7680, first difference at byte 100)"])

    def test_helpers_agree_with_the_updater_values(self):
        cases = [
            (crc64(b"123456789"), 0xCAA717168609F281), (crc64(b""), 0xFFFFFFFFFFFFFFFF),
            (dos_to_unix(0), 312768000), (dos_to_unix(0x28210000), 946684800),
            (date_text_to_julian(b"01/01/70"), 2440588), (date_text_to_julian(b"12/31/39"), 2466154),
            (date_text_to_julian(b"01/01/40"), 2429630), (date_text_to_julian(b"02/30/99"), 2451240),
            (julian_of_date_text(b"13/01/99"), 0), (julian_of_date_text(b""), 0),
        ]
        for got, want in cases:
            self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
