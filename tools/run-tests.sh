#!/usr/bin/env bash
# Builds and runs every test: the unit tests in a plain build, again under
# AddressSanitizer with UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and the end-to-end tests against the plain and the
# ASan build of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

configure_and_build() { # dir sanitize
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$jobs"
}

run_unit() { # dir [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

run_e2e() { # binary
  local rc=0
  # Strict: a program that does not start fails the tests instead of
  # skipping them.
  QUORVANE_E2E_STRICT=1 QUORVANE_BIN="$PWD/$1" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || rc=$?
  # 5: no test collected, which is no failure.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then status=1; fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== plain build"
configure_and_build build/plain ""
run_unit build/plain
run_e2e build/plain/quorvane

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build/asan address
run_unit build/asan
run_e2e build/asan/quorvane

echo "== ThreadSanitizer"
configure_and_build build/tsan thread
# The suites that exercise threads have "Concurren" in their names; the rest
# gain nothing from a third run.
for t in build/tsan/unit_*; do
  [ -x "$t" ] || continue
  "$t" --gtest_brief=1 --gtest_filter='*Concurren*' || status=1
done

if [ "$status" -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit "$status"
