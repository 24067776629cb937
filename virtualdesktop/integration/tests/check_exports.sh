#!/bin/sh
# The library's dynamic symbols, without the sanitizers' own, are exactly its
# 31 C functions (exports.map).
set -eu
library=$1
map=$2
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -o '^ *[A-Za-z][A-Za-z_]*;' | tr -d ' ;' | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' |
  grep -v -e '^_*asan' -e '^__odr_asan' -e '^__sanitizer' -e '^__tsan' -e '^__ubsan' | sort)
if [ "$expected" != "$actual" ]; then
  echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"
  exit 1
fi
count=$(echo "$actual" | wc -l)
[ "$count" -eq 31 ] || { echo "$count exports, not 31"; exit 1; }
echo "31 exports"
