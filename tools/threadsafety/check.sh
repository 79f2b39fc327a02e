#!/usr/bin/env bash
# The lock analysis as a compile-only pass: clang++ -fsyntax-only -Wthread-safety -Werror over the
# translation units of a g++ build (the product's, and the test and benchmark units whose own files
# hold lock annotations, as compile_commands.json lists them), with the build's own flags and
# generated headers. Nothing is compiled to objects or linked.
#
#   tools/threadsafety/check.sh BUILD_DIR [JOBS]      every unit, JOBS at a time
#   tools/threadsafety/check.sh --headers BUILD_DIR   only clang's precompiled headers, for shards
#   tools/threadsafety/check.sh --shard K/N BUILD_DIR the K-th of N shares of the units, one at a
#                                                     time, with the headers --headers made
# ctest runs it as shards (tools/threadsafety/CMakeLists.txt) among the tests, so the analysis
# takes its turns on the cores with them and is done when they are.
#
# Exit status 0 when every unit passes, 1 when any has a finding (its diagnostics are printed),
# 77 when clang++ or jq is missing.
#
# Two things keep it short:
# - the shared precompiled headers of the build (cmake/tw_pch.cmake) are compiled once by clang and
#   used by every unit that the g++ build gave them to;
# - a unit's verdict is kept under the hash of its command and of the contents of its source and
#   of every header it includes (as the g++ build's dependency records list them), so a pass over a
#   commit that was checked before (a CI clone of the developer's commit) reruns nothing, and
#   builds no precompiled header either. A unit the build never compiled (a benchmark) keeps its
#   verdict with the hashes of the files clang read for it. Only passes are kept; a unit with
#   findings is always checked again.
set -euo pipefail

usage="usage: check.sh BUILD_DIR [JOBS] | --headers BUILD_DIR | --shard K/N BUILD_DIR"
mode=all shard=0 shards=1
case "${1:-}" in
  --headers) mode=headers; shift ;;
  --shard)
    mode=shard
    [[ "${2:-}" =~ ^([0-9]+)/([0-9]+)$ ]] || { echo "$usage" >&2; exit 2; }
    shard="${BASH_REMATCH[1]}" shards="${BASH_REMATCH[2]}"
    shift 2 ;;
esac
build="$(cd "${1:?$usage}" && pwd)"
jobs="${2:-$(nproc)}"
[ "$mode" = all ] || jobs=1
source "$(dirname "${BASH_SOURCE[0]}")/../testing/missing_tool.sh"
clangxx="$(command -v clang++ || true)"
[ -n "$clangxx" ] || missing_tool "threadsafety: clang++ is not installed"
command -v jq >/dev/null || missing_tool "threadsafety: jq is not installed"
[ -f "$build/compile_commands.json" ] || { echo "threadsafety: no $build/compile_commands.json" >&2; exit 2; }

