#!/usr/bin/env bash
# npm-folder.sh against a stand-in npm that logs each `npm ci` and writes a tree from the lock
# file: a second folder of the same lock links the kept tree instead of installing, a kept tree
# changed through a link is not handed on, and a different lock file or folder gets a tree of
# its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
cat >"$work/bin/npm" <<'EOF'
#!/usr/bin/env bash
case "$1" in
  --version) echo 10.0.0 ;;
  ci)
    echo "$PWD" >>"$NPM_CALLS"
    rm -rf node_modules
    mkdir -p node_modules/pkg/lib node_modules/.bin
    cp package-lock.json node_modules/pkg/lib/index.js
    ln -s ../pkg/lib/index.js node_modules/.bin/pkg
    ;;
  *) exit 2 ;;
esac
EOF
printf '#!/bin/sh\necho v22.0.0\n' >"$work/bin/node"
chmod +x "$work/bin/npm" "$work/bin/node"
export PATH="$work/bin:$PATH" NPM_CALLS="$work/calls" TW_NPM_TREES="$work/trees"
: >"$NPM_CALLS"

status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
# folder NAME LOCK-TEXT [PARENT]: a fresh folder (a new clone) holding that lock file.
folder() {
  local d="$work/${3:-clones}/$RANDOM$RANDOM/$1"
  mkdir -p "$d"
  echo '{"name":"t"}' >"$d/package.json"
  echo "$2" >"$d/package-lock.json"
  echo "$d"
}
calls() { wc -l <"$NPM_CALLS"; }
installs() {  # installs DIR WANT-CALLS-AFTER WHAT
  bash "$here/npm-folder.sh" "$1" >/dev/null 2>&1 || fail "$3: exit status $?"
  [ "$(calls)" -eq "$2" ] || fail "$3: $(calls) npm ci runs, want $2"
  [ "$(cat "$1/node_modules/pkg/lib/index.js" 2>/dev/null)" = "$(cat "$1/package-lock.json")" ] ||
    fail "$3: node_modules does not hold the lock file's tree"
  [ "$(readlink -f "$1/node_modules/.bin/pkg")" = "$1/node_modules/pkg/lib/index.js" ] ||
    fail "$3: the .bin link does not point into the folder's own tree"
}

a="$(folder npm lock-1)"
installs "$a" 1 "first folder"
installs "$a" 1 "the same folder again, node_modules newer than the lock"
b="$(folder npm lock-1)"
installs "$b" 1 "second folder of the same lock"

# A write in place through the second folder's link reaches the kept tree.
echo tampered >>"$b/node_modules/pkg/lib/index.js"
c="$(folder npm lock-1)"
installs "$c" 2 "third folder after the kept tree was written through a link"
d="$(folder npm lock-1)"
installs "$d" 2 "fourth folder, from the tree kept afresh"

installs "$(folder npm lock-2)" 3 "a different lock file"
installs "$(folder npm-build lock-1)" 4 "another folder name with the same lock"

# Trees of other folder names survive the pruning of one name's old trees.
for n in 3 4 5 6; do installs "$(folder npm "lock-$n")" $((n + 2)) "lock-$n"; done
[ "$(find "$work/trees" -maxdepth 1 -name 'npm@*' | wc -l)" -eq 3 ] || fail "npm's old trees not pruned to 3"
installs "$(folder npm-build lock-1)" 8 "npm-build's tree, once npm's old trees were pruned"

TW_NPM_TREES=off installs "$(folder npm lock-6)" 9 "with kept trees off"
exit "$status"
