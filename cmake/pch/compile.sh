#!/usr/bin/env bash
# Compiler launcher of the precompiled-header donors: SOURCE_DIR CCACHE_LAUNCHER... COMPILER ARGS...
#
# g++ writes a different .gch each time it compiles the same header (the file is a dump of its
# memory), so ccache, which hashes a used .gch into every unit's key, would miss every unit after
# any rebuild of the header, and a developer's build would never warm a fresh clone's cache.
# With ccache's pch_external_checksum, the key takes the .gch.sum beside the header instead; this
# writes it from what determines the header (its preprocessed text with the checkout's folder
# taken out, and the flags), so equal inputs give equal sums in every folder.
#
# The stale .gch goes first: g++ and ccache would otherwise read it while making the new one.
set -euo pipefail
source_dir="$1"
shift

out=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "-o" ] && [ $((i + 1)) -lt ${#args[@]} ]; then out="${args[i + 1]}"; fi
done
case "$out" in
  *.gch) ;;
  *) exec "$@" ;;
esac
rm -f "$out" "$out.sum"

# The compiler's own command is what follows the ccache program in the launcher.
compiler=()
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "$(basename -- "${args[i]}")" = ccache ]; then compiler=("${args[@]:i+1}"); break; fi
done
if [ ${#compiler[@]} -eq 0 ]; then exec "$@"; fi

preprocess=()
skip=0
for a in "${compiler[@]}"; do
  if [ $skip = 1 ]; then skip=0; continue; fi
  case "$a" in
    -o) skip=1 ;;
    -MD | -MMD) ;;
    -MF | -MT | -MQ) skip=1 ;;
    *) preprocess+=("$a") ;;
  esac
done
sum="$(
  {
    "${preprocess[@]}" -E -P -o - | sed "s#${source_dir}#@SRC@#g"
    printf '%s\n' "${compiler[@]}" | sed "s#${source_dir}#@SRC@#g"
    "${compiler[0]}" --version
  } | sha256sum | cut -d' ' -f1
)"
"$@"
printf '%s\n' "$sum" >"$out.sum"
