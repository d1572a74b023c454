"""Users, message bases and file bases of a sample installation, with the per-base files that
name users (lastread, scan settings) or list files (listings and their indexes)."""

import struct
import zlib

from sample_layouts import (AFTER_110, AFTER_A19, AFTER_A37, AFTER_A39, FBASE_MOVES,
                            MBASE_MOVES, USER_MOVES, dos_pack, encode_new, encode_old,
                            index_key, put_str, user_a39, user_a40)
from sample_words import (CITIES, COMPUTERS, FIRST_NAMES, HANDLE_WORDS, LAST_NAMES,
                          FILE_WORDS, FILE_EXTS, MBASE_NAMES, FBASE_NAMES, STREETS, pick_unique)

# The scan date that the 1.12 A19 rung gives file base users without an old scan record; the
# updater takes the time of its run, the generator this fixed stamp (2011-06-15 14:30:00).
CONVERSION_SCAN_DATE = dos_pack(2011, 6, 15, 14, 30, 0)

_BITS01 = bytes(b & 1 for b in range(256))


def _date_text(year, month, day):
    return b"%02d/%02d/%02d" % (month, day, year % 100)


class Users:
    """The user file's records in old layout, and what the per-base files need of them."""

    def __init__(self, ctx):
        rng = ctx.rng("users")
        count = ctx.counts["users"]
        handles = pick_unique(rng, count, lambda: rng.choice(HANDLE_WORDS) + rng.choice(HANDLE_WORDS))
        handles[:1] = [b"Sam Sysop"][:count]
        passwords = pick_unique(rng, count, lambda: _password(rng))
        if count > 1:
            passwords[1] = b"fifteencharpass"   # the longest an old record holds
        self.perms, self.handles, self.lastcalls, self.records = [], handles, [], []
        perm = 0
        for i in range(count):
            # Permanent numbers grow with gaps where accounts were deleted and packed away, so
            # they differ from the record positions from the second user on.
            perm += 1 + (2 if i == 1 else (rng.randint(1, 3) if rng.random() < 0.15 else 0))
            self.perms.append(perm)
            self.records.append(self._old_record(rng, i, perm, handles[i], passwords[i]))
        self.perm_bytes = struct.pack("<%di" % count, *self.perms)
        self.lastcall_bytes = struct.pack("<%dI" % count, *self.lastcalls)

    def _old_record(self, rng, i, perm, handle, password):
        raw = bytearray(rng.randbytes(1536))
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        year = rng.randint(1995, 2004)
        month, day = rng.randint(1, 12), rng.randint(1, 28)
        first_call = dos_pack(year, month, day, rng.randint(0, 23), rng.randint(0, 59),
                              rng.randint(0, 29) * 2)
        last_call = dos_pack(rng.randint(year + 1, 2010), rng.randint(1, 12), rng.randint(1, 28),
                             rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 29) * 2)
        self.lastcalls.append(last_call)
        struct.pack_into("<i", raw, 0, perm)
        birth = _date_text(rng.randint(1940, 1992), rng.randint(1, 12), rng.randint(1, 28))
        put_str(raw, 923, 8, birth)
        put_str(raw, 933, 8, _date_text(year, month, day))
        struct.pack_into("<II", raw, 1044, first_call, last_call)
        # Every fourth record keeps bytes of longer earlier values behind its texts.
        junk = i % 4 == 3
        put_str(raw, 70, 15, password, keep_tail=junk)
        city = rng.choice(CITIES)
        email = handle.lower().replace(b" ", b".") + b"@example.org"
        texts = {
            8: handle, 39: first + b" " + last,
            86: b"%d %s" % (rng.randint(1, 9999), rng.choice(STREETS)), 117: city,
            143: b"%05d" % rng.randint(1000, 99999),
            153: b"555-%03d-%04d" % (rng.randint(100, 999), rng.randint(0, 9999)),
            169: b"555-%03d-%04d" % (rng.randint(100, 999), rng.randint(0, 9999)),
            190: email, 861: b"Member since %d" % year, 892: rng.choice(COMPUTERS),
            942: b"Default", 963: rng.choice([b"Z", b"Y", b"X", b"ZAP"]),
            972: (first[:1] + last)[:20],
            993: b"http://www.example.org/~" + handle.lower().replace(b" ", b""),
        }
        for q in range(10):
            texts[251 + 61 * q] = b"Answer %d of %s" % (q + 1, handle)
        return encode_old(1536, USER_MOVES, raw, texts, junk_tails=junk)

    def file_bytes(self, stage):
        if stage < AFTER_A37:
            return self.records
        records = [user_a39(r) for r in self.records]
        if stage >= AFTER_A39:
            records = [user_a40(r) for r in records]
        return records

    def name_crc(self, n):
        """Checksum of the name of user n (1-based record position), as lastread records keep it."""
        return zlib.crc32(self.handles[n - 1].lower())


