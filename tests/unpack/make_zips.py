#!/usr/bin/env python3
"""Writes one hostile or unusual zip archive for the unpacker's tests.

    make_zips.py CASE OUT.zip
    make_zips.py random-names-COUNT FOLDER     FOLDER/SEED.zip with climbing and "./" names, and
                                               FOLDER/SEED.list its entries, for seeds 1 to COUNT
    make_zips.py --list ARCHIVE...              ARCHIVE.list: its entries as Python's zipfile reads them

Most cases are written with Python's zipfile, as another tool would write them. Where zipfile
refuses to write what a hostile archive holds (a NUL in a name, sizes that lie, 250,001 entries
without data), the archive is written with zipfile and patched, or written record by record below.
"""
import struct
import sys
import zipfile
import zlib


def info(name, mode=None, system=3, attr=None, method=zipfile.ZIP_STORED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    zi.create_system = system
    zi.compress_type = method
    if attr is not None:
        zi.external_attr = attr
    elif mode is not None:
        zi.external_attr = mode << 16
    elif name.endswith("/"):
        zi.external_attr = (0o40755 << 16) | 0x10
    else:
        zi.external_attr = 0o100644 << 16
    return zi


def with_zipfile(entries, method=zipfile.ZIP_STORED):
    """entries: (name, bytes) pairs or (ZipInfo, bytes) pairs."""

    def write(out):
        with zipfile.ZipFile(out, "w") as z:
            for name, data in entries:
                zi = name if isinstance(name, zipfile.ZipInfo) else info(name, method=method)
                z.writestr(zi, data)

    return write


def patched(write, old, new):
    """Writes with `write`, then replaces every occurrence of `old` by `new` (same length)."""
    assert len(old) == len(new)

    def patch(out):
        write(out)
        with open(out, "rb") as f:
            data = f.read()
        assert old in data
        with open(out, "wb") as f:
            f.write(data.replace(old, new))

    return patch


# --- record by record -----------------------------------------------------------------------------


def raw_zip(entries, force_zip64_end=False):
    """entries: dicts with name (bytes), data (bytes as stored) or zeros (a number of zero bytes as
    stored, left as a hole in the file, so that an archive of gigabytes takes no room on disk), size
    (declared), crc, method, flags (general purpose bits, in both records), and extra (more extra
    fields for the central record).

    attr sets the central record's external attributes (made on Unix).

    For records that disagree with their local headers or share bytes: local (a dict of name, method,
    flags, size or compressed to write in the local header instead, and extra for more extra fields
    there), after (bytes written right
    after the data, such as a data descriptor), and shares (the index of an earlier entry whose local
    header the record points at) or offset (where the record says its local header is): with either,
    the entry writes no local header and no data of its own.
    With flag bit 3 the local header's CRC-32 and sizes are zeros, as a streaming writer leaves them.

    Sizes above 4 GiB - 1 go into ZIP64 extra fields; one of exactly 0xFFFFFFFF is written as it
    stands, as Info-ZIP zip and libarchive write a stored file of 4 GiB - 1 bytes. The end records
    get a ZIP64 part when there are more than 65,535 entries, when the directory starts past
    0xFFFFFFFF, or when asked.
    """

    def write(out):
        parts = []  # bytes, or a number of zero bytes to leave as a hole
        at = 0
        central = bytearray()
        offsets = []
        for e in entries:
            offset = at
            data = e.get("data", b"")
            stored = e.get("zeros", len(data))
            size = e["size"]
            crc = e.get("crc", zlib.crc32(data))
            method = e.get("method", 0)
            flags = e.get("flags", 0)
            name = e["name"]
            zip64 = size > 0xFFFFFFFF
            if "shares" in e or "offset" in e:
                offset = offsets[e["shares"]] if "shares" in e else e["offset"]
            else:
                local = {"name": name, "method": method, "flags": flags, "size": size, "compressed": stored,
                         "crc": crc}
                if flags & 8:
                    local.update(size=0, compressed=0, crc=0)
                local.update(e.get("local", {}))
                local_extra = struct.pack("<HHQQ", 1, 16, local["size"], local["compressed"]) if zip64 else b""
                local_extra += local.get("extra", b"")
                header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, local["flags"], local["method"],
                                     0, 0x5821, local["crc"], 0xFFFFFFFF if zip64 else local["compressed"],
                                     0xFFFFFFFF if zip64 else local["size"], len(local["name"]), len(local_extra))
                after = e.get("after", b"")
                parts += [header + local["name"] + local_extra, data if "zeros" not in e else stored, after]
                at += len(header) + len(local["name"]) + len(local_extra) + stored + len(after)
            offsets.append(offset)
            central_extra = (struct.pack("<HHQQ", 1, 16, size, stored) if zip64 else b"") + e.get("extra", b"")
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45 if zip64 else 20, flags, method, 0,
                                   0x5821, crc, 0xFFFFFFFF if zip64 else stored, 0xFFFFFFFF if zip64 else size,
                                   len(name), len(central_extra), 0, 0, 0, e.get("attr", 0o100644 << 16), offset)
            central += name + central_extra
        cd_offset = at
        count = len(entries)
        tail = bytearray()
        if force_zip64_end or count > 0xFFFF or cd_offset > 0xFFFFFFFF:
            z64_offset = cd_offset + len(central)
            tail += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, count, count, len(central), cd_offset)
            tail += struct.pack("<IIQI", 0x07064B50, 0, z64_offset, 1)
            tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        else:
            tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), cd_offset, 0)
        with open(out, "wb") as f:
            for part in parts:
                if isinstance(part, int):
                    f.seek(part, 1)
                else:
                    f.write(part)
            f.write(central)
            f.write(tail)

    return write


