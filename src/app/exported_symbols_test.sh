#!/usr/bin/env bash
# exported_symbols_test.sh PROGRAM
#
# The program's own functions stay out of its dynamic symbol table. A link flag that exports
# everything (gmodule's -Wl,--export-dynamic comes with WebKitGTK's pkg-config flags) puts tens
# of thousands of C++ names there: megabytes of tables mapped at every start, and the first
# place every library's symbol look-up searches while the program loads.
set -euo pipefail
program="${1:?usage: exported_symbols_test.sh PROGRAM}"
own=$(nm -D --defined-only -C "$program" | grep -E ' [A-Za-z] (app|base|domain|migrations|platform)::' || true)
if [ -n "$own" ]; then
  echo "$program exports $(printf '%s\n' "$own" | wc -l) of its own symbols, for example:"
  printf '%s\n' "$own" | sed -n '1,5p'
  exit 1
fi
echo "$program exports none of its own symbols"
