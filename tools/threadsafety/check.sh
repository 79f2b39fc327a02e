#!/usr/bin/env bash
# The lock analysis as a compile-only pass: clang++ -fsyntax-only -Wthread-safety -Werror over the
# translation units of a g++ build (product and benchmarks, and the test units whose own files hold
# lock annotations, as compile_commands.json lists them), with the build's own flags and generated
# headers. Nothing is compiled to objects or linked.
#
#   tools/threadsafety/check.sh BUILD_DIR [JOBS]
#
# Exit status 0 when every unit passes, 1 when any has a finding (its diagnostics are printed).
#
# Two things keep it short:
# - the shared precompiled headers of the build (cmake/tw_pch.cmake) are compiled once by clang and
#   used by every unit that the g++ build gave them to;
# - a unit's verdict is kept under the hash of its command and of the contents of its source and
#   of every header it includes (as the g++ build's dependency records list them), so a pass over a
#   commit that was checked before (a CI clone of the developer's commit) reruns nothing. Only
#   passes are kept; a unit with findings is always checked again.
set -euo pipefail

build="$(cd "${1:?usage: check.sh BUILD_DIR [JOBS]}" && pwd)"
jobs="${2:-$(nproc)}"
clangxx="$(command -v clang++ || true)"
if [ -z "$clangxx" ]; then
  echo "threadsafety: clang++ is not installed" >&2
  exit 2
fi
command -v jq >/dev/null || { echo "threadsafety: jq is not installed" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "threadsafety: no $build/compile_commands.json" >&2; exit 2; }