def local_header(name, data, method=0, size=None, crc=None):
    """A local header and its data, as the bytes of another entry may hold them."""
    size = len(data) if size is None else size
    crc = zlib.crc32(data) if crc is None else crc
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x5821, crc, len(data), size, len(name),
                       0) + name + data


def header_inside_data():
    # pkg/b.bin's local header and data lie inside the stored data of pkg/a.bin, so its bytes would be
    # written twice: once as part of pkg/a.bin and once as pkg/b.bin.
    zeros = b"\0" * (1 << 20)
    inner = local_header(b"pkg/b.bin", deflated(zeros), method=8, size=len(zeros), crc=zlib.crc32(zeros))
    outer = b"x" * 100 + inner + b"y" * 100
    return raw_zip([{"name": b"pkg/a.bin", "data": outer, "size": len(outer)},
                    {"name": b"pkg/b.bin", "data": deflated(zeros), "size": len(zeros), "crc": zlib.crc32(zeros),
                     "method": 8, "offset": 30 + len(b"pkg/a.bin") + 100}])


def one_header_many_records(names):
    # Every record points at the first entry's local header: 10 MiB of zeros deflated once, written
    # once per record.
    zeros = b"\0" * (10 << 20)
    packed = deflated(zeros)
    first = {"name": names[0], "data": packed, "size": len(zeros), "crc": zlib.crc32(zeros), "method": 8}
    return raw_zip([first] + [dict(first, name=name, shares=0) for name in names[1:]])


def with_descriptor(after):
    """pkg/a.txt flagged as followed by a data descriptor, `after` written behind its data, and the
    next entry's local header right behind that."""
    return raw_zip([{"name": b"pkg/a.txt", "data": b"alpha", "size": 5, "flags": 8, "after": after},
                    {"name": b"pkg/b.txt", "data": b"beta", "size": 4}])


def descriptor(signed, zip64=False, cut=None):
    body = struct.pack("<IQQ" if zip64 else "<III", zlib.crc32(b"alpha"), 5, 5)
    out = (struct.pack("<I", 0x08074B50) if signed else b"") + body
    return out if cut is None else out[:cut]


