"""The system configuration record kelvor.dat at every revision of the ladder.

The 5282-byte record of the 1.10 and early 1.12 releases is built from a table of its fields;
the later revisions set values in it (A39, A40, A44, A46) and finally lay it out anew in
8192 bytes (A47).
"""

import struct

from sample_layouts import (AFTER_A37, AFTER_A39, AFTER_A40, AFTER_A44, AFTER_A46,
                            CONFIG_SIZE_A47, CONFIG_SIZE_OLD, lower_ascii, put_str,
                            version_field)

# Stretches that the A39 conversion gives a new meaning: in an older record they hold
# whatever the older release left there.
A39_RESET = ((13, 4), (1137, 21), (2586, 210), (4391, 22), (4414, 22), (4471, 33), (4525, 1),
             (4558, 81), (4639, 7), (4727, 2), (4735, 31), (4883, 399))

FORMAT_BLOCKS = (2656, 2691, 2726, 2761)
THEME_PATH, THEME_NAME, SYSTEM_PATH, DATA_PATH = 341, 1158, 17, 98


def _texts(root):
    """Text fields of the record (offset, capacity, text)."""
    r = root
    fields = [
        (17, 80, r), (98, 80, r + b"data/"), (179, 80, r + b"logs/"), (260, 80, r + b"msgs/"),
        (341, 80, r + b"text/"), (422, 80, r + b"files/"), (503, 80, r + b"semaphore/"),
        (584, 80, r + b"temp/"), (665, 80, r + b"scripts/"), (746, 80, r + b"menus/"),
        (908, 80, r + b"qwk/"),
        (989, 30, b"Kelvor Sample BBS"), (1020, 30, b"Sam Sysop"), (1051, 15, b"sysop"),
        (1067, 15, b"SYSPW1"), (1083, 30, b"Springfield, Somewhere"), (1116, 20, b"KSB"),
        (1158, 20, b"Default"), (1186, 30, b"Welcome to the sample board"),
        (1224, 20, b"FidoNet"), (1245, 15, b"1:234/567"),
        (1261, 30, b"s255"), (1292, 30, b"s20"), (1323, 30, b"s100"), (1354, 30, b"s200"),
        (1880, 15, b"ANSI"), (2102, 50, b"Kelvor Sample BBS - telnet://bbs.example.org"),
        (2161, 30, b"Feedback to sysop"), (2192, 30, b"Bug reports"), (2223, 30, b"New users"),
        (3850, 4, b"KSB"), (3855, 8, b"KELVOR"),
        (3864, 80, r + b"inbound/"), (3945, 80, r + b"outbound/"), (4026, 80, r + b"netmail/"),
        (4129, 80, r + b"webroot/"), (4365, 25, b"Kelvor mailer"),
        (4439, 30, b"mail.example.org"), (4504, 20, b"news.example.org"),
        (4526, 30, b"Sample Network Hub"), (4646, 80, r + b"docs/"),
        (4767, 60, b"Powered by the Kelvor BBS software"), (4828, 30, b"irc.example.org"),
        (4859, 20, b"#kelvor"),
    ]
    fields += [(1385 + 61 * i, 60, b"Welcome line %d of the sample board" % (i + 1)) for i in range(8)]
    fields += [(4210 + 31 * i, 30, b"Origin line %d" % (i + 1)) for i in range(5)]
    fields += [(2796 + 9 * i, 8, b"Level%d" % (i * 10)) for i in range(30)]
    fields += [(3066 + 26 * i, 25, b"Security level %d" % (i * 10)) for i in range(30)]
    return fields


def config_record(stage, revision, root, rng):
    """The kelvor.dat bytes of a tree at `stage`, stamped `revision`, installed at `root`."""
    buf = bytearray(rng.randbytes(CONFIG_SIZE_OLD))
    for off, cap, text in _texts(root):
        put_str(buf, off, cap, text)
    if stage >= AFTER_A37:
        apply_a39(buf)
    if stage >= AFTER_A39:
        apply_a40(buf)
    if stage >= AFTER_A40:
        apply_a44(buf)
    if stage >= AFTER_A44:
        for block in FORMAT_BLOCKS:
            buf[block] = 1
    buf[0:9] = version_field(revision)
    if stage >= AFTER_A46:
        return convert_a47(buf)
    return bytes(buf)


def apply_a39(buf):
    for off, size in A39_RESET:
        buf[off:off + size] = bytes(size)
    buf[4558:4639] = buf[503:584]
    buf[4727] = 1
    buf[4728] = 0


