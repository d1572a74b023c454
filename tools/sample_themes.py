"""Themes of a sample installation: theme records with their three old directories and prompt
text files up to 1.12 A43, one directory per theme under themes/ from 1.12 A44 on; the
default prompt set prompts.dat and default.bak."""

import struct
import time

from sample_layouts import (AFTER_A3, AFTER_A40, PROMPT_COUNT, THEME_OLD_SIZE, lower_ascii,
                            put_str, reduce_prompts, theme_a19, theme_ini)
from sample_words import PROMPT_WORDS, THEMES

OLD_PROMPT_COUNT = 520      # prompts 0-519 existed before the 1.12 default set
DIRS = ("text", "menus", "scripts")
EXTENSIONS = {"text": (b".ans", b".asc"), "menus": (b".mnu",), "scripts": (b".mps", b".ini")}
BASE_NAMES = {
    "text": [b"logon", b"newuser", b"goodbye", b"main", b"bulletin", b"news", b"prelogon",
             b"fileshdr", b"msghdr", b"timeout", b"closed", b"sysop"],
    "menus": [b"main", b"message", b"file", b"sysop", b"doors", b"settings", b"voting", b"chat"],
    "scripts": [b"newuser", b"logon", b"oneliner", b"lastcall", b"bulletin", b"stats"],
}
# A tool file that older releases kept among a theme's scripts; the 1.12 A44 rung moves it to
# the installation root instead of the theme's directory.
TOOL_FILE = b"Drix.ini"
_FILLER = bytes(b" .:-=+*#%@abcdefghijklmnopqrstuvwxyz"[i % 36] for i in range(256))


def _themes(ctx):
    count = ctx.counts["themes"]
    themes = list(THEMES[:count])
    themes += [(b"theme%02d" % (i + 1), b"Sample Theme %d" % (i + 1)) for i in range(len(themes), count)]
    return themes


def default_prompts(ctx):
    """prompts.dat: the default prompt set of the 1.12 release (LF line ends)."""
    rng = ctx.rng("prompts")
    lines = [b"; Kelvor BBS default prompt set", b"; Format: NNN text (NNN = prompt number)", b""]
    for i in range(PROMPT_COUNT):
        words = b" ".join(rng.choice(PROMPT_WORDS) for _ in range(rng.randint(1, 4)))
        lines.append(b"%03d |%02d%s: " % (i, rng.randint(1, 15), words))
    return b"\n".join(lines) + b"\n"


def _theme_prompts(rng, index, default):
    """A theme's old prompt text file (CR LF line ends): the old prompt numbers only, some as
    in the default set, some of its own; the first theme also has hand edits (a prompt number
    with blanks in front, a number given twice, lines that are no prompts)."""
    same = 0.9 if index == 0 else 0.6
    lines = [b"; Prompts of theme %d" % (index + 1), b""]
    table = default.split(b"\n")[3:3 + PROMPT_COUNT]
    for i in range(OLD_PROMPT_COUNT):
        if rng.random() < same:
            lines.append(table[i])
        else:
            lines.append(b"%03d |%02d%s" % (i, rng.randint(1, 15), b" ".join(
                rng.choice(PROMPT_WORDS) for _ in range(rng.randint(1, 5)))))
    if index == 0:
        lines[2 + 7] = b"  7 |14Enter your user name: "
        lines[2 + 10] = b"010 |07an earlier wording"
        lines += [b"; added by the sysop", b"010 |11Select message base: ",
                  b"555 not a prompt of this release", b"-01 not a prompt either"]
    return b"\r\n".join(lines) + b"\r\n"


def _files(rng, ctx, index, dir_name, count):
    """(name, content) of the files of one old theme directory."""
    names, seen = [], set()
    bases = BASE_NAMES[dir_name]
    for k in range(count):
        base = bases[k] if k < len(bases) else b"%s%03d" % (bases[k % len(bases)], k)
        name = base + EXTENSIONS[dir_name][k % len(EXTENSIONS[dir_name])]
        if name not in seen:
            seen.add(name)
            names.append(name)
    out = []
    for name in names:
        body = (b"\x1b[0;1;3%dm%s\r\n" % (rng.randint(1, 7), name)
                + rng.randbytes(rng.randint(40, 900)).translate(_FILLER))
        out.append((name, body))
    if index == 0 and dir_name == "scripts":
        out.append((TOOL_FILE, b"[Drix]\r\nVersion=1.0\r\n"))
    return out