def many_entries(count, size):
    # Local headers are present so that a scan can open every record; the data is not.
    return raw_zip([{"name": b"pkg/%07d" % i, "size": size, "crc": 0} for i in range(count)])


def central_header(name, data, offset):
    """The directory record of a stored file made on Unix."""
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 0, 0, 0x5821, zlib.crc32(data), len(data),
                       len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name


def classic_end_beside_zip64(count="ones", size="ones", offset="ones"):
    """An archive whose ZIP64 end record names the directory of pkg/zip64.txt, right in front of it,
    while a directory of pkg/classic.txt lies in front of that. Each of the classic end record's
    fields says: "ones" (the all-ones marker), "zip64" (the ZIP64 record's value), "classic" (the
    value for pkg/classic.txt's directory) or a number."""
    first = local_header(b"pkg/classic.txt", b"classic")
    second = local_header(b"pkg/zip64.txt", b"zip64")
    classic_dir = central_header(b"pkg/classic.txt", b"classic", 0)
    zip64_dir = central_header(b"pkg/zip64.txt", b"zip64", len(first))
    classic_at = len(first) + len(second)
    zip64_at = classic_at + len(classic_dir)
    record_at = zip64_at + len(zip64_dir)
    values = {"zip64": {"count": 1, "size": len(zip64_dir), "offset": zip64_at},
              "classic": {"count": 1, "size": len(classic_dir), "offset": classic_at},
              "ones": {"count": 0xFFFF, "size": 0xFFFFFFFF, "offset": 0xFFFFFFFF}}

    def pick(field, choice):
        return choice if isinstance(choice, int) else values[choice][field]

    tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, 1, 1, len(zip64_dir), zip64_at)
    tail += struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
    tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, pick("count", count), pick("count", count), pick("size", size),
                        pick("offset", offset), 0)

    def write(out):
        with open(out, "wb") as f:
            f.write(first + second + classic_dir + zip64_dir + tail)

    return write


