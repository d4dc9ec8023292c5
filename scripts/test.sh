#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite: a normal
# build, a check that every source compiles alone without the shared header,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, a
# ThreadSanitizer run of the threaded suites and every fuzz target for a
# bounded number of inputs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
status=0
passed=0
failed=0
timings=()
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_mark() {  # cpu_now := processor seconds (user + system) of the finished child processes
  times > "$times_file"
  cpu_now=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }; printf "%d", s }' "$times_file")
}
timed() {  # timed <label> <command...>: runs the command, records its wall and processor seconds
  local label=$1; shift
  local t0=$SECONDS c0
  cpu_mark; c0=$cpu_now
  "$@"
  cpu_mark
  timings+=("$label $((SECONDS - t0))/$((cpu_now - c0))")
}
start_all=$SECONDS
run_ctest() {  # run_ctest <build dir> [ctest args...]
  local dir=$1; shift
  local log="$root/$dir/ctest.log"
  local rc
  set +e
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 28"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then status=1; return; fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# Every source alone, without the shared header: a source that does not
# include what it uses fails here (the builds below would not show it). It
# needs nothing of the other builds, so it runs beside them at the lowest
# priority, on the processor time they leave idle (linking, tests waiting on
# real time); the command waits for it at the end.
echo "== every source alone (syntax only), beside the other builds"
configure build/includes "${includes_flags[@]}"
includes_log="$root/build/includes/check.log"
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  build_objects build/includes
) > "$includes_log" 2>&1 &
includes_pid=$!
kill_tree() {  # kill_tree <pid>: ends a process and everything it started
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'kill_tree "$includes_pid"; rm -f "$times_file"' EXIT

echo "== normal build"
configure build/release "${release_flags[@]}" "${werror[@]}"
timed "normal-build" build build/release
timed "normal-tests" run_ctest build/release

# The sanitizer builds build the test programs only (the normal build has
# compiled everything once).
echo "== address + undefined sanitizer build"
configure build/asan "${asan_flags[@]}"
timed "asan-build" build build/asan --target lumaphore_test_suites
timed "asan-tests" run_ctest build/asan

if ctest --test-dir "$root/build/release" -N -L threads 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  echo "== thread sanitizer build (threaded suites)"
  configure build/tsan "${tsan_flags[@]}"
  timed "tsan-build" build build/tsan --target lumaphore_test_suites
  timed "tsan-tests" run_ctest build/tsan -L threads
fi

echo "== fuzz targets"
configure build/fuzz "${fuzz_flags[@]}"
timed "fuzz-build" build build/fuzz --target lumaphore_fuzzers
timed "fuzz-runs" run_ctest build/fuzz

echo "== every source alone (syntax only): waiting for it"
t0=$SECONDS
if wait "$includes_pid"; then
  passed=$((passed + 1))
  echo "every source compiles alone"
else
  status=1
  failed=$((failed + 1))
  echo "a source does not compile alone (without the shared header); the check's log ($includes_log) ends:"
  grep -A 30 -m 3 '^FAILED' "$includes_log" || tail -n 60 "$includes_log"
fi
timings+=("includes-wait $((SECONDS - t0))")

# One line with the seconds of each step, so growth shows at a glance.
cpu_mark
timings+=("total $((SECONDS - start_all))/$cpu_now")
echo "timing (seconds wall/processor, $jobs jobs): ${timings[*]}"
echo "all builds: $passed passed, $failed failed"
exit $status