# The headers' files are shared by the shards; each run keeps its lists and logs apart.
work="$build/threadsafety"
run="$work/$mode-$shard"
cache="${TW_THREADSAFETY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-threadsafety}"
mkdir -p "$work" "$run" "$cache"
rm -f "$run"/*
# g++'s own warning switches (-Wno-stringop-overread, ...) mean nothing to clang; its --param
# tuning is left out of the commands below.
flags=(-fsyntax-only -Wthread-safety -Wno-gnu-statement-expression -Wno-unknown-warning-option -Werror)
version="$("$clangxx" --version | head -n 1)"

# A share takes the units and their keys as --headers listed them, in the same ctest run: hashing
# every header again in each share would cost more than many of the shares' checks. A list older
# than the build's last step is not taken.
prepared="$work/headers-0"
if [ "$mode" = shard ] && [ -f "$prepared/skipped" ] && [ "$prepared/units.tsv" -nt "$build/.ninja_log" ]; then
  cp "$prepared/units.tsv" "$prepared/commands.txt" "$run/"
  skipped="$(cat "$prepared/skipped")"
  src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
else
  # Content hashes of every file any unit depends on, each file hashed once; then per object the
  # list of its dependencies' hashes.
  ninja -C "$build" -t deps 2>/dev/null | awk '
    /^[^ ].*: #deps/ { obj = $1; sub(/:$/, "", obj); next }
    /^    / { sub(/^ +/, ""); if ($0 != "") print obj "\t" $0 }' >"$run/deps.tsv"
  cut -f2 "$run/deps.tsv" | sort -u | (cd "$build" && xargs -r -d '\n' sha256sum 2>/dev/null) \
    | awk '{ h = $1; $1 = ""; sub(/^ +/, ""); print $0 "\t" h }' >"$run/hashes.tsv" || true
  awk -F'\t' '
    FILENAME == ARGV[1] { hash[$1] = $2; next }
    { d[$1] = d[$1] " " (($2 in hash) ? hash[$2] : "missing") }
    END { for (o in d) print o "\t" d[o] }' "$run/hashes.tsv" "$run/deps.tsv" >"$run/objdeps.tsv"
  declare -A objdeps=()
  while IFS=$'\t' read -r obj hashes; do objdeps["$obj"]="$hashes"; done <"$run/objdeps.tsv"

  # Test code is checked where it holds locks of its own. A test unit whose test-only files (its
  # sources, testing/ helpers, test_*.h) carry no lock annotation adds nothing the product units do
  # not check already (it sees the same product headers), and test units are more than half of the
  # pass's cost.
  test_only='(_test\.cc|_test_support[^/]*\.h|/test_[^/]*\.h|/testing/[^/]*)$'
  annotations='GUARDED_BY|REQUIRES(_SHARED)?\(|ACQUIRE(_SHARED)?\(|RELEASE(_SHARED)?\(|EXCLUDES\(|CAPABILITY\('
  cut -f2 "$run/deps.tsv" | sort -u | grep -E "$test_only" | (cd "$build" && xargs -r -d '\n' grep -lE "$annotations" 2>/dev/null) \
    >"$run/locked_test_files.txt" || true
  # Per test unit, the locked files it depends on (one list of paths, space-separated).
  declare -A locked_test_unit=()
  while IFS=$'\t' read -r obj files; do locked_test_unit["$obj"]="$files"; done < <(awk -F'\t' '
    FILENAME == ARGV[1] { locked[$1] = 1; next }
    ($2 in locked) { l[$1] = l[$1] " " $2 }
    END { for (o in l) print o "\t" substr(l[o], 2) }' "$run/locked_test_files.txt" "$run/deps.tsv")
  skipped=0

  # A test batch (cmake/tw_unity.cmake) that depends on a locked file is checked by its members
  # that reach one: the member itself, or a test-only file it includes, directly or through other
  # test-only files (product headers include none). They are checked together, as a smaller batch:
  # each alone would parse the headers they share again. The others are left out as whole test
  # units are: the page tests' batch is 16 s of clang, its one locked member 5. Where the includes
  # do not account for every locked file of the batch, the whole batch is checked.
  batch_members() {
    local batch="$1" locked="$2"
    awk -v src="$src/src" -v test_only="$test_only" -v locked="$locked" '
      function readable(p,   line, r) { r = (getline line < p); close(p); return r >= 0 }
      # A quoted include as the compiler finds it (its own folder first, then src/),
      # when it is a test-only file: product headers are neither opened nor followed.
      function resolve(inc, from,   d) {
        d = from; sub(/\/[^\/]*$/, "", d)
        if ((d "/" inc) ~ test_only && readable(d "/" inc)) return d "/" inc
        if ((src "/" inc) ~ test_only && readable(src "/" inc)) return src "/" inc
        return ""
      }
      BEGIN {
        n = split(locked, l, " "); for (i = 1; i <= n; i++) want[l[i]] = 1
        while ((getline line < ARGV[1]) > 0) {
          if (line !~ /^#include "/) continue
          m = line; sub(/^#include "/, "", m); sub(/".*$/, "", m)
          member = src "/" m; hit = 0
          split("", seen); queue[1] = member; seen[member] = 1; qn = 1
          for (q = 1; q <= qn; q++) {
            f = queue[q]
            if (f in want) { hit = 1; covered[f] = 1 }
            while ((getline text < f) > 0) {
              if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
              inc = text; sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", inc); sub(/".*$/, "", inc)
              r = resolve(inc, f)
              if (r != "" && !(r in seen)) { seen[r] = 1; queue[++qn] = r }
            }
            close(f)
          }
          if (hit) members[++mn] = member
        }
        close(ARGV[1])
        for (w in want) if (!(w in covered)) exit 0
        for (i = 1; i <= mn; i++) print members[i]
      }' "$batch"
  }

  # One line per unit: index, the key of its verdict, source. The key leaves out the checkout's
  # folder, so that a clone elsewhere finds the verdicts of the same commit.
  src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
  # A benchmark is held to the test units' rule: its folder's files (and bench/'s shared headers)
  # carry no lock annotation, so it sees only product headers the product units check already.
  # The benchmarks are about a seventh of a cold pass.
  declare -A locked_bench=()
  while IFS= read -r f; do
    d="${f%/*}"
    locked_bench["$d"]=1
  done < <(grep -rlE --include='*.cc' --include='*.h' "$annotations" "$src/bench" 2>/dev/null || true)
  jq -r '.[].command' "$build/compile_commands.json" >"$run/commands.txt"
  jq -r '.[].file' "$build/compile_commands.json" >"$run/files.txt"
  # A batch's members get commands of their own, appended to the list after the units'.
  extra="$run/extra_commands.txt"
  : >"$extra"
  extras="$(wc -l <"$run/commands.txt")"
  # Each key's text goes to a file of its own and one sha256sum hashes them all: three processes
  # a unit (sed, sha256sum, cut) cost more than the rest of a warm pass, as on a busy machine each
  # start waits for a core.
  keys="$work/keys-$mode-$shard"
  rm -rf "$keys"
  mkdir -p "$keys"
  n=0
  while IFS= read -r cmd && IFS= read -r file <&3; do
    n=$((n + 1))
    [[ "$file" == */cmake_pch.hxx.cxx ]] && continue  # the shared headers themselves: checked above
    # The object: the word after the last " -o " that a space follows.
    out="${cmd##* -o }"
    if [[ "$cmd" == *" -o "* && "$out" == *" "* ]]; then
      out="${out%% *}"
    else
      out="$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$cmd")"
    fi
    if [[ "$out" =~ _test(ing)?\.dir/ && -n "${objdeps[$out]:-}" && -z "${locked_test_unit[$out]:-}" ]]; then
      skipped=$((skipped + 1))
      continue
    fi
    if [[ "$out" =~ _test(ing)?\.dir/ && -n "${objdeps[$out]:-}" && "$file" == "$build/tw_unity/"* ]]; then
      members="$(batch_members "$file" "${locked_test_unit[$out]}")"
      if [ -n "$members" ]; then
        # Those members as a batch of their own, with the batch's command; its key adds them to
        # the batch's, whose dependencies include theirs.
        part="$work/batches/${file#"$build/tw_unity/"}"
        mkdir -p "${part%/*}"
        sed 's|.*|#include "&"|' <<<"${members//"$src/src/"/}" >"$part.new"
        cmp -s "$part.new" "$part" && rm "$part.new" || mv "$part.new" "$part"
        extras=$((extras + 1))
        part_cmd="${cmd//$file/$part}"
        printf '%s\n' "$part_cmd" >>"$extra"
        printf '%s\n%s\n%s\n%s\n%s' "$version" "${flags[*]}" "${part_cmd//$src/@}" "${members//$src/@}" \
          "${objdeps[$out]}" >"$keys/$extras"
        printf '%s - %s\n' "$extras" "$part"
        continue
      fi
    fi
    if [[ "$file" == "$src/bench/"* && -z "${locked_bench[${file%/*}]:-}" && -z "${locked_bench[$src/bench]:-}" ]]; then
      skipped=$((skipped + 1))
      continue
    fi
    if [ -n "${objdeps[$out]:-}" ]; then
      printf '%s\n%s\n%s\n%s' "$version" "${flags[*]}" "${cmd//$src/@}" "${objdeps[$out]}" >"$keys/$n"
      printf '%s - %s\n' "$n" "$file"
    else
      # Never built (a benchmark), so the build knows none of its headers: the verdict is kept
      # under the command alone, with the list of what clang read and the hashes of those files
      # (direct-*), and holds while they all still match.
      printf '%s\n%s\n%s' "$version" "${flags[*]}" "${cmd//$src/@}" >"$keys/$n"
      printf '%s direct- %s\n' "$n" "$file"
    fi
  done <"$run/commands.txt" 3<"$run/files.txt" >"$run/units.pre"
  cat "$extra" >>"$run/commands.txt"
  (cd "$keys" && find . -type f -printf '%f\n' | xargs -r sha256sum) >"$run/keys.txt"
  awk '
    FILENAME == ARGV[1] { key[$2] = substr($1, 1, 40); next }
    { rest = $0; sub(/^[^ ]+ [^ ]+ /, "", rest); print $1 " " ($2 == "-" ? "" : $2) key[$1] " " rest }' \
    "$run/keys.txt" "$run/units.pre" >"$run/units.tsv"
  rm -rf "$keys"
  echo "$skipped" >"$run/skipped"
