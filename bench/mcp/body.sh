#!/usr/bin/env bash
# Prints the tools/call body of call.lua: get_topic with the trivial name "bench" (SIZE 0), or
# SIZE bytes of real text of many scripts (bench/json/payload.py over TEXTS, made by
# bench/json/corpus.py when missing) as its name.
#   body.sh SIZE [TEXTS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
size="${1:?usage: body.sh SIZE [TEXTS]}"
texts="${2:-/tmp/json-bench-corpus-full}"
if [ "$size" = 0 ]; then
  name='"bench"'
else
  [ -s "$texts/english" ] || python3 "$here/bench/json/corpus.py" "$texts"
  name="$(python3 "$here/bench/json/payload.py" "$texts" "$size" | python3 -c 'import json, sys; sys.stdout.write(json.dumps(sys.stdin.read(), ensure_ascii=False))')"
fi
printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_topic","arguments":{"name":%s}}}' "$name"
