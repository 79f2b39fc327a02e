#!/usr/bin/env bash
# Alternating rounds of one run each: every corpus through our counter (one or more builds of
# tokencount_bench), the native tiktoken core (tiktoken_native_bench.js) and the WASM package
# (tiktoken_bench.js). Each run holds the benchmark lock and the pinned cores for itself only and
# prints the load average it started at; the end gives the median MB per CPU second of each and
# our medians over the native core's and the WASM package's. A count that differs from the
# first implementation's on the same corpus fails the script.
#
#   OURS="build-bench/bench/tokencount/tokencount_bench" ROUNDS=5 \
#     bash bench/tokencount/run.sh /tmp/code.txt /tmp/mixed10.txt /tmp/long3.txt
#
# LOCK (default /tmp/tw-bench-b.lock) and CPUS (default 4,5) choose the lock and the cores;
# REFS (default "native wasm") the references.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ours="${OURS:-$here/build-bench/bench/tokencount/tokencount_bench}"
rounds="${ROUNDS:-5}"
lock="${LOCK:-/tmp/tw-bench-b.lock}"
cpus="${CPUS:-4,5}"
export NODE_PATH="$here/tools/npm/node_modules"
[ $# -gt 0 ] || { echo "usage: run.sh CORPUS..." >&2; exit 2; }

impls=()
for b in $ours; do impls+=("ours:$b"); done
for ref in ${REFS:-native wasm}; do
  case "$ref" in
    native) impls+=("native:node $here/bench/tokencount/tiktoken_native_bench.js") ;;
    wasm) impls+=("wasm:node $here/bench/tokencount/tiktoken_bench.js") ;;
    *) echo "run.sh: unknown reference $ref" >&2; exit 2 ;;
  esac
done

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((r = 1; r <= rounds; r++)); do
  for corpus in "$@"; do
    for impl in "${impls[@]}"; do
      cmd="${impl#*:}"
      label="${impl%%:*}"
      [ "$label" = ours ] && label="ours:$cmd"
      # shellcheck disable=SC2086
      out="$(flock "$lock" sh -c 'cut -d" " -f1 /proc/loadavg >&2; exec taskset -c "$0" "$@"' "$cpus" $cmd "$corpus" 2>"$results.err")" ||
        { cat "$results.err" >&2; exit 1; }
      load="$(head -1 "$results.err")"
      count="$(echo "$out" | sed -n 1p)"
      mbps="$(echo "$out" | sed -n 2p)"
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$r" "$(basename "$corpus")" "$label" "$count" "$mbps" "$load" | tee -a "$results"
    done
  done
done
rm -f "$results.err"

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
corpora = list(dict.fromkeys(r[1] for r in rows))
labels = list(dict.fromkeys(r[2] for r in rows))
bad = False
print("\ncorpus\timplementation\ttokens\tmedian MB/CPU s\tper round\tvs native\tvs wasm")
for c in corpora:
    counts = {r[3] for r in rows if r[1] == c}
    if len(counts) != 1:
        print(f"{c}: counts differ: {sorted(counts)}")
        bad = True
    med = {l: statistics.median(float(r[4]) for r in rows if r[1] == c and r[2] == l) for l in labels}
    for l in labels:
        per = " / ".join(r[4] for r in rows if r[1] == c and r[2] == l)
        ratio = lambda ref: f"{med[l] / med[ref]:.1f}x" if ref in med else "-"
        print(f"{c}\t{l}\t{'/'.join(sorted(counts))}\t{med[l]:.2f}\t{per}\t{ratio('native')}\t{ratio('wasm')}")
loads = [float(r[5]) for r in rows]
print(f"load average (1 min) at the runs' starts: {min(loads):.1f} to {max(loads):.1f}")
sys.exit(1 if bad else 0)
PY
