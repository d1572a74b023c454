"""Record layouts of a Kelvor board installation, per revision of the updater's ladder.

Shared by the sample generator and the tree summary. Every record file is a plain array of
fixed-size little-endian records; texts are length-prefixed (one length byte, then the
characters). The helpers here encode records from a small field model; they never touch
the file system.
"""

import struct

# The ladder, in order. "1.12 A43" is a starting point equivalent to "1.12 A40" (never stamped).
REVISIONS = ["1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39",
             "1.12 A40", "1.12 A43", "1.12 A44", "1.12 A46", "1.12 A47"]
LATEST = "1.12 A47"

# Stage = how many rungs of the ladder have run on a tree stamped with the revision.
STAGE = {"1.10 A11": 0, "1.12 A3": 1, "1.12 A19": 2, "1.12 A37": 3, "1.12 A39": 4,
         "1.12 A40": 5, "1.12 A43": 5, "1.12 A44": 6, "1.12 A46": 7, "1.12 A47": 8}

# Stage numbers of the rungs' results (a tree at stage >= X has the rung's conversions done).
AFTER_110 = 1      # lastread keyed by permanent number, 67-byte groups, .dfx indexes
AFTER_A3 = 2       # 576-byte theme records
AFTER_A19 = 3      # 6- and 9-byte scan records
AFTER_A37 = 4      # A39 records: config, users, file/message bases, servers, events
AFTER_A39 = 5      # A40 passwords, A40 configuration values
AFTER_A40 = 6      # themes directory, A44 configuration values
AFTER_A44 = 7      # A46 configuration values, 206-byte groups
AFTER_A46 = 8      # 8192-byte configuration record

CONFIG_SIZE_OLD = 5282
CONFIG_SIZE_A47 = 8192


def record_sizes(stage):
    """Record size of each data file (and per-base file kind) in a tree at `stage`."""
    return {
        "kelvor.dat": CONFIG_SIZE_A47 if stage >= AFTER_A46 else CONFIG_SIZE_OLD,
        "users.dat": 1536,
        "mbases.dat": 768 if stage >= AFTER_A37 else 640,
        "fbases.dat": 640 if stage >= AFTER_A37 else 495,
        "servers.dat": 384 if stage >= AFTER_A37 else 128,
        "event.dat": 640 if stage >= AFTER_A37 else 412,
        "groups_g.dat": 206 if stage >= AFTER_A44 else (67 if stage >= AFTER_110 else 63),
        "groups_f.dat": 206 if stage >= AFTER_A44 else (67 if stage >= AFTER_110 else 63),
        "theme.dat": None if stage >= AFTER_A40 else (576 if stage >= AFTER_A3 else 768),
        ".jlr": 16,
        ".dir": 121,
        ".dfx": 8,
        "msg .scn": 6 if stage >= AFTER_A19 else 2,
        "file .scn": 9 if stage >= AFTER_A19 else 5,
    }


def version_field(revision):
    """The 9 bytes of `DataVersion` as the ladder leaves them when it stamps `revision`.

    Stamping keeps character positions beyond the new length: "1.12 A3" stamped over
    "1.10 A11" leaves the final "1" of the old value behind it.
    """
    text = revision.encode("ascii")
    if revision == "1.12 A3":
        return bytes([7]) + b"1.12 A31"
    return bytes([len(text)]) + text.ljust(8, b"\0")


# ---------------------------------------------------------------------------------------------
# Primitive encoders

def put_str(buf, off, cap, text, keep_tail=False):
    """Store `text` (bytes) as a Str[cap] at `off`. The bytes behind the text are zeroed
    unless `keep_tail` (then whatever the buffer held there stays, like an old record
    that once held a longer value)."""
    text = text[:cap]
    n = len(text)
    buf[off] = n
    buf[off + 1:off + 1 + n] = text
    if not keep_tail:
        buf[off + 1 + n:off + 1 + cap] = bytes(cap - n)


def str_bytes(text, cap):
    out = bytearray(cap + 1)
    put_str(out, 0, cap, text)
    return bytes(out)


