#!/usr/bin/env bash
# Installs one npm folder (DIR holds package.json and package-lock.json) with `npm ci`, unless
# its node_modules is already newer than its lock file.
#
# A second clone of a commit would spend most of its install extracting the same trees again
# (tools/npm alone is 1.2 GB in 26,000 files: over 40 CPU-s of npm ci even from npm's own
# cache). So the tree npm ci made is kept, hard-linked, under a key of everything that decides
# it: package.json, the lock file, npm's and Node's versions and the machine. A later install
# with the same key links that tree in (about a second) instead of running npm ci again; it is
# the tree npm ci made of this very lock file, checked against its integrity hashes when it was
# made. Linked files are shared with the kept tree, so a write in place through one clone would
# change it for the next: a listing of the kept tree (every entry's path, type, size, mode and
# modification time) is taken when it is kept and compared before each use, and a tree that
# differs is dropped and npm ci runs again.
#
# TW_NPM_TREES names the folder of kept trees (default: tarnwick/npm-trees under
# XDG_CACHE_HOME or ~/.cache); TW_NPM_TREES=off always runs npm ci.
set -euo pipefail
dir="${1:?usage: npm-folder.sh DIR}"
[ -f "$dir/package.json" ] || exit 0
if [ -d "$dir/node_modules" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
  exit 0
fi

trees="${TW_NPM_TREES:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/npm-trees}"
keep=3  # trees kept per folder name: the current commit's and a few before it

listing() {
  (cd "$1" && find . -printf '%P\t%y\t%s\t%m\t%T@\n' | LC_ALL=C sort | sha256sum | cut -d' ' -f1)
}

npm_ci() {
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$dir/node_modules"
}

if [ "$trees" = off ]; then
  npm_ci
  exit 0
fi

name="$(basename "$dir")"
key="$({
  cat "$dir/package.json" "$dir/package-lock.json"
  npm --version
  node --version
  uname -sm
} | sha256sum | cut -c1-32)"
kept="$trees/$name@$key"

if [ -f "$kept/listing" ] && [ -d "$kept/node_modules" ]; then
  if [ "$(listing "$kept/node_modules")" = "$(cat "$kept/listing")" ]; then
    rm -rf "$dir/node_modules"
    if cp -al "$kept/node_modules" "$dir/node_modules" 2>/dev/null; then
      touch "$dir/node_modules"
      touch "$kept" 2>/dev/null || true  # its place among the recently used
      echo "npm-folder: $dir/node_modules linked from $kept"
      exit 0
    fi
    # Another file system: nothing to link, and nothing to keep either.
    rm -rf "$dir/node_modules"
    npm_ci
    exit 0
  fi
  echo "npm-folder: $kept changed since it was kept; installing afresh" >&2
  rm -rf "$kept"
fi

npm_ci

# Keeping is best effort: a failure leaves the folder installed, as npm ci made it.
mkdir -p "$trees" 2>/dev/null || exit 0
new="$(mktemp -d "$trees/.new-$name.XXXXXX")" || exit 0
if cp -al "$dir/node_modules" "$new/node_modules" 2>/dev/null; then
  listing "$new/node_modules" >"$new/listing"
  # Two installs of one key at once: the first to rename keeps its tree, the other drops its own.
  if ! mv -T "$new" "$kept" 2>/dev/null; then rm -rf "$new"; fi
else
  rm -rf "$new"
fi
# The oldest used trees of this folder beyond the last few go.
ls -1dt "$trees/$name"@* 2>/dev/null | tail -n +"$((keep + 1))" | while read -r old; do
  rm -rf "$old"
done
exit 0