work="$build/threadsafety"
cache="${TW_THREADSAFETY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-threadsafety}"
mkdir -p "$work" "$cache"
rm -f "$work"/*.fail "$work"/*.log "$work"/units.tsv
# g++'s own warning switches (-Wno-stringop-overread, ...) mean nothing to clang.
flags=(-fsyntax-only -Wthread-safety -Wno-gnu-statement-expression -Wno-unknown-warning-option -Werror)
version="$("$clangxx" --version | head -n 1)"

# clang's precompiled headers from the g++ build's shared ones (same headers, same include paths).
# `#pragma GCC system_header` is left out: the headers are ours and are to be checked as ours.
declare -A pch_of=()
for donor in tw_pch tw_pch_test; do
  hxx="$build/CMakeFiles/$donor.dir/cmake_pch.hxx"
  [ -f "$hxx" ] || continue
  # The donor's own unit gives the flags the header was compiled with.
  cmd="$(jq -r --arg f "$hxx.cxx" '[.[] | select(.file == $f)][0].command // empty' "$build/compile_commands.json")"
  grep -v 'system_header' "$hxx" >"$work/$donor.h"
  [ -n "$cmd" ] || continue
  eval "args=($cmd)"
  pargs=()
  skip=0
  for a in "${args[@]:1}"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    case "$a" in
      -o | -MT | -MF | -include) skip=1 ;;
      -c | -MD | -Winvalid-pch | -fno-working-directory | -x | c++-header | *.cc | *.cxx) ;;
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

# Content hashes of every file any unit depends on, each file hashed once; then per object the
# list of its dependencies' hashes.
ninja -C "$build" -t deps 2>/dev/null | awk '
  /^[^ ].*: #deps/ { obj = $1; sub(/:$/, "", obj); next }
  /^    / { sub(/^ +/, ""); if ($0 != "") print obj "\t" $0 }' >"$work/deps.tsv"
cut -f2 "$work/deps.tsv" | sort -u | (cd "$build" && xargs -r -d '\n' sha256sum 2>/dev/null) \
  | awk '{ h = $1; $1 = ""; sub(/^ +/, ""); print $0 "\t" h }' >"$work/hashes.tsv" || true
awk -F'\t' '
  FILENAME == ARGV[1] { hash[$1] = $2; next }
  { d[$1] = d[$1] " " (($2 in hash) ? hash[$2] : "missing") }
  END { for (o in d) print o "\t" d[o] }' "$work/hashes.tsv" "$work/deps.tsv" >"$work/objdeps.tsv"
declare -A objdeps=()
while IFS=$'\t' read -r obj hashes; do objdeps["$obj"]="$hashes"; done <"$work/objdeps.tsv"

# Test code is checked where it holds locks of its own. A test unit whose test-only files (its
# sources, testing/ helpers, test_*.h) carry no lock annotation adds nothing the product units do
# not check already (it sees the same product headers), and test units are more than half of the
# pass's cost.
test_only='(_test\.cc|_test_support[^/]*\.h|/test_[^/]*\.h|/testing/[^/]*)$'
annotations='GUARDED_BY|REQUIRES(_SHARED)?\(|ACQUIRE(_SHARED)?\(|RELEASE(_SHARED)?\(|EXCLUDES\(|CAPABILITY\('
cut -f2 "$work/deps.tsv" | sort -u | grep -E "$test_only" | (cd "$build" && xargs -r -d '\n' grep -lE "$annotations" 2>/dev/null) \
  >"$work/locked_test_files.txt" || true
declare -A locked_test_unit=()
while IFS= read -r obj; do locked_test_unit["$obj"]=1; done < <(awk -F'\t' '
  FILENAME == ARGV[1] { locked[$1] = 1; next }
  ($2 in locked) { print $1 }' "$work/locked_test_files.txt" "$work/deps.tsv" | sort -u)
skipped=0

# One line per unit: index, the key of its verdict, source. The key leaves out the checkout's
# folder, so that a clone elsewhere finds the verdicts of the same commit.
src="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
jq -r '.[].command' "$build/compile_commands.json" >"$work/commands.txt"
jq -r '.[].file' "$build/compile_commands.json" >"$work/files.txt"
n=0
while IFS= read -r cmd && IFS= read -r file <&3; do
  n=$((n + 1))
  [[ "$file" == */cmake_pch.hxx.cxx ]] && continue  # the shared headers themselves: checked above
  out="$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$cmd")"
  if [[ "$out" =~ _test(ing)?\.dir/ && -n "${objdeps[$out]:-}" && -z "${locked_test_unit[$out]:-}" ]]; then
    skipped=$((skipped + 1))
    continue
  fi
  if [ -n "${objdeps[$out]:-}" ]; then
    key="$(printf '%s\n%s\n%s\n%s' "$version" "${flags[*]}" "${cmd//$src/@}" "${objdeps[$out]}" | sha256sum | cut -c1-40)"
  else
    key="nodeps-$n"  # never built (a benchmark): always checked
  fi
  printf '%s %s %s\n' "$n" "$key" "$file"
done <"$work/commands.txt" 3<"$work/files.txt" >"$work/units.tsv"

check_unit() {
  local n="$1" key="$2" file="$3"
  if [[ "$key" != nodeps-* && -e "$cache/$key" ]]; then return 0; fi
  local cmd
  cmd="$(sed -n "${n}p" "$work/commands.txt")"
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
      -c | -MD | -Winvalid-pch | -Wno-tsan | -fno-working-directory) ;;
      *) out+=("$a") ;;
    esac
  done
  local log="$work/$n.log"
  local compiler="$clangxx"
  [[ "$file" == *.c ]] && compiler="${clangxx%++}"  # a C unit (setup-notice): clang as C
  local -a usepch=()
  [ -n "$pch" ] && usepch=(-include-pch "$pch")
  if (cd "$build" && "$compiler" "${usepch[@]}" "${out[@]}" "${flags[@]}") >"$log" 2>&1; then
    [[ "$key" == nodeps-* ]] || : >"$cache/$key"
    rm -f "$log"
    return 0
  fi
  # A header the unit cannot take (flags of its own): check it with the headers as text.
  if [ -n "$pch" ] && grep -q -e 'precompiled file' -e 'PCH file' -e 'AST file' "$log"; then
    if (cd "$build" && "$compiler" -include "${pch%.pch}.h" "${out[@]}" "${flags[@]}") >"$log" 2>&1; then
      [[ "$key" == nodeps-* ]] || : >"$cache/$key"
      rm -f "$log"
      return 0
    fi
  fi
  mv "$log" "$work/$n.fail"
  printf '%s\n' "$file" >>"$work/$n.fail"
  return 0
}
export -f check_unit
export work cache clangxx
export flags_text="${flags[*]}"
# Arrays do not cross into the workers: pass the header map and the flags as text.
pch_map=""
for k in "${!pch_of[@]}"; do pch_map+="$k=${pch_of[$k]};"; done
export pch_map

total="$(wc -l <"$work/units.tsv")"
start=$(date +%s)
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 bash -c '
  declare -A pch_of=()
  IFS=";" read -ra pairs <<<"$pch_map"
  for p in "${pairs[@]}"; do [ -n "$p" ] && pch_of["${p%%=*}"]="${p#*=}"; done
  read -ra flags <<<"$flags_text"
  check_unit "$0" "$1" "$2"' <"$work/units.tsv"

failed=("$work"/*.fail)
if [ -e "${failed[0]}" ]; then
  for f in "${failed[@]}"; do
    echo "== $(tail -n 1 "$f")"
    sed '$d' "$f" | head -n 60
  done
  echo "threadsafety: ${#failed[@]} of $total units have findings ($(($(date +%s) - start)) s)"
  exit 1
fi
echo "threadsafety: $total units pass, $skipped test units without locks of their own left out ($(($(date +%s) - start)) s)"
