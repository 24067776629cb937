#!/usr/bin/env bash
# Instruction counts of the echo compensator for a fixed input: runs
# echocomp_fixed_input under callgrind, collecting only inside the frame
# functions, and prints instructions per 10 ms frame.
#   bench/echocomp_callgrind.sh [build dir (build/default)] [frames (300)] [channels (1)]
set -euo pipefail
build=${1:-build/default}
frames=${2:-300}
channels=${3:-1}
exe=$build/bin/echocomp_fixed_input
[[ -x $exe ]] || { echo "build $exe first (cmake --build --preset default --target echocomp_fixed_input)" >&2; exit 1; }
fn=echocomp_process
[[ $channels == 2 ]] && fn=echocomp_process_stereo
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --toggle-collect="$fn" \
  "$exe" "$frames" "$channels" 2>"$out/log"
total=$(callgrind_annotate "$out/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n {gsub(",", "", $1); print $1; n = 1}')
echo "$fn: $total instructions over $frames frames, $((total / frames)) per frame"
