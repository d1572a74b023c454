"""Word lists for the texts of a sample installation."""

FIRST_NAMES = [w.encode() for w in (
    "Alice Bert Carla Dmitri Elena Frank Greta Hugo Irene Jonas Karin Lars Maria Nils Olga Paul "
    "Quinn Rosa Sven Tanja Ulf Vera Walter Xenia Yusuf Zoe Anton Bianca Conrad Daria Emil Fiona "
    "Gustav Hanna Igor Julia Kurt Lena Moritz Nora Oskar Petra Ralf Sonja Timo Ute Viktor Wanda").split()]

LAST_NAMES = [w.encode() for w in (
    "Adler Becker Cramer Dietz Ebert Fischer Graf Hahn Imhof Jung Keller Lang Maier Neumann Otto "
    "Peters Quast Roth Schulz Thiel Uhl Vogel Weber Zander Albers Brandt Conrad Decker Engel Frey "
    "Gross Horn Ilg Jansen Kraus Lorenz Moser Nagel Ott Pohl Ritter Seidel Tews Unger Voss Wolf").split()]

HANDLE_WORDS = [w.encode() for w in (
    "Dark Byte Night Wolf Cyber Punk Iron Fox Neon Ghost Acid Rain Silver Hawk Zero Cool Phantom "
    "Blade Static Pulse Crimson Echo Frost Viper Lunar Storm Rogue Pixel Modem Rider Turbo Nova "
    "Shadow Coder Binary Dragon Copper Wire Delta Raven Omega Spark Quantum Fury Hex Vector").split()]

STREETS = [w.encode() for w in (
    "Main St", "Oak Ave", "Elm Rd", "Mill Lane", "Harbor Dr", "Station Rd", "Park Way", "Hill St")]

CITIES = [w.encode() for w in (
    "Springfield", "Riverton", "Lakeside", "Fairview", "Greenville", "Oakdale", "Hillcrest",
    "Brookfield", "Westport", "Eastwood", "Northgate", "Southbay")]

COMPUTERS = [w.encode() for w in (
    "IBM PC/AT", "Amiga 500", "Atari ST", "486DX2/66", "Pentium 133", "Linux box", "Mac SE",
    "C64", "Amiga 1200", "Pentium II")]

MBASE_NAMES = [w.encode() for w in (
    "General Chatter", "Sysop Announcements", "Programming Talk", "Hardware Corner",
    "Games Discussion", "Retro Computing", "Networking Help", "Trading Post", "Music Scene",
    "Movies and Books")]

FBASE_NAMES = [w.encode() for w in (
    "Uploads Pending", "Utilities", "Games Archive", "Communications", "Documents",
    "Graphics and ANSI", "Programming Tools", "Sound and Music", "Drivers", "Kelvor Addons")]

FILE_WORDS = [w.encode() for w in (
    "pkzip arj lha zmodem term ansi draw demo game util tool patch driver font sound doc faq "
    "list node door editor viewer packer mailer tosser scan fix").split()]

FILE_EXTS = [b".zip", b".arj", b".lzh", b".txt", b".exe", b".rar", b".gz"]

# (FileName, Name) of the themes; further themes are numbered.
THEMES = [(b"Default", b"Kelvor Default Theme"), (b"amber", b"Amber Terminal"),
          (b"Matrix", b"Green Rain"), (b"retro", b"Retro Blocks"), (b"Ocean", b"Deep Ocean"),
          (b"sunset", b"Sunset Strip"), (b"Mono", b"Monochrome"), (b"neon", b"Neon Nights")]

PROMPT_WORDS = [w.encode() for w in (
    "Enter your user name Password Select message base file area Continue Quit Yes No More "
    "New scan Reading message Posting reply Download Upload Protocol Time left Goodbye Welcome "
    "Invalid choice Search Private mail Voting booth Who is online Chat request Sysop paged "
    "Your selection Press any key Sorry Access denied Saving Done Next Previous Help").split()]

GROUP_NAMES_G = [w.encode() for w in (
    "Local Areas", "FidoNet", "Kelvor Network", "Retro Net", "Support", "Regional")]
GROUP_NAMES_F = [w.encode() for w in (
    "Uploads", "Utilities", "Games", "Documents", "Multimedia", "Development")]


def pick_unique(rng, count, make):
    """`count` distinct values drawn with `make`; repeats get a number appended."""
    seen, out = set(), []
    while len(out) < count:
        value = make()
        if value in seen:
            value += b"%d" % rng.randint(2, 99999)
            if value in seen:
                continue
        seen.add(value)
        out.append(value)
    return out
