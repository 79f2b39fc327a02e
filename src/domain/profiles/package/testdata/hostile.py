#!/usr/bin/env python3
"""Writes hostile Profile package archives into the folder given as the only argument.

Each archive is built with the standard zipfile module (not with the program's own writer)
from a valid package, changed in one place; the test reads them back and names the message
each must be refused with. The manifests carry correct SHA-256 sums and content digests, so a
check that runs late (protected files, canonical bytes) is reached with everything before it
passing."""

import hashlib
import json
import os
import struct
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")  # duplicate entry names are one of the cases

OUT = sys.argv[1]


def canonical(value):
    # The program's canonical JSON equals Python's compact form for the ASCII texts used here.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def base_files():
    return {
        "agents/main/AGENTS.md": b"# Working notes\n",
        "agents/main/MEMORY.md": b"",
        "agents/main/SOUL.md": b"Calm and exact.\n",
        "agents/main/agent.json": b'{"id":"main","name":"Main","type":"user","context":"personal"}\n',
        "groups/order.json": b'{"version":1,"items":[{"kind":"agent","id":"main"}]}\n',
        "notes/readme.md": b"Read me first.\n",
    }


def manifest_for(files, links=(), fmt=1):
    presentation = {"name": "Field Notes", "color": "#336699"}
    entries = [
        {"path": p, "size": len(c), "mode": 0o644, "sha256": hashlib.sha256(c).hexdigest()}
        for p, c in files
    ]
    m = {
        "agents": [{"id": "main", "name": "Main", "context": "personal"}],
        "groups": [],
        "directory": [{"kind": "agent", "id": "main"}],
        "skills": [],
        "files": entries,
        "links": [{"path": p, "target": t} for p, t in links],
    }
    digest_input = {"presentation": presentation}
    digest_input.update(m)
    m["content_digest"] = hashlib.sha256(canonical(digest_input)).hexdigest()
    return {"format_version": fmt, "presentation": presentation, "manifest": m}


def entry(name, mode=0o100644):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write(case, files, links=(), fmt=1, manifest=None, order=None, modes=None, method=zipfile.ZIP_DEFLATED,
          entries_override=None):
    """files: list of (path, content) in manifest order; order: entry order of the content."""
    doc = manifest if manifest is not None else manifest_for(files, links, fmt)
    path = os.path.join(OUT, case + ".twprofile")
    with zipfile.ZipFile(path, "w") as z:
        info = entry("manifest.json", 0o100600)
        info.compress_type = method
        z.writestr(info, canonical(doc))
        listed = entries_override if entries_override is not None else [("content/" + p, c) for p, c in (order or files)]
        for name, content in listed:
            info = entry(name, (modes or {}).get(name, 0o100644))
            info.compress_type = method
            z.writestr(info, content)
    return path


def patch(path, fn):
    data = bytearray(open(path, "rb").read())
    fn(data)
    open(path, "wb").write(bytes(data))


def central(data, name):
    """Offset of the central directory header of `name`."""
    at = data.rfind(b"PK\x05\x06")
    offset = struct.unpack_from("<I", data, at + 16)[0]
    while data[offset:offset + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", data, offset + 28)
        if data[offset + 46:offset + 46 + n] == name.encode():
            return offset
        offset += 46 + n + m + k
    raise KeyError(name)


def sorted_files(extra=()):
    files = dict(base_files())
    files.update(dict(extra))
    return sorted(files.items())


files = sorted_files()

# Structure.
p = write("cut", files)
patch(p, lambda d: d.__delitem__(slice(len(d) - 10, len(d))))
p = write("trailing", files)
patch(p, lambda d: d.extend(b"extra"))
p = write("stored", files, method=zipfile.ZIP_STORED)
p = write("bad-crc", files)
patch(p, lambda d: struct.pack_into("<I", d, central(d, "content/notes/readme.md") + 16, 0x12345678))
# A declared size larger than the data, in the manifest and in the entry alike.
lying = [(path, c) for path, c in files]
doc = manifest_for(lying)
for f in doc["manifest"]["files"]:
    if f["path"] == "notes/readme.md":
        f["size"] = 40
p = write("lying-size", files, manifest=doc)
patch(p, lambda d: struct.pack_into("<I", d, central(d, "content/notes/readme.md") + 24, 40))
# A data offset that points past the archive.
p = write("wild-offset", files)
patch(p, lambda d: struct.pack_into("<I", d, central(d, "content/notes/readme.md") + 42, 0x7FFFFFF0))
with zipfile.ZipFile(os.path.join(OUT, "empty.twprofile"), "w"):
    pass
with zipfile.ZipFile(os.path.join(OUT, "manifest-second.twprofile"), "w") as z:
    z.writestr(entry("content/notes/readme.md"), b"x")
    z.writestr(entry("manifest.json", 0o100600), canonical(manifest_for(files)))
write("reordered", files, order=list(reversed(files)))
write("newer-format", files, fmt=3)

# Entry types.
dir_files = sorted_files([("notes/dir/", b"")])
write("directory-entry", dir_files)
write("link-entry", files, modes={"content/notes/readme.md": 0o120777})
write("device-entry", files, modes={"content/notes/readme.md": 0o020644})
write("fifo-entry", files, modes={"content/notes/readme.md": 0o010644})

# Names.
dup = files + [("notes/readme.md", b"Read me first.\n")]
write("duplicate", dup)
write("parent-name", sorted_files([("../evil", b"x")]))
write("absolute-name", sorted_files([("/etc/evil", b"x")]))
write("backslash-name", sorted_files([("notes\\evil", b"x")]))
write("case-collision", sorted_files([("notes/README.md", b"x")]))

# Links.
write("link-outside", files, links=[("notes/out", "../../elsewhere")])
write("link-protected", files, links=[("notes/state", "../state")])
write("link-assistant", files, links=[("notes/halvor", "../agents/assistant")])
write("link-cycle", files, links=[("a", "b"), ("b", "a")])

# Content that must never travel.
write("protected-file", sorted_files([("state/remote-access.json", b"{}")]))
write("assistant-file", sorted_files([("agents/assistant/MEMORY.md", b"Halvor remembers")]))