def unicode_path(raw, name):
    """The Info-ZIP Unicode Path extra field for `raw`, saying `name`."""
    body = struct.pack("<BI", 1, zlib.crc32(raw)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def padding_field(size):
    """An extra field that no reader knows, `size` bytes long: the local header's fields behind it
    lie past the bytes read together with the header's fixed part."""
    return struct.pack("<HH", 0xCAFE, size) + b"\0" * size


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


GiB = 1 << 30

# Each case is built only when asked for: some hold hundreds of thousands of entries.
CASES = {
    # Paths that would escape the destination.
    "absolute": lambda: with_zipfile([("pkg/ok.txt", b"ok"), ("/etc/evil.txt", b"evil")]),
    "climb": lambda: with_zipfile([("pkg/ok.txt", b"ok"), ("pkg/../../evil.txt", b"evil")]),
    "parent-first": lambda: with_zipfile([("../evil.txt", b"evil")]),
    "nul": lambda: patched(with_zipfile([("pkg/ok.txt", b"ok"), ("pkg/aXb.txt", b"x")]), b"pkg/aXb.txt",
                           b"pkg/a\0b.txt"),
    # Top-level names the Manager will not place.
    "backslash": lambda: with_zipfile([("pkg\\a.txt", b"a")]),
    "staging-prefix": lambda: with_zipfile([("pkg/ok.txt", b"ok"), (".darodevev-staging-x/a.txt", b"a")]),
    "replaced-prefix": lambda: with_zipfile([(".darodevev-replaced-pkg/a.txt", b"a")]),
    # Paths that climb inside the archive without leaving it are fine.
    "inner-climb": lambda: with_zipfile([("pkg/sub/../top.txt", b"top"), ("pkg/./here.txt", b"here")]),
    # An entry lands at its path with "." and empty parts left out and ".." going up one: "./" entries
    # as `bsdtar -a -cf ../x.zip .` writes them, mixed with plain ones, and paths that climb across.
    "dot-slash-only": lambda: with_zipfile([("./a.txt", b"a"), ("./b/c.txt", b"c")]),
    "dot-slash-merge": lambda: with_zipfile([("./pkg/x.txt", b"x"), ("pkg/y.txt", b"y"), ("./lost/z.txt", b"z")]),
    "dot-slash-mixed": lambda: with_zipfile([("Aircraft/a.txt", b"a"), ("./Scenery/b.txt", b"b"), ("./top.txt", b"t")]),
    "climb-across": lambda: with_zipfile([("Aircraft/a.txt", b"a"), ("Aircraft/../Scenery/b.txt", b"b"),
                                          ("Aircraft//.//c.txt", b"c")]),
    "dot-folder-only": lambda: with_zipfile([(info("./"), b""), (info(".//"), b"")]),
    # Entries that could not land at their place: a file at the top itself, a file where a folder
    # must be, a name the Manager will not place reached by climbing.
    "file-at-top-itself": lambda: with_zipfile([("pkg/a.txt", b"a"), ("pkg/..", b"x")]),
    "file-under-file": lambda: with_zipfile([("pkg/a", b"file"), ("pkg/a/b.txt", b"b")]),
    "file-at-folder": lambda: with_zipfile([(info("pkg/a/"), b""), ("pkg/./a", b"file")]),
    "climb-to-prefix": lambda: with_zipfile([("pkg/a.txt", b"a"), ("pkg/../.darodevev-staging-x/b.txt", b"b")]),
    # Symbolic links as Unix makers store them: the mode's file type says link, the data is the target.
    "links-inside": lambda: with_zipfile([
        ("pkg/lib/plugin.so.1", b"elf"),
        (info("pkg/lib/plugin.so", mode=0o120777, method=zipfile.ZIP_DEFLATED), b"plugin.so.1"),
        (info("pkg/Fw.framework/Versions/A/"), b""),
        ("pkg/Fw.framework/Versions/A/Fw", b"macho"),
        (info("pkg/Fw.framework/Versions/Current", mode=0o120755), b"A"),
        (info("pkg/Fw.framework/Fw", mode=0o120755), b"Versions/Current/Fw"),
        (info("pkg/sub/up", mode=0o120777), b".././lib/"),
        (info("pkg/sub/item", mode=0o120777), b".."),
        (info("pkg/dangling", mode=0o120777), b"not-there"),
    ], method=zipfile.ZIP_DEFLATED),
    # Leaves its item and comes back: refused all the same.
    "link-out-and-back": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"../pkg/a.txt")]),
    # A link at the top wraps the archive like a file, and may then point at another top name.
    "link-at-top": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("current", mode=0o120777), b"pkg")]),
    "link-at-top-out": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("current", mode=0o120777), b"../pkg")]),
    # Links that would lead out of their item, or that another entry would be written through.
    "link-absolute": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"/etc")]),
    "link-empty": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"")]),
    "link-nul": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"a\0b")]),
    "link-climbs": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/sub/l", mode=0o120777), b"../../..")]),
    "link-other-item": lambda: with_zipfile([("pkg/a.txt", b"a"), ("other/b.txt", b"b"),
                                             (info("pkg/l", mode=0o120777), b"../other/b.txt")]),
    "link-long": lambda: with_zipfile([(info("pkg/l", mode=0o120777), b"a/" * 2049)]),
    # The longest target the system takes is 4,095 bytes (PATH_MAX less its NUL); both lead to a.txt.
    "link-4095": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"./" * 2045 + b"a.txt")]),
    "link-4096": lambda: with_zipfile([("pkg/a.txt", b"a"), (info("pkg/l", mode=0o120777), b"./" * 2045 + b"/a.txt")]),
    # Declared as 16 bytes, inflating to a mebibyte.
    "link-inflates-long": lambda: raw_zip([{"name": b"pkg/l", "data": deflated(b"a" * (1 << 20)), "size": 16,
                                            "crc": zlib.crc32(b"a" * 16), "method": 8, "attr": 0o120777 << 16}]),
    # pkg/a/b/up leads to pkg, so "a/b/up/.." leads to the destination itself.
    "link-through-link-climb": lambda: with_zipfile([
        (info("pkg/a/b/up", mode=0o120777), b"../.."),
        (info("pkg/l", mode=0o120777), b"a/b/up/.."),
    ]),
    "through-link": lambda: with_zipfile([(info("pkg/l", mode=0o120777), b"../../../tmp"), ("pkg/l/evil.txt", b"e")]),
    "link-then-file": lambda: with_zipfile([(info("pkg/a", mode=0o120777), b"b"), ("pkg/./a", b"file")]),
    "link-twice": lambda: with_zipfile([(info("pkg/a", mode=0o120777), b"b"), (info("pkg/a", mode=0o120777), b"c")]),
    # Folders made only for the files in them: 1,100 new ones at once, or a few after another entry.
    "deep-folders": lambda: with_zipfile([("pkg/" + "d/" * 1100 + "deep.txt", b"deep"),
                                          ("pkg/" + "d/" * 1100 + "e/e.txt", b"e"), ("pkg/top.txt", b"top")]),
    "folders-later": lambda: with_zipfile([("pkg/a.txt", b"a"), ("pkg/sub/deeper/b.txt", b"b")]),
    # Wrapping and ordering.
    "file-beside-folder": lambda: with_zipfile([("readme.txt", b"read me"), ("pkg/a.txt", b"a")]),
    "folders-order": lambda: with_zipfile([("b/1.txt", b"1"), ("B/2.txt", b"2"), ("a/3.txt", b"3"), ("_/4.txt", b"4")]),
    # Modes by maker. A folder stored without search permission must not lock out its own files.
    "unix-modes": lambda: with_zipfile([
        (info("pkg/locked/", mode=0o40600), b""),
        (info("pkg/locked/run.sh", mode=0o100755), b"#!/bin/sh\n"),
        (info("pkg/secret.txt", mode=0o100600), b"secret"),
        (info("pkg/group-exec", mode=0o100710), b"g"),
    ]),
    "dos-made": lambda: with_zipfile([
        (info("PKG/", system=0, attr=0x10), b""),
        (info("PKG/RUN.EXE", system=0, attr=0x20), b"MZ"),
        (info("PKG/READ.ME", system=0, attr=0x21), b"read only"),
    ]),
    "other-maker": lambda: with_zipfile([(info("pkg/tool", mode=0o100755, system=19), b"t")]),
    "zero-attributes": lambda: with_zipfile([(info("pkg/tool", system=3, attr=0), b"t")]),
    # Data that does not match its directory.
    "bad-crc": lambda: patched(with_zipfile([("pkg/a.txt", b"hello")]), struct.pack("<I", zlib.crc32(b"hello")),
                               struct.pack("<I", zlib.crc32(b"hello") ^ 1)),
    "longer-stored": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"x" * 5000, "size": 10, "method": 0}]),
    "longer-deflated": lambda: raw_zip([{"name": b"pkg/a.txt", "data": deflated(b"\0" * 3_000_000), "size": 1000,
                                         "crc": zlib.crc32(b"\0" * 1000), "method": 8}]),
    "shorter-deflated": lambda: raw_zip([{"name": b"pkg/a.txt", "data": deflated(b"y" * 1000), "size": 2000,
                                          "crc": zlib.crc32(b"y" * 1000), "method": 8}]),
    "cut-deflated": lambda: raw_zip([{"name": b"pkg/a.txt", "data": deflated(bytes(range(256)) * 400)[:300],
                                      "size": 102400, "crc": zlib.crc32(bytes(range(256)) * 400), "method": 8}]),
    "bad-deflate": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"\xff" * 40, "size": 10, "method": 8}]),
    # Methods the Manager does not decode.
    "bzip2": lambda: with_zipfile([("pkg/a.txt", b"a" * 100)], method=zipfile.ZIP_BZIP2),
    "lzma": lambda: with_zipfile([("pkg/a.txt", b"a" * 100)], method=zipfile.ZIP_LZMA),
    # Limits, declared in the directory without the data behind them.
    "entries-250001": lambda: raw_zip([{"name": b"%d" % i, "size": 0} for i in range(250_001)]),
    "entries-250000": lambda: many_entries(250_000, 1 << 20),
    "declared-200gib": lambda: raw_zip([{"name": b"pkg/a.bin", "data": b"a", "size": 100 * GiB},
                                        {"name": b"pkg/b.bin", "data": b"b", "size": 100 * GiB}]),
    "declared-200gib-and-1": lambda: raw_zip([{"name": b"pkg/a.bin", "data": b"a", "size": 100 * GiB},
                                              {"name": b"pkg/b.bin", "data": b"b", "size": 100 * GiB + 1}]),
    # "./" entries are written too, so their sizes count.
    "dot-slash-big": lambda: raw_zip([{"name": b"pkg/a.bin", "data": b"a", "size": 1},
                                      {"name": b"./big", "data": b"b", "size": 201 * GiB}]),
    "dot-only-big": lambda: raw_zip([{"name": b"./", "size": 201 * GiB},
                                     {"name": b"pkg/a.bin", "data": b"a", "size": 1}]),
    "declared-wraps": lambda: raw_zip([{"name": b"pkg/a.bin", "size": (1 << 64) - 1},
                                       {"name": b"pkg/b.bin", "size": 2}]),
    "empty": lambda: with_zipfile([]),
    # For extraction on several threads: the first failure in archive order must be the one
    # reported, and a path written twice must end with the later entry.
    "two-bad-crcs": lambda: raw_zip([{"name": b"pkg/%02d.txt" % i, "data": b"%d" % i * 5000,
                                      "size": 5000 * len(b"%d" % i),
                                      "crc": zlib.crc32(b"%d" % i * 5000) ^ (i in (5, 9))} for i in range(16)]),
    "written-twice": lambda: with_zipfile([("pkg/a.txt", b"first"), ("pkg/b.txt", b"b"), ("pkg/a.txt", b"second")]),
    # Names without the UTF-8 flag: an Info-ZIP Unicode Path field whose CRC-32 matches the name
    # wins (written in both records, as Info-ZIP writes it); then valid UTF-8 stays as it is;
    # anything else is code page 437.
    "names": lambda: raw_zip([{"name": "pkg/caf\u00e9.txt".encode(), "data": b"utf8", "size": 4},
                              {"name": b"pkg/caf\x82-dos.txt", "data": b"dos", "size": 3},
                              {"name": b"pkg/x\x82.txt", "data": b"field", "size": 5,
                               "extra": unicode_path(b"pkg/x\x82.txt", "pkg/x\u20ac.txt"),
                               "local": {"extra": unicode_path(b"pkg/x\x82.txt", "pkg/x\u20ac.txt")}},
                              {"name": b"pkg/y\x82.txt", "data": b"stale", "size": 5,
                               "extra": unicode_path(b"pkg/renamed.txt", "pkg/y\u20ac.txt")}]),
    # Names that the local header and the directory record mean by their Unicode Path fields: both
    # raw names good.txt, one record's field saying evil.sh (with or without the UTF-8 flag, which
    # the field outranks); a code page 437 name with its Unicode Path in the directory record only
    # (as a writer on a system without UTF-8 names may leave it); a field in one record that only
    # says what the other's raw name says. The local fields lie behind a long one no reader knows.
    "unicode-path-central": lambda: raw_zip([{"name": b"pkg/good.txt", "data": b"g", "size": 1,
                                              "extra": unicode_path(b"pkg/good.txt", "pkg/evil.sh")}]),
    "unicode-path-central-flagged": lambda: raw_zip([{"name": b"pkg/good.txt", "data": b"g", "size": 1,
                                                      "flags": 0x800,
                                                      "extra": unicode_path(b"pkg/good.txt", "pkg/evil.sh")}]),
    "unicode-path-local": lambda: raw_zip([{"name": b"pkg/good.txt", "data": b"g", "size": 1,
                                            "local": {"extra": padding_field(300) +
                                                      unicode_path(b"pkg/good.txt", "pkg/evil.sh")}}]),
    "unicode-path-cp437-local": lambda: raw_zip([{"name": b"pkg/caf\x82.txt", "data": b"c", "size": 1,
                                                  "extra": unicode_path(b"pkg/caf\x82.txt", "pkg/caf\u00e9.txt")}]),
    "unicode-path-same": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"a", "size": 1,
                                           "local": {"extra": padding_field(300) +
                                                     unicode_path(b"pkg/a.txt", "pkg/a.txt")}}]),
    # The local header flags its name as UTF-8 (bit 11), the directory record reads the same bytes
    # as code page 437.
    "utf8-flag-local-only": lambda: raw_zip([{"name": b"pkg/caf\xc3\xa9.txt", "data": b"c", "size": 1,
                                              "local": {"flags": 0x800}}]),
    # Flagged as UTF-8 (bit 11) while the bytes are Latin-1: at the top, and further down.
    "utf8-flag-bad-top": lambda: raw_zip([{"name": b"pkg/ok.txt", "data": b"ok", "size": 2},
                                          {"name": b"Caf\xe9/a.txt", "data": b"a", "size": 1, "flags": 0x800}]),
    "utf8-flag-bad-inner": lambda: raw_zip([{"name": b"pkg/caf\xe9.txt", "data": b"a", "size": 1, "flags": 0x800}]),
    # A size and an offset of exactly 0xFFFFFFFF with no ZIP64 field, as Info-ZIP zip and libarchive
    # write them, the data left as holes: a stored file of 4 GiB - 1 zero bytes (whose CRC-32 is 0),
    # and a file whose local header starts at 0xFFFFFFFF, behind a filler whose data is never read.
    "size-ffffffff": lambda: raw_zip([{"name": b"pkg/big.bin", "zeros": 0xFFFFFFFF, "size": 0xFFFFFFFF, "crc": 0}]),
    "offset-ffffffff": lambda: raw_zip([{"name": b"pkg/fill.bin", "zeros": 0xFFFFFFFF - 42, "size": 0xFFFFFFFF - 42,
                                         "crc": 0},
                                        {"name": b"pkg/last.txt", "data": b"at 0xFFFFFFFF", "size": 13}]),
    # All ones with a ZIP64 field: the field holds the size, or is too short to.
    "size-in-zip64-field": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"hello", "size": 0xFFFFFFFF,
                                             "extra": struct.pack("<HHQ", 1, 8, 5)}]),
    "size-missing-from-zip64-field": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"hello", "size": 0xFFFFFFFF,
                                                       "extra": struct.pack("<HH", 1, 0)}]),
    "zip64-end": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"abc", "size": 3}], force_zip64_end=True),
    # A classic end record beside the ZIP64 one: all ones, or real values that agree, in any mix;
    # or real values that name another directory, or another size or count of it.
    "classic-end-ones": lambda: classic_end_beside_zip64(),
    "classic-end-same": lambda: classic_end_beside_zip64("zip64", "zip64", "zip64"),
    "classic-end-same-offset": lambda: classic_end_beside_zip64("ones", "ones", "zip64"),
    "classic-end-other-directory": lambda: classic_end_beside_zip64("classic", "classic", "classic"),
    "classic-end-other-offset": lambda: classic_end_beside_zip64("ones", "ones", "classic"),
    "classic-end-other-size": lambda: classic_end_beside_zip64("zip64", 47, "ones"),
    "classic-end-other-count": lambda: classic_end_beside_zip64(2, "ones", "ones"),
    # Entries that share their bytes: records behind one local header, under other names (its name
    # differs from theirs) or under its own name; a local header inside another entry's data.
    "one-header-40-names": lambda: one_header_many_records([b"pkg/k%02d" % i for i in range(40)]),
    "one-header-40-records": lambda: one_header_many_records([b"pkg/k00"] * 40),
    "header-inside-data": header_inside_data,
    # Local headers that say otherwise than their directory records.
    "renamed-record": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"a", "size": 1},
                                       {"name": b"pkg/b.txt", "data": b"b", "size": 1,
                                        "local": {"name": b"pkg/c.txt"}}]),
    "local-method": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"a", "size": 1, "local": {"method": 8}}]),
    "local-size": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"abc", "size": 3, "local": {"size": 300}}]),
    "local-compressed": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"abc", "size": 3,
                                          "local": {"compressed": 2}}]),
    "local-encrypted": lambda: raw_zip([{"name": b"pkg/a.txt", "data": b"abc", "size": 3, "local": {"flags": 1}}]),
    # Data descriptors: whole, with or without signature or ZIP64 sizes, the next entry right behind;
    # or cut short by the next entry's local header.
    "descriptor-unsigned": lambda: with_descriptor(descriptor(signed=False)),
    "descriptor-signed": lambda: with_descriptor(descriptor(signed=True)),
    "descriptor-zip64": lambda: with_descriptor(descriptor(signed=True, zip64=True)),
    "descriptor-signed-cut": lambda: with_descriptor(descriptor(signed=True, cut=12)),
    "descriptor-cut": lambda: with_descriptor(descriptor(signed=False, cut=8)),
}