def _password(rng):
    letters = b"abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    return bytes(rng.choice(letters) for _ in range(rng.randint(5, 12)))


# ---------------------------------------------------------------------------------------------
# Message bases

def write_message_bases(ctx, users):
    rng = ctx.rng("mbases")
    count = ctx.counts["mbases"]
    names = pick_unique(rng, count, lambda: rng.choice(MBASE_NAMES) + b" %d" % rng.randint(2, 999))
    names[:len(MBASE_NAMES)] = MBASE_NAMES[:count]
    msgs = ctx.root + b"msgs/"
    records = []
    for i, name in enumerate(names):
        file_name = b"mb%04d" % (i + 1) if i >= 8 else name.split()[0].lower()[:8]
        defaults = ([1, 1, 2, 0][i % 4], [0, 2, 1, 1][i % 4])
        records.append(_mbase_old(rng, i, name, file_name, msgs, defaults))
        ctx.write("msgs/" + file_name.decode() + ".jhr", _jam_header(rng))
        ctx.write("msgs/" + file_name.decode() + ".jdt", b"")
        ctx.write("msgs/" + file_name.decode() + ".jdx", b"")
        if _has_lastread(ctx, i):
            ctx.write("msgs/" + file_name.decode() + ".jlr", _lastread(ctx, rng, users))
        ctx.write("msgs/" + file_name.decode() + ".scn", _msg_scan(ctx, rng, i, users, defaults))
    if ctx.stage >= AFTER_A37:
        records = [encode_new(768, MBASE_MOVES, r) for r in records]
    ctx.write("data/mbases.dat", b"".join(records))


def _mbase_old(rng, i, name, file_name, msgs, defaults):
    raw = bytearray(rng.randbytes(640))
    raw[485], raw[486] = defaults
    struct.pack_into("<H", raw, 554, i + 1)
    struct.pack_into("<I", raw, 560, dos_pack(rng.randint(1996, 2008), rng.randint(1, 12),
                                               rng.randint(1, 28), rng.randint(0, 23)))
    texts = {0: name, 41: file_name.upper()[:13], 55: b"Discussion of " + name.lower(),
             116: file_name, 157: msgs, 242: b"s10", 273: b"s20", 304: b"s255", 335: b"s50",
             366: b"s100", 434: b" * Origin: Kelvor Sample BBS (1:234/567)",
             491: b"1:234/567", 512: b"KSB_" + file_name.upper(), 533: b"All",
             564: b"Kelvor Sample BBS"}
    return encode_old(640, MBASE_MOVES, raw, texts, junk_tails=(i % 3 == 2))


def _jam_header(rng):
    header = bytearray(1024)
    header[0:4] = b"JAM\0"
    struct.pack_into("<IIIII", header, 4, rng.randint(900000000, 1200000000), 0, 0, 0, 1)
    return header


def _has_lastread(ctx, i):
    """Every base has a lastread file, or (--lastread-bases) that share of them, spread evenly."""
    percent = ctx.counts.get("lastread_bases")
    return percent is None or (i * percent) // 100 != ((i + 1) * percent) // 100