fi

# The shared headers as clang takes them: `#pragma GCC system_header` is left out, as the headers
# are ours and are to be checked as ours.
for donor in tw_pch tw_pch_test; do
  hxx="$build/CMakeFiles/$donor.dir/cmake_pch.hxx"
  [ -f "$hxx" ] || continue
  # Replaced only when it changed: shards read it at the same time, and clang's header knows it.
  grep -v 'system_header' "$hxx" >"$run/$donor.h"
  cmp -s "$run/$donor.h" "$work/$donor.h" || mv "$run/$donor.h" "$work/$donor.h"
done

# Whether a kept verdict holds: for a built unit its key says it all; for a direct-* one each file
# it lists must still hash the same (paths in the checkout are kept as "@/...").
verdict_holds() {
  local key="$1"
  [ -e "$cache/$key" ] || return 1
  [[ "$key" == direct-* ]] || return 0
  sed "s|  @/|  $src/|" "$cache/$key" | (cd "$build" && sha256sum --check --quiet --status 2>/dev/null)
}

# Only the units without a kept verdict are checked; when there are none (a warm run: a commit
# checked before, in this folder or another), nothing is compiled, not even the headers below.
total="$(wc -l <"$run/units.tsv")"
i=0
while read -r n key file; do
  i=$((i + 1))
  [ $((i % shards)) -eq "$shard" ] || continue
  verdict_holds "$key" || printf '%s %s %s\n' "$n" "$key" "$file"