def zip64_everywhere(out):
    # zipfile writes ZIP64 records when sizes, offsets or counts pass its limits; lowering them makes
    # a small archive that uses ZIP64 for all three.
    zipfile.ZIP64_LIMIT = 8
    zipfile.ZIP_FILECOUNT_LIMIT = 1
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(info("pkg/a.txt", method=zipfile.ZIP_DEFLATED), b"a" * 1000)
        z.writestr(info("pkg/b.txt", method=zipfile.ZIP_DEFLATED), b"bcd" * 500)


CASES["zip64-python"] = lambda: zip64_everywhere


def random_names(seed, out):
    """A few entries whose paths are drawn from plain, ".", ".." and empty parts: many climb, repeat
    or mix "./" with plain names; each file's bytes name the entry."""
    import random
    rng = random.Random(seed)
    entries = []
    for _ in range(rng.randint(1, 8)):
        parts = [rng.choice(["a", "b", "A", "c.txt", ".", "", ".."]) for _ in range(rng.randint(1, 4))]
        if rng.random() < 0.6:
            parts.insert(0, rng.choice(["a", "b", "."]))
        name = "/".join(parts)
        if not name or name.startswith("/"):
            name = "x" + name
        if rng.random() < 0.2:
            entries.append((info(name.rstrip("/") + "/"), b""))
        else:
            entries.append((info(name), name.encode()))
    with_zipfile(entries)(out)