def _lastread(ctx, rng, users):
    """Lastread records of the users who have read the base (in the order they first did),
    plus a stale one left by an account that was deleted and packed away. With --lastread-share
    the number of readers is a share of the users drawn for each base."""
    count = len(users.perms)
    share = ctx.counts.get("lastread_share")
    wanted = ctx.counts["lastreads"] if share is None else rng.randint(count * share[0] // 100,
                                                                        count * share[1] // 100)
    readers = rng.sample(range(1, count + 1), min(count, wanted))
    stale = [count + rng.randint(1, 5)]
    out = bytearray()
    for n in readers + stale:
        high = rng.randint(0, 5000)
        crc = users.name_crc(n) if n <= count else zlib.crc32(b"deleted %d" % n)
        if ctx.stage >= AFTER_110:
            who = users.perms[n - 1] if 1 <= n <= count else -1
        else:
            who = n
        out += struct.pack("<IiII", crc, who, rng.randint(0, high), high)
    return out


def _scan_length(ctx, i, users):
    """Old scan records per base: every user, the earlier users only (the later ones never
    set theirs), or a few surplus records of packed-away accounts; with --full-scans every
    base holds a record for every user."""
    count = len(users.perms)
    if ctx.counts.get("full_scans"):
        return count
    return (count, count * 2 // 3, count + 2)[i % 3]


def _columns(records, width):
    return [records[k::width] for k in range(width)]


def _msg_scan(ctx, rng, i, users, defaults):
    count = len(users.perms)
    have = _scan_length(ctx, i, users)
    old = rng.randbytes(2 * have).translate(_BITS01)
    if ctx.stage < AFTER_A19:
        return old
    settings = []
    for k, default in enumerate(defaults):
        if default == 2:
            settings.append(bytes([2]) * count)
        else:
            kept = old[k::2][:count]
            settings.append(kept + bytes([default]) * (count - len(kept)))
    out = bytearray(6 * count)
    for k, column in enumerate(_columns(users.perm_bytes, 4) + settings):
        out[k::6] = column
    return out


# ---------------------------------------------------------------------------------------------
# File bases

def write_file_bases(ctx, users):
    rng = ctx.rng("fbases")
    count = ctx.counts["fbases"]
    names = pick_unique(rng, count, lambda: rng.choice(FBASE_NAMES) + b" %d" % rng.randint(2, 999))
    names[:len(FBASE_NAMES)] = FBASE_NAMES[:count]
    records = []
    for i, name in enumerate(names):
        file_name = b"fb%04d" % (i + 1) if i >= 8 else name.split()[0].lower()[:8]
        default = [1, 2, 0][i % 3]
        records.append(_fbase_old(rng, i, name, file_name, ctx.root, default))
        ctx.mkdir("files/" + file_name.decode())
        listing = _listing(rng, i, ctx.counts["files_per_listing"])
        ctx.write("data/" + file_name.decode() + ".dir", b"".join(r for _, r in listing))
        if ctx.stage >= AFTER_110:
            ctx.write("data/" + file_name.decode() + ".dfx", b"".join(index_key(n) for n, _ in listing))
        ctx.write("data/" + file_name.decode() + ".scn", _file_scan(ctx, rng, i, users, default))
    if ctx.stage >= AFTER_A37:
        records = [encode_new(640, FBASE_MOVES, r) for r in records]
    ctx.write("data/fbases.dat", b"".join(records))


def _fbase_old(rng, i, name, file_name, root, default):
    raw = bytearray(rng.randbytes(495))
    struct.pack_into("<H", raw, 0, i + 1)
    raw[454] = default
    struct.pack_into("<I", raw, 459, dos_pack(rng.randint(1996, 2008), rng.randint(1, 12),
                                               rng.randint(1, 28), rng.randint(0, 23)))
    texts = {2: name, 43: b"Files: " + name.lower(), 104: file_name,
             145: b"KSB_" + file_name.upper(), 166: b"All",
             373: root + b"files/" + file_name + b"/", 464: b"Uploaded by the users"}
    for k, acs in enumerate((b"s10", b"s20", b"s30", b"s50", b"s100", b"s255")):
        texts[187 + 31 * k] = acs
    return encode_old(495, FBASE_MOVES, raw, texts, junk_tails=(i % 2 == 1))


def _listing(rng, i, count):
    """(name, 121-byte listing record) pairs. The first listing holds two names that differ
    only in letter case, which share one index key."""
    seen = set()
    names = []
    if i == 0:
        names = [b"README.TXT", b"readme.txt"][:count]
        seen.update(names)
    while len(names) < count:
        word = rng.choice(FILE_WORDS)
        name = b"%s%d%s" % (word if rng.random() < 0.5 else word.upper(), rng.randint(1, 999),
                            rng.choice(FILE_EXTS))
        if name not in seen:
            seen.add(name)
            names.append(name)
    out = []
    for name in names:
        record = bytearray(121)
        put_str(record, 0, 70, name)
        struct.pack_into("<III", record, 71, rng.randint(100, 4000000),
                         dos_pack(rng.randint(1994, 2010), rng.randint(1, 12), rng.randint(1, 28),
                                  rng.randint(0, 23), rng.randint(0, 59)), rng.randint(0, 300))
        put_str(record, 83, 30, b"Sam Sysop")
        record[114] = rng.randint(0, 3)
        out.append((name, bytes(record)))
    return out


def _file_scan(ctx, rng, i, users, default):
    count = len(users.perms)
    have = _scan_length(ctx, i, users)
    settings = rng.randbytes(have).translate(_BITS01)
    surplus = struct.pack("<I", dos_pack(2009, 2, 3)) * max(0, have - count)
    dates = users.lastcall_bytes[:4 * min(have, count)] + surplus
    if ctx.stage < AFTER_A19:
        old = bytearray(5 * have)
        old[0::5] = settings
        for k, column in enumerate(_columns(dates, 4)):
            old[1 + k::5] = column
        return old
    kept = min(have, count)
    fill = count - kept
    settings = settings[:kept] + bytes([1 if default == 2 else default]) * fill
    dates = dates[:4 * kept] + struct.pack("<I", CONVERSION_SCAN_DATE) * fill
    out = bytearray(9 * count)
    for k, column in enumerate(_columns(users.perm_bytes, 4) + [settings] + _columns(dates, 4)):
        out[k::9] = column
    return out
