#!/usr/bin/env bash
# The benchmark (not part of the tests): page latency through quorvane next
# to the game directly at 0 and 20 ms of server delay, the cost of one cached
# script call, and the memory after 10,000 pages. Prints its figures and the
# targets; exits 1 when a target is missed.
#   tools/run-bench.sh [BUILD_DIR]     (default build/release, as `make bench` builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=$(nproc)

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target quorvane
cmake -S bench -B "$build-bench" -G Ninja -DQV_BUILD_DIR="$(realpath "$build")" >/dev/null
cmake --build "$build-bench" -j "$jobs"

status=0
echo "== (b) one call of a cached script instance (target: <= 50 us plus the script's own work," \
     "the bare Lua lines)"
"$build-bench/lua_call_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || status=1
echo
echo "== (a) page latency and (c) memory"
/usr/bin/python3 bench/page_bench.py "$build/quorvane" || status=1
exit "$status"
