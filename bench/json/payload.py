#!/usr/bin/env python3
"""Prints SIZE bytes (cut at a character boundary) of real text in many scripts for the call
benches' arguments: pieces taken in turn from every file of DIR (made by corpus.py), each from
a place of its own chosen with a fixed seed, joined by line breaks.

  payload.py DIR SIZE
"""
import os
import random
import sys

root, size = sys.argv[1], int(sys.argv[2])
files = []
for name in sorted(os.listdir(root)):
    pieces = [p for p in open(os.path.join(root, name), "rb").read().split(b"\0") if p]
    if pieces:
        files.append(pieces)
rng = random.Random(size)
out = b""
while len(out) < size:
    for pieces in files:
        piece = pieces[rng.randrange(len(pieces))][:400]
        out += (b"\n" if out else b"") + piece
# The cut may split a character: what is left of it goes.
sys.stdout.buffer.write(out[:size].decode("utf-8", "ignore").encode("utf-8"))