def get_str(buf, off, cap):
    n = min(buf[off], cap)
    return bytes(buf[off + 1:off + 1 + n])


def upper_ascii(data):
    return data.translate(_UPPER)


def lower_ascii(data):
    return data.translate(_LOWER)


_UPPER = bytes(c - 32 if 97 <= c <= 122 else c for c in range(256))
_LOWER = bytes(c + 32 if 65 <= c <= 90 else c for c in range(256))


# ---------------------------------------------------------------------------------------------
# Dates

def dos_pack(year, month, day, hour=0, minute=0, second=0):
    return (((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5)
            | (second // 2))


def dos_unpack(value):
    return ((value >> 25) + 1980, (value >> 21) & 15, (value >> 16) & 31,
            (value >> 11) & 31, (value >> 5) & 63, (value & 31) * 2)


def _tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def date_to_julian(year, month, day):
    if month <= 2:
        year -= 1
        month += 12
    month -= 3
    c, y = _tdiv(year, 100), year - 100 * _tdiv(year, 100)
    return (_tdiv(c * 146097, 4) + _tdiv(y * 1461, 4) + _tdiv(month * 153 + 2, 5)
            + day + 1721119)


def _wrap32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def dos_to_unix(value):
    year, month, day, hour, minute, second = dos_unpack(value)
    days = date_to_julian(year, month, day) - 2440588
    return _wrap32(days * 86400 + hour * 3600 + minute * 60 + second)


def text_to_int(text):
    """Decimal value of a text with blanks around it; 0 for anything that is not a number."""
    body = text.strip(b" ")
    digits = body[1:] if body[:1] in (b"+", b"-") else body
    if not digits or not digits.isdigit():
        return 0
    value = int(body)
    return value if -(1 << 63) <= value < (1 << 63) else 0


def date_text_valid(text):
    month, day = text_to_int(text[0:2]), text_to_int(text[3:5])
    return 1 <= month <= 12 and 1 <= day <= 31


def date_text_to_julian(text):
    month, day, year = text_to_int(text[0:2]), text_to_int(text[3:5]), text_to_int(text[6:8])
    if month == 0 and day == 0 and year == 0:
        return 0
    year += 2000 if year < 40 else 1900
    a = _tdiv(month - 14, 12)
    return (day - 32075 + _tdiv(1461 * (year + 4800 + a), 4)
            + _tdiv(367 * (month - 2 - 12 * a), 12)
            - _tdiv(3 * _tdiv(year + 4900 + a, 100), 4))


def julian_of_date_text(text):
    """The `JulianDay` the A39 user record holds for an old date text (0 when invalid)."""
    return date_text_to_julian(text) if date_text_valid(text) else 0


# ---------------------------------------------------------------------------------------------
# CRC-64 of the file list index keys (reflected Jones polynomial, initial value all ones)

def _crc64_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x95AC9329AC4BC9B5 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC64 = _crc64_table()


def crc64(data, crc=0xFFFFFFFFFFFFFFFF):
    table = _CRC64
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def index_key(name):
    """The 8-byte .dfx key of a listing record whose file name is `name`."""
    return struct.pack("<Q", crc64(upper_ascii(name)))


# ---------------------------------------------------------------------------------------------
# Field move tables: (old offset, new offset, kind, old size, new size).
# Kinds: "raw" bytes moved whole, "str" a text (sizes are capacities), "date" a DateText that
# becomes a JulianDay, "dos" a DosDateTime that becomes a UnixTime, "u16to32" a zero-extended
# number. New offset None: the field is dropped. The old encoders write the "str" fields from
# the model; the other kinds of the old record are taken from the record's raw bytes.

def _raws(*pairs):
    return [(o, n, "raw", s, s) for o, n, s in pairs]


USER_MOVES = (
    _raws((0, 0, 4), (4, 4, 4))
    + [(8, 109, "str", 30, 30), (39, 140, "str", 30, 30),
       (86, 171, "str", 30, 30), (117, 202, "str", 25, 25), (143, 228, "str", 9, 9),
       (153, 238, "str", 15, 15), (169, 254, "str", 15, 15)]
    + _raws((185, 270, 4), (189, 274, 1))
    + [(190, 275, "str", 60, 60)]
    + [(251 + 61 * i, 336 + 61 * i, "str", 60, 60) for i in range(10)]
    + [(861, 946, "str", 30, 30), (892, 977, "str", 20, 20)]
    + _raws((913, 998, 4), (917, 1002, 4), (921, 1006, 2))
    + [(923, 1008, "date", 8, 4)]
    + _raws((932, 1012, 1))
    + [(933, 1013, "date", 8, 4), (942, 1017, "str", 20, 20), (963, 1038, "str", 4, 4)]
    + _raws((968, 1043, 4))
    + [(972, 1047, "str", 20, 45), (993, 1093, "str", 50, 80),
       (1044, 1235, "dos", 4, 4), (1048, 1239, "dos", 4, 4)]
    + _raws((1052, 1243, 4), (1056, 1247, 2), (1058, 1249, 2), (1060, 1251, 2),
            (1062, 1253, 24), (1086, 1277, 2), (1090, 1279, 2), (1100, 1281, 2),
            (1102, 1283, 2), (1104, 1285, 2), (1106, 1287, 2), (1108, 1289, 20),
            (1128, 1388, 1), (1129, 1389, 1), (1130, 1390, 1), (1131, 1391, 4),
            (1135, 1395, 7), (1146, 1402, 1), (1148, 1403, 1), (1149, 1404, 4)))
USER_PASSWORD = 70          # Str[15] in the old record
USER_A39_PASSWORD = 8       # PasswordData, 101 bytes
USER_A39_PENDING = 1412     # Str[15]

MBASE_MOVES = (
    [(0, 2, "str", 40, 60), (41, 63, "str", 13, 13), (55, 77, "str", 60, 60),
     (116, 138, "str", 40, 40), (157, 179, "str", 80, 80)]
    + _raws((239, 260, 1), (240, 261, 1), (241, 262, 1))
    + [(242, 263, "str", 30, 30), (273, 294, "str", 30, 30), (304, 325, "str", 30, 30),
       (335, 387, "str", 30, 30), (366, 356, "str", 30, 30)]
    + _raws((428, 449, 6))
    + [(434, 455, "str", 50, 50)]
    + _raws((485, 506, 1), (486, 507, 1))
    + [(487, 508, "u16to32", 2, 4)]
    + _raws((489, 512, 2))
    + [(491, 514, "str", 20, 20), (512, 535, "str", 20, 20), (533, 556, "str", 20, 20)]
    + _raws((554, 0, 2), (556, 577, 4))
    + [(560, 581, "dos", 4, 4), (564, 585, "str", 40, 40)]
    + _raws((605, 626, 4), (609, 630, 2)))
MBASE_FILENAME, MBASE_PATH = 116, 157
MBASE_SCAN1, MBASE_SCAN2 = 485, 486

FBASE_MOVES = (
    _raws((0, 0, 2))
    + [(2, 2, "str", 40, 60), (43, 63, "str", 60, 60), (104, 124, "str", 40, 40),
       (145, 165, "str", 20, 20), (166, 186, "str", 20, 20)]
    + [(187 + 31 * i, 207 + 31 * i, "str", 30, 30) for i in range(6)]
    + [(373, 424, "str", 80, 80)]
    + _raws((454, 505, 1), (455, 506, 4))
    + [(459, 510, "dos", 4, 4)]
    + _raws((463, 514, 1))
    + [(464, 515, "str", 30, 40)])
FBASE_FILENAME, FBASE_SCAN = 104, 454

SERVER_MOVES = (
    _raws((0, 0, 1))
    + [(1, 1, "str", 19, 19), (21, 21, "str", 39, 39)]
    + _raws((61, 61, 1), (62, 62, 4))
    + [(66, 66, "str", 6, 8)]
    + _raws((73, 75, 2), (75, 77, 2), (77, 79, 1), (78, 80, 1), (79, 81, 2), (81, 87, 1),
            (82, 88, 1), (83, 89, 1), (84, 83, 2), (86, 85, 1), (87, 90, 2), (89, 92, 1),
            (90, 93, 1), (91, 94, 1), (92, 86, 1), (93, 95, 1)))
SERVER_WEBROOT = 96

EVENT_MOVES = (
    _raws((0, 4, 1))
    + [(1, 6, "str", 40, 40)]
    + _raws((42, 47, 1), (43, 48, 2), (45, 50, 7))
    + [(52, 57, "str", 160, 160), (213, 218, "str", 160, 160), (213, 379, "str", 160, 160)]
    + _raws((375, 540, 1), (376, 547, 4), (380, 551, 1)))


def encode_old(size, moves, raw, texts, junk_tails=False):
    """An old-layout record: `raw` (bytes of `size`) supplies every byte that is not a text,
    dropped stretches included; `texts` maps old offsets of "str" fields to their text."""
    buf = bytearray(raw)
    for old, _new, kind, cap, _ in moves:
        if kind == "str":
            put_str(buf, old, cap, texts[old], keep_tail=junk_tails)
    return buf


def encode_new(size, moves, old):
    """A new-layout record made from the old record `old` by its move table."""
    buf = bytearray(size)
    for o, n, kind, osize, nsize in moves:
        if n is None:
            continue
        if kind == "raw":
            buf[n:n + nsize] = old[o:o + osize]
        elif kind == "str":
            put_str(buf, n, nsize, get_str(old, o, osize))
        elif kind == "date":
            struct.pack_into("<i", buf, n, julian_of_date_text(get_str(old, o, 8)))
        elif kind == "dos":
            struct.pack_into("<i", buf, n, dos_to_unix(struct.unpack_from("<I", old, o)[0]))
        elif kind == "u16to32":
            struct.pack_into("<I", buf, n, struct.unpack_from("<H", old, o)[0])
    return buf


def user_a39(old):
    """The A39 user record of an old user record: moved fields, the password structure
    (kind 0, characters as they stand) and the pending plain copy for the A40 step."""
    buf = encode_new(1536, USER_MOVES, old)
    password = get_str(old, USER_PASSWORD, 15)
    buf[USER_A39_PASSWORD + 1:USER_A39_PASSWORD + 1 + len(password)] = password
    put_str(buf, USER_A39_PENDING, 15, password)
    return buf


def user_a40(a39):
    """The A40 user record: a pending password is stored upper-cased and the copy cleared."""
    buf = bytearray(a39)
    pending = get_str(buf, USER_A39_PENDING, 15)
    if buf[USER_A39_PENDING] != 0:
        buf[USER_A39_PASSWORD:USER_A39_PASSWORD + 101] = bytes(101)
        buf[USER_A39_PASSWORD + 1:USER_A39_PASSWORD + 1 + len(pending)] = upper_ascii(pending)
        buf[USER_A39_PENDING:USER_A39_PENDING + 16] = bytes(16)
    return buf


def server_a39(old, system_path):
    buf = encode_new(384, SERVER_MOVES, old)
    put_str(buf, SERVER_WEBROOT, 80, (system_path + b"webroot/")[:255])
    return buf


def event_a39(old, number):
    buf = encode_new(640, EVENT_MOVES, old)
    struct.pack_into("<i", buf, 0, number)
    return buf


# ---------------------------------------------------------------------------------------------
# Group records

def group_110(name, acs, flag):
    buf = bytearray(63)
    put_str(buf, 0, 30, name)
    put_str(buf, 31, 30, acs)
    buf[62] = flag
    return buf


def group_112(index, name, acs, flag):
    buf = bytearray(67)
    struct.pack_into("<i", buf, 0, index)
    put_str(buf, 4, 30, name)
    put_str(buf, 35, 30, acs)
    buf[66] = flag
    return buf


def group_a46(index, name, acs, flag):
    buf = bytearray(206)
    struct.pack_into("<i", buf, 0, index)
    put_str(buf, 4, 80, name)
    put_str(buf, 167, 30, acs)
    struct.pack_into("<I", buf, 198, 1 if flag else 0)
    return buf


# ---------------------------------------------------------------------------------------------
# Theme records

THEME_OLD_SIZE, THEME_SIZE = 768, 576


def theme_a19(old):
    """The 576-byte theme record of a 768-byte one (rung 1.12 A3)."""
    buf = bytearray(THEME_SIZE)
    buf[0:4] = old[0:4]
    for off, cap in ((4, 20), (25, 40), (66, 80), (147, 80), (228, 80), (309, 80)):
        put_str(buf, off, cap, get_str(old, off, cap))
    buf[390:397] = old[390:397]
    buf[397:402] = bytes([0, 93, 9, 91, 9])
    buf[402:407] = old[398:403]
    for i, src in enumerate((403, 416, 429, 442, 468)):
        buf[407 + 13 * i:420 + 13 * i] = old[src:src + 13]
    buf[472:482] = old[559:569]
    buf[482] = old[569]
    box = bytearray(16)
    box[0] = old[570]
    box[2:8] = old[571:577]          # Attr1-4, Shadow, ShadowAttr
    box[8] = old[577]                # HeaderAttr
    box[10] = old[578]               # OKAttr
    box[11] = old[579]               # TextAttr
    box[12:16] = bytes([113, 127, 30, 31])
    box2 = bytearray(box)
    box2[0], box2[2], box2[3], box2[4], box2[5] = 1, 9, 1, 9, 9
    box2[8], box2[9], box2[11] = 11, 0, 7
    box2[12:16] = bytes([7, 15, 31, 27])
    buf[483:499] = box
    buf[499:515] = box2
    buf[515:531] = box
    buf[531:547] = box
    return buf


def theme_ini(record):
    """The theme.ini text (238 LF-ended lines) of a 576-byte theme record."""
    r = record
    flags = struct.unpack_from("<I", r, 0)[0]

    def tf(value):
        return "true" if value else "false"

    name = get_str(r, 25, 40).decode("latin-1")
    lines = [
        "; Kelvor BBS Theme Definition", "",
        "; These files do not have to be edited with a text editor, they can be edited",
        "; using the Configuration's Theme Editor", "",
        "[Info]", "", "\t; Theme author details", "",
        "\tName\t= " + name, "\tAuthor\t=", "\tGroup\t=", "\tContact\t=", "\tOrder\t= 1", "",
        "[Flags]", "", "\t; Miscellaneous settings and flags", "",
        "\tASCII\t\t= " + tf(flags & 1), "\tANSI\t\t= " + tf(flags & 2),
        "\tLightBarYN\t= " + tf(flags & 4), "",
        "\tFileTagChar\t= %d" % r[402], "\tNewMsgChar\t= %d" % r[405],
        "\tNewVoteChar\t= %d" % r[406], "",
        "[Fallback]", "",
        "\t; Theme fallback associations: Specify theme directory as its named in root",
        "\t; theme directory. Example: To fallback to theme in /kelvor/themes/mytheme",
        "\t; specify \"mytheme\" (without quotes) as the fallback.", "",
        "\t; If set to a theme directory name, Kelvor will attempt to load any prompts",
        "\t; that are not defined in this theme from another theme, before ultimately",
        "\t; loading the default prompt if no other is found.", "",
        "\tPrompt = ", "",
        "\t; If set to a theme directory, Kelvor will attempt to look at the theme for",
        "\t; display files and template configurations, if they are not found as part",
        "\t; of this theme.", "",
        "\tText = ", "",
        "\t; If set to a theme directory, Kelvor will attempt to look at the theme for",
        "\t; menu files if the menu file is not found as part of this theme.", "",
        "\tMenu = ", "",
        "\t; If set to a theme directory, Kelvor will attempt to look at the theme for",
        "\t; script files if the script file is not found as part of this theme.", "",
        "\tScript = ", "",
        "\t; If set to true Kelvor will fallback to the configured default theme if it",
        "\t; can't find a file in this theme or the configured fallback theme(s) above", "",
        "\tDefault = " + tf(flags & 8), "",
        "[Input]", "",
        "\t; User input settings. Characters are specified by their ASCII number and",
        "\t; attributes are specified by DOS attribute number ( (fore + back) * 16 )", "",
        "\tFillColor\t= %d" % r[394], "\tTextColor\t= %d" % r[393],
        "\tFillChar\t= %d" % r[395], "\tPassChar\t= %d" % r[396], "",
        "\t; Characters used to barrier input field (Set to 0 to disable one or both)", "",
        "\tLeftChar\t= 0", "\tLeftAttr\t= 14", "\tRightChar\t= 0", "\tRightAttr\t= 14", "",
        "[Colors]", "",
        "\t; Custom theme colors T# MCI code where # is 0-9 as defined below", "",
    ]
    lines += ["\t%d = %d" % (i, r[472 + i]) for i in range(10)]
    lines += ["", "; Theme box style attributes"]
    for n in range(4):
        b = r[483 + 16 * n:499 + 16 * n]
        lines += ["", "[Box%d]" % (n + 1), "",
                  "\tFrame\t\t= %d" % b[0], "\tAttr1\t\t= %d" % b[2], "\tAttr2\t\t= %d" % b[3],
                  "\tAttr3\t\t= %d" % b[4], "\tAttr4\t\t= %d" % b[5],
                  "\tShadow\t\t= " + tf(b[6]), "\tShadowAttr\t= %d" % b[7],
                  "\tHeaderType\t= %d" % b[9], "\tHeaderAttr\t= %d" % b[8],
                  "\tOKAttr\t\t= %d" % b[10], "\tTextAttr\t= %d" % b[11],
                  "\tBarLow\t\t= %d" % b[12], "\tBarLowKey\t= %d" % b[13],
                  "\tBarHigh\t\t= %d" % b[14], "\tBarHighKey\t= %d" % b[15]]
    lines += ["", "; Percentage bar definitions: These are being depreciated and will",
              "; eventually be moved into templates for each specific function"]
    bars = (("Bar_Voting", "Bar used in voting booth results"),
            ("Bar_File", "Bar used in file listings"),
            ("Bar_Msg", "Bar used when reading a message"),
            ("Bar_Gallery", "Bar used in ANSI gallery"),
            ("Bar_Viewer", "Bar used in ANSI file viewer"))
    for n, (section, text) in enumerate(bars):
        p = r[407 + 13 * n:420 + 13 * n]
        lines += ["", "; " + text, "", "[" + section + "]", "",
                  "\tActive\t\t= " + tf(p[7]), "\tFormat\t\t= %d" % p[5],
                  "\tSize\t\t= %d" % p[0], "\tX\t\t= %d" % p[8], "\tY\t\t= %d" % p[6],
                  "\tLowAttr\t\t= %d" % p[2], "\tLowChar\t\t= %d" % p[1],
                  "\tHighAttr\t= %d" % p[4], "\tHighChar\t= %d" % p[3]]
    assert len(lines) == 238
    return ("\n".join(lines) + "\n").encode("latin-1")


# ---------------------------------------------------------------------------------------------
# Prompt files

PROMPT_COUNT = 555


def prompt_number(line):
    """Prompt number named by the first three characters of a line, or None."""
    head = line[:3]
    if head == b"000":
        return 0
    value = text_to_int(head)
    return value if 1 <= value < PROMPT_COUNT else None


def prompt_lines(data):
    """Lines of a prompt file (LF, CR LF and lone CR all end a line)."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def prompt_table(data):
    table = [b""] * PROMPT_COUNT
    for line in prompt_lines(data):
        number = prompt_number(line)
        if number is not None:
            table[number] = line
    return table


def reduce_prompts(default_data, theme_data):
    """A theme's prompts.txt after the reduction against the default set."""
    default, theme = prompt_table(default_data), prompt_table(theme_data)
    return b"".join(theme[i] + b"\n" for i in range(PROMPT_COUNT) if theme[i] != default[i])
