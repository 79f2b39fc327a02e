#!/usr/bin/env python3
"""Writes the JSON bench's inputs into DIR from text on this machine, one file per script: the
messages of the gettext catalogs under /usr/share/locale (English from their message ids, every
other script from its locales' translations), C headers from /usr/include, Python sources from
/usr/lib/python3* and manual pages from /usr/share/man rendered by man. Pieces are
separated by NUL bytes; each file holds at most LIMIT bytes (default 4 MB).

  corpus.py DIR [LIMIT]
"""
import glob
import os
import struct
import subprocess
import sys

SCRIPTS = {
    "english": None,  # the message ids
    "latin": ["de", "fr", "es", "pl", "cs", "vi", "tr"],
    "cyrillic": ["ru", "uk", "bg", "sr"],
    "cjk": ["zh_CN", "zh_TW", "ja", "ko"],
    "arabic": ["ar", "fa", "he"],
    "indic": ["hi", "bn", "ta", "te", "mr"],
    "greek": ["el"],
    "thai": ["th"],
}


def messages(path):
    data = open(path, "rb").read()
    if len(data) < 28:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic == 0x950412DE else ">"
    _, _, n, orig, trans = struct.unpack(end + "5I", data[:20])
    out = []
    for i in range(n):
        ol, oo = struct.unpack(end + "2I", data[orig + 8 * i : orig + 8 * i + 8])
        tl, to = struct.unpack(end + "2I", data[trans + 8 * i : trans + 8 * i + 8])
        if ol == 0:
            continue  # the catalog's header
        out.append((data[oo : oo + ol], data[to : to + tl]))
    return out


def main():
    out_dir = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 4 << 20
    os.makedirs(out_dir, exist_ok=True)
    for name, locales in SCRIPTS.items():
        pieces, size = [], 0
        paths = sorted(glob.glob("/usr/share/locale/%s/LC_MESSAGES/*.mo" % ("de" if locales is None else "*")))
        for path in paths:
            loc = path.split("/")[4]
            if locales is not None and loc not in locales:
                continue
            for msgid, msgstr in messages(path):
                for piece in (msgid if locales is None else msgstr).split(b"\0"):
                    if piece and size < limit:
                        pieces.append(piece)
                        size += len(piece)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(b"\0".join(pieces))
    sources = {
        "headers": sorted(glob.glob("/usr/include/**/*.h", recursive=True)),
        "python": sorted(glob.glob("/usr/lib/python3*/**/*.py", recursive=True)),
    }
    for name, paths in sources.items():
        pieces, size = [], 0
        for path in paths:
            if size >= limit:
                break
            try:
                text = open(path, "rb").read()
            except OSError:
                continue
            for i in range(0, len(text), 2048):
                pieces.append(text[i : i + 2048].replace(b"\0", b" "))
                size += len(pieces[-1])
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(b"\0".join(pieces))
    # Manual pages as man renders them for a pipe: one piece per paragraph.
    pieces, size = [], 0
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    for path in sorted(glob.glob("/usr/share/man/man[18]/*.gz")):
        if size >= limit:
            break
        text = subprocess.run(["man", "-l", path], env=env, capture_output=True).stdout
        for para in text.split(b"\n\n"):
            if para.strip():
                pieces.append(para.replace(b"\0", b" "))
                size += len(para)
    with open(os.path.join(out_dir, "man"), "wb") as f:
        f.write(b"\0".join(pieces))

main()