def _mtime(rng):
    """A file time that survives the DOS date-time of a copy (whole even seconds)."""
    stamp = (2004 + rng.randint(0, 6), rng.randint(1, 12), rng.randint(1, 28),
             rng.randint(8, 20), rng.randint(0, 59), rng.randint(0, 29) * 2, 0, 0, -1)
    return time.mktime(stamp)


def _old_record(rng, ctx, index, file_name, name):
    raw = bytearray(rng.randbytes(THEME_OLD_SIZE))
    flags = rng.randint(0, 15) | (0x40 if index % 2 else 0)
    struct.pack_into("<I", raw, 0, flags)
    lower = lower_ascii(file_name)
    root = ctx.root
    texts = [(4, 20, file_name), (25, 40, name)]
    if file_name:
        texts += [(66, 80, root + b"text/" + lower + b"/"),
                  (147, 80, root + b"menus/" + lower + b"/"),
                  (228, 80, root + b"scripts/" + lower + b"/"),
                  (309, 80, root + b"templates/" + lower + b"/")]
    else:
        texts += [(66, 80, b""), (147, 80, b""), (228, 80, b""), (309, 80, b"")]
    for off, cap, text in texts:
        put_str(raw, off, cap, text, keep_tail=(index % 2 == 1))
    raw[395], raw[396], raw[398] = 176, 42, 251
    for bar in range(6):
        raw[403 + 13 * bar + 7] = rng.randint(0, 2)      # Active: sometimes a stray 2
    raw[575] = rng.randint(0, 1)                         # Shadow
    return raw


def write_themes(ctx):
    rng = ctx.rng("themes")
    default = default_prompts(ctx)
    ctx.write("data/prompts.dat", default)
    records, converted, backup = [], ctx.stage >= AFTER_A40, None
    if converted:
        ctx.mkdir("themes")             # made by the A44 rung even when there is no theme
    for index, (file_name, name) in enumerate(_themes(ctx)):
        old = _old_record(rng, ctx, index, file_name, name)
        records.append(old)
        lower = lower_ascii(file_name).decode()
        prompts = _theme_prompts(rng, index, default)
        per_dir = _split(ctx.counts["theme_files"])
        for dir_name, count in zip(DIRS, per_dir):
            ctx.mkdir(("themes/%s/%s" % (lower, dir_name)) if converted
                      else ("%s/%s" % (dir_name, lower)))
            for fname, body in _files(rng, ctx, index, dir_name, count):
                mtime = _mtime(rng)
                if not converted:
                    ctx.write("%s/%s/%s" % (dir_name, lower, fname.decode()), body, mtime)
                elif fname.upper() in (b"DRIX", b"TARQ", b"DRIX.INI"):
                    ctx.write(fname.decode(), body, mtime)
                else:
                    ctx.write("themes/%s/%s/%s" % (lower, dir_name, fname.decode()), body, mtime)
        if converted:
            ctx.write("themes/%s/prompts.bak" % lower, prompts)
            ctx.write("themes/%s/prompts.txt" % lower, reduce_prompts(default, prompts))
            ctx.write("themes/%s/theme.ini" % lower, theme_ini(theme_a19(old)))
        else:
            ctx.write("data/%s.txt" % file_name.decode(), prompts)
        backup = backup or prompts
    for _ in range(ctx.counts["blank_themes"]):
        records.append(_old_record(rng, ctx, len(records), b"", b""))
    for dir_name in DIRS:               # parents of the old theme directories (emptied at A44)
        ctx.mkdir(dir_name)
    if converted:
        return
    # default.bak: the backup of the default theme's prompts that an earlier install left.
    ctx.write("data/default.bak", backup or default)
    if ctx.stage >= AFTER_A3:
        records = [theme_a19(r) for r in records]
    ctx.write("data/theme.dat", b"".join(records))


def _split(total):
    """Files of a theme per directory: about half display files, the rest menus and scripts."""
    text = max(1, total // 2) if total else 0
    menus = max(1, (total - text) * 3 // 5) if total - text > 1 else total - text
    return text, menus, total - text - menus