done <"$run/units.tsv" >"$run/todo.tsv"
todo="$(wc -l <"$run/todo.tsv")"

declare -A pch_of=()
if [ "$mode" = shard ]; then
  for donor in tw_pch tw_pch_test; do
    hxx="$build/CMakeFiles/$donor.dir/cmake_pch.hxx"
    [ -f "$work/$donor.pch" ] && pch_of["$hxx"]="$work/$donor.pch"
  done
elif [ "$todo" -gt 0 ]; then
  rm -f "$work"/*.pch
  # clang's precompiled headers from the g++ build's shared ones (same headers, same include paths).
  for donor in tw_pch tw_pch_test; do
    hxx="$build/CMakeFiles/$donor.dir/cmake_pch.hxx"
    [ -f "$hxx" ] || continue
    # The donor's own unit gives the flags the header was compiled with.
    cmd="$(jq -r --arg f "$hxx.cxx" '[.[] | select(.file == $f)][0].command // empty' "$build/compile_commands.json")"
    [ -n "$cmd" ] || continue
    eval "args=($cmd)"
    pargs=()
    skip=0
    for a in "${args[@]:1}"; do
      if [ "$skip" = 1 ]; then skip=0; continue; fi
      case "$a" in
        -o | -MT | -MF | -include) skip=1 ;;
        -c | -MD | -Winvalid-pch | -fno-working-directory | -x | c++-header | *.cc | *.cxx | --param=*) ;;
        *) pargs+=("$a") ;;
      esac
    done
    # Checked as it is compiled: the analysis of the headers' inline code happens here, once.
    if (cd "$build" && "$clangxx" -x c++-header "${pargs[@]}" -Wthread-safety -Wno-gnu-statement-expression \
        -Wno-unknown-warning-option -Werror "$work/$donor.h" -o "$work/$donor.pch") 2>"$work/$donor.pch.log"; then
      pch_of["$hxx"]="$work/$donor.pch"
    else
      echo "threadsafety: no clang precompiled header for $donor (units take the headers as text):"
      head -n 20 "$work/$donor.pch.log"
    fi
  done
fi

# A pass is kept: a built unit's as an empty file, a direct-* one's as the hashes of what clang
# read (its dependency list, relative to the build folder or absolute).
keep_pass() {
  local key="$1" depfile="$2"
  if [[ "$key" != direct-* ]]; then
    : >"$cache/$key"
    return 0
  fi
  [ -f "$depfile" ] || return 0
  sed -e 's/^[^:]*://' -e 's/\\$//' "$depfile" | tr ' ' '\n' | grep -v '^$' | sort -u |
    (cd "$build" && xargs -r -d '\n' sha256sum) | sed "s|  $src/|  @/|" >"$cache/$key.tmp.$$" &&
    mv "$cache/$key.tmp.$$" "$cache/$key"
}

check_unit() {
  local n="$1" key="$2" file="$3"
  local cmd
  cmd="$(sed -n "${n}p" "$run/commands.txt")"
  local -a args out
  eval "args=($cmd)"
  out=()
  local skip=0 a pch=""
  for a in "${args[@]:1}"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    if [ "$skip" = include ]; then
      skip=0
      if [ -n "${pch_of[$a]:-}" ]; then
        pch="${pch_of[$a]}"
      elif [[ "$a" == */cmake_pch.hxx ]]; then
        # The g++ header's .gch sits beside it and means nothing to clang: take the text.
        out+=(-include "$work/$(basename "$(dirname "$a")" .dir).h")
      else
        out+=(-include "$a")
      fi
      continue
    fi
    case "$a" in
      -o | -MT | -MF) skip=1 ;;
      -include) skip=include ;;
      -c | -MD | -Winvalid-pch | -Wno-tsan | -fno-working-directory | --param=*) ;;
      *) out+=("$a") ;;
    esac
  done
  local log="$run/$n.log"
  local compiler="$clangxx"
  [[ "$file" == *.c ]] && compiler="${clangxx%++}"  # a C unit (setup-notice): clang as C
  local -a usepch=() deps=()
  [ -n "$pch" ] && usepch=(-include-pch "$pch")
  [[ "$key" == direct-* ]] && deps=(-MD -MF "$run/$n.d")
  if (cd "$build" && "$compiler" "${usepch[@]}" "${out[@]}" "${flags[@]}" "${deps[@]}") >"$log" 2>&1; then
    keep_pass "$key" "$run/$n.d"
    rm -f "$log"
    return 0
  fi
  # A header the unit cannot take (flags of its own): check it with the headers as text.
  if [ -n "$pch" ] && grep -q -e 'precompiled file' -e 'PCH file' -e 'AST file' "$log"; then
    if (cd "$build" && "$compiler" -include "${pch%.pch}.h" "${out[@]}" "${flags[@]}" "${deps[@]}") >"$log" 2>&1; then
      keep_pass "$key" "$run/$n.d"
      rm -f "$log"
      return 0
    fi
  fi
  mv "$log" "$run/$n.fail"
  printf '%s\n' "$file" >>"$run/$n.fail"
  return 0
}
export -f check_unit keep_pass
export work run cache clangxx build src
export flags_text="${flags[*]}"
# Arrays do not cross into the workers: pass the header map and the flags as text.
pch_map=""
for k in "${!pch_of[@]}"; do pch_map+="$k=${pch_of[$k]};"; done
export pch_map