def _format_blocks(buf):
    for block in FORMAT_BLOCKS:
        buf[block:block + 35] = bytes(35)
        struct.pack_into("<BBhi", buf, block, 0, 0, 9, 1000)
        buf[block + 8] = 1
        put_str(buf, block + 9, 25, b"YYYY.MM.DD HH:II:SS")
    buf[4124] = 50


def apply_a40(buf):
    _format_blocks(buf)
    buf[4883:4889] = bytes([1, 7, 0, 0, 0, 0])
    struct.pack_into("<i", buf, 4889, 1000)


def apply_a44(buf):
    _format_blocks(buf)
    root = bytes(buf[SYSTEM_PATH + 1:SYSTEM_PATH + 1 + buf[SYSTEM_PATH]])
    put_str(buf, THEME_PATH, 80, (root + b"themes/")[:80])
    name_len = buf[THEME_NAME]
    buf[THEME_NAME + 1:THEME_NAME + 1 + name_len] = lower_ascii(
        bytes(buf[THEME_NAME + 1:THEME_NAME + 1 + name_len]))


# The A47 record: (new offset, size, old offset), bytes copied as they stand; the four grown
# arrays get their 30 old entries at the front and zero entries 31 to 50. Old texts are
# zero behind their length, so copying a shorter text into a wider field leaves the same bytes
# as copying its content.
A47_MOVES = (
    (0, 9, 0), (9, 4, 9), (17, 405, 17), (422, 81, 746), (503, 81, 422), (584, 162, 584),
    (746, 81, 4646), (827, 81, 908), (989, 31, 989), (1051, 31, 1020), (1082, 16, 1051),
    (1108, 16, 1067), (1134, 31, 1083), (1165, 2, 1114), (1167, 21, 1116), (1188, 21, 1158),
    (1209, 7, 1179), (1216, 31, 1186), (1247, 1, 4732), (1248, 1, 4731), (1249, 21, 4504),
    (1270, 3, 1217), (1273, 2, 1220), (1275, 2, 1222), (1277, 21, 1224), (1298, 16, 1245),
    (1324, 124, 1261), (1448, 1, 4437), (1449, 1, 4730), (1450, 1, 4438), (1451, 1, 4894),
    (1452, 488, 1385), (1940, 5, 1873), (1945, 2, 1878), (1947, 16, 1880), (1973, 1, 1896),
    (1974, 2, 1897), (1976, 2, 1899), (1978, 2, 1901), (1980, 1, 4897), (1981, 2, 4898),
    (1983, 24, 1903), (2007, 1, 4729), (2008, 1, 4525), (2009, 170, 1927), (2179, 5, 2097),
    (2184, 51, 2102), (2235, 3, 2153), (2238, 1, 4766), (2239, 5, 2156), (2244, 93, 2161),
    (2337, 31, 4526), (2368, 1, 4470), (2369, 2, 4733), (2371, 1, 4557), (2372, 1, 4895),
    (2373, 240, 2316), (2773, 30, 2556), (2823, 270, 2796), (3273, 780, 3066), (4573, 140, 2656),
    (4713, 2, 3846), (4715, 2, 3848),
    (4717, 5, 3850), (4722, 9, 3855), (4731, 243, 3864), (4974, 81, 503), (5055, 81, 4558),
    (5136, 5, 4107), (5141, 2, 4112), (5143, 1, 4114), (5144, 4, 4115), (5148, 4, 4119),
    (5152, 6, 4123), (5158, 81, 4129), (5239, 155, 4210), (5394, 31, 4439), (5425, 2, 4727),
    (5427, 26, 4365), (5488, 1, 4436), (5489, 1, 4413), (5490, 1, 4896), (5491, 1, 4882),
    (5492, 1, 4893), (5493, 61, 4767), (5554, 31, 4828), (5615, 21, 4859), (5744, 2, 4880),
    (5746, 6, 4883), (5752, 4, 4889))


def convert_a47(old):
    """The 8192-byte A47 record of a 5282-byte A46 record. Bytes 13-16 and 5756 are zero."""
    buf = bytearray(CONFIG_SIZE_A47)
    for new, size, src in A47_MOVES:
        buf[new:new + size] = old[src:src + size]
    root = bytes(buf[SYSTEM_PATH + 1:SYSTEM_PATH + 1 + buf[SYSTEM_PATH]])
    put_str(buf, 908, 80, (root + b"attach/")[:80])
    return bytes(buf)
