#!/usr/bin/env python3
"""Writes a .tar.bz2 of the entries given as JSON on standard input to the path in argv[1].

Each entry: {"name": ..., "type": "file" | "dir" | "symlink" | "hardlink" | "fifo" | "chr",
"data": text (files), "size": a length of "x" bytes instead of data, "link": target}.
"""
import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}

with tarfile.open(sys.argv[1], "w:bz2", format=tarfile.GNU_FORMAT) as tar:
    for e in json.load(sys.stdin):
        info = tarfile.TarInfo(e["name"])
        info.type = TYPES[e.get("type", "file")]
        info.mode = 0o755 if info.type == tarfile.DIRTYPE else 0o644
        info.linkname = e.get("link", "")
        data = None
        if info.type == tarfile.REGTYPE:
            data = e["data"].encode() if "data" in e else b"x" * e.get("size", 0)
            info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