if [ "$mode" = headers ]; then
  echo "threadsafety: ${#pch_of[@]} precompiled headers for $todo units to check"
  exit 0
fi

start=$(date +%s)
# shellcheck disable=SC2016
xargs -r -P "$jobs" -L 1 bash -c '
  declare -A pch_of=()
  IFS=";" read -ra pairs <<<"$pch_map"
  for p in "${pairs[@]}"; do [ -n "$p" ] && pch_of["${p%%=*}"]="${p#*=}"; done
  read -ra flags <<<"$flags_text"
  check_unit "$0" "$1" "$2"' <"$run/todo.tsv"

failed=("$run"/*.fail)
if [ -e "${failed[0]}" ]; then
  for f in "${failed[@]}"; do
    echo "== $(tail -n 1 "$f")"
    sed '$d' "$f" | head -n 60
  done
  echo "threadsafety: ${#failed[@]} of $total units have findings ($(($(date +%s) - start)) s)"
  exit 1
fi
if [ "$mode" = shard ]; then
  echo "threadsafety: share $shard/$shards: $todo units checked, all pass (of $total units; the others are other shares' or have kept verdicts)"
  exit 0
fi
echo "threadsafety: $total units pass ($todo checked, the rest by verdicts kept from before), $skipped test and benchmark units without locks of their own left out ($(($(date +%s) - start)) s)"