def list_entries(archive, out):
    """Writes each entry as Python's zipfile reads it: kind (d folder, l link, f file), the name and
    the data, the last two in hex, separated by tabs."""
    with zipfile.ZipFile(archive) as z:
        for zi in z.infolist():
            link = zi.create_system == 3 and (zi.external_attr >> 16) & 0o170000 == 0o120000
            kind = "d" if zi.is_dir() else "l" if link else "f"
            print(kind, zi.filename.encode().hex(), z.read(zi).hex(), sep="\t", file=out)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--list":
        for archive in sys.argv[2:]:
            with open(archive + ".list", "w") as listing:
                list_entries(archive, listing)
        return
    if len(sys.argv) == 3 and sys.argv[1].startswith("random-names-"):
        # One run for all seeds: starting Python costs more than writing a small archive.
        for seed in range(1, int(sys.argv[1][len("random-names-"):]) + 1):
            archive = "%s/%d.zip" % (sys.argv[2], seed)
            random_names(seed, archive)
            with open(archive + ".list", "w") as listing:
                list_entries(archive, listing)
        return
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        sys.exit("usage: make_zips.py CASE OUT.zip\ncases: " + " ".join(sorted(CASES)))
    CASES[sys.argv[1]]()(sys.argv[2])


if __name__ == "__main__":
    main()
