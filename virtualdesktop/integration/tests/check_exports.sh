#!/bin/sh
# The library's dynamic symbols, without the sanitizers' own, are exactly its
# 31 C functions (exports.txt).
set -eu
library=$1
map=$2 # the export list
expected=$(grep -v -e '^#' -e '^$' "$map" | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' |
  grep -v -e '^_*asan' -e '^__odr_asan' -e '^__sanitizer' -e '^__tsan' -e '^__ubsan' | sort)
if [ "$expected" != "$actual" ]; then
  echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"
  exit 1
fi
count=$(echo "$actual" | wc -l)
[ "$count" -eq 31 ] || { echo "$count exports, not 31"; exit 1; }
echo "31 exports"
