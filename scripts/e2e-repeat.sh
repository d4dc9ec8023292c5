#!/usr/bin/env bash
# Runs the end-to-end suites (ctest label "e2e") many times in a row, in the
# normal and the sanitizer builds, and reports every failing run with its log.
# Faults that show once in a handful of runs (a thread still exiting when the
# leak check stops the process, a race in a teardown) only show this way: run
# it before landing an end-to-end test. Not part of the test command.
#
# With --full it repeats the whole suite of each build instead, and with
# --load it keeps the CPUs outside -c busy meanwhile: a test that depends on
# the machine's speed (a real sleep, a short real deadline) shows this way.
#
#   scripts/e2e-repeat.sh [-n RUNS] [-b BUILDS] [-c CPUS] [-t REGEX] [-o DIR]
#                         [--full] [--load] [--no-build]
#
#   -n RUNS    runs of each suite in each build (default 30)
#   -b BUILDS  comma-separated: asan, release (default asan,release); build
#              dirs build/asan and build/release, configured as the test
#              command configures them
#   -c CPUS    run pinned to these CPUs (taskset -c CPUS), e.g. 0,1
#   -t REGEX   only the suites whose name matches (ctest -R)
#   -o DIR     where logs go (default build/e2e-repeat/<time>)
#   --full     every test of the build, not only the e2e label: each run is
#              one ctest of them all, as many at a time as -c has CPUs
#   --load     keep every CPU outside -c busy (one busy loop each, started
#              here and stopped at the end, also on Ctrl+C); needs -c.
#              LOAD_CPUS=LIST loads these CPUs instead
#   --no-build use the build dirs as they are
#   JOBS=N     build jobs (default: all cores)
#
# Exit status: 0 when every run passed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

runs=30
builds=asan,release
cpus=""
filter=""
out=""
build=1
full=0
load=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -b) builds=$2; shift 2 ;;
    -c) cpus=$2; shift 2 ;;
    -t) filter=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --full) full=1; shift ;;
    --load) load=1; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "-n wants a positive count" >&2; exit 2; }
if [ "$load" -eq 1 ] && [ -z "$cpus" ] && [ -z "${LOAD_CPUS:-}" ]; then
  echo "--load wants -c CPUS: the runs go there, the load on the other CPUs" >&2
  exit 2
fi

# "0,2-3" -> "0 2 3"
expand_cpus() {
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
      out+=($(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"))
    elif [[ $part =~ ^[0-9]+$ ]]; then
      out+=("$part")
    else
      echo "not a CPU list: $1" >&2
      exit 2
    fi
  done
  echo "${out[@]}"
}
jobs=${JOBS:-$jobs}
out=${out:-$root/build/e2e-repeat/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"

# The same sanitizer settings as the test command.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
# Tests at a time in a --full run: one per CPU it may use.
if [ -n "$cpus" ]; then
  read -r -a pinned <<<"$(expand_cpus "$cpus")"
  test_jobs=${#pinned[@]}
else
  test_jobs=$(nproc)
fi

# The load: one busy loop pinned to each CPU to load, killed by its process
# id when the script ends, however it ends.
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM
start_load() {
  local cpu list
  if [ -n "${LOAD_CPUS:-}" ]; then
    list=$(expand_cpus "$LOAD_CPUS")
  else
    list=""
    for cpu in $(expand_cpus "0-$(($(nproc --all) - 1))"); do
      [[ " ${pinned[*]} " == *" $cpu "* ]] || list+="$cpu "
    done
  fi
  for cpu in $list; do
    taskset -c "$cpu" bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  load_cpus=${list% }
}

summary="$out/summary.txt"
: >"$summary"
say() { echo "$*" | tee -a "$summary"; }

what="the e2e suites"
if [ "$full" -eq 1 ]; then what="the whole suite ($test_jobs tests at a time)"; fi
say "repeat: $runs runs of $what, builds $builds, cpus ${cpus:-all ($(nproc))}, $(date -u '+%F %T') UTC"
status=0
IFS=, read -r -a build_list <<<"$builds"
for name in "${build_list[@]}"; do
  case $name in
    asan) dir=build/asan; flags=("${asan_flags[@]}") ;;
    release) dir=build/release; flags=("${release_flags[@]}" "${werror[@]}") ;;
    *) echo "unknown build: $name" >&2; exit 2 ;;
  esac
  if [ "$build" -eq 1 ]; then
    stop_load
    configure "$dir" "${flags[@]}"
    build "$dir" >"$out/build-$name.log" 2>&1 ||
      { say "$name: build failed, see $out/build-$name.log"; status=1; continue; }
  fi
  label=(-L '^e2e$')
  if [ "$full" -eq 1 ]; then label=(); fi
  # "  Test #12: media.e2e"
  mapfile -t suites < <(ctest --test-dir "$root/$dir" -N "${label[@]}" ${filter:+-R "$filter"} |
                        sed -n -E 's/^ *Test +#[0-9]+: +([^ ]+).*/\1/p')
  if [ ${#suites[@]} -eq 0 ]; then
    say "$name: no ${label:+end-to-end }suite found in $dir"
    status=1
    continue
  fi
  if [ "$full" -eq 1 ]; then
    say "$name: ${#suites[@]} suites in each run"
    suites=(all)
  fi
  if [ "$load" -eq 1 ] && [ ${#load_pids[@]} -eq 0 ]; then
    start_load
    say "$name: load on cpus $load_cpus"
  fi
  for suite in "${suites[@]}"; do
    logs="$out/$name/$suite"
    mkdir -p "$logs"
    if [ "$full" -eq 1 ]; then
      select=(-j "$test_jobs" "${label[@]}" ${filter:+-R "$filter"})
    else
      select=(-R "^${suite//./\\.}\$")
    fi
    failed=()
    for ((i = 1; i <= runs; i++)); do
      log="$logs/run-$i.log"
      start=$SECONDS
      if "${pin[@]}" ctest --test-dir "$root/$dir" "${select[@]}" --output-on-failure \
           --timeout 600 >"$log" 2>&1; then
        rm -f "$log"
        printf '%s %s run %d/%d: passed (%ds)\n' "$name" "$suite" "$i" "$runs" $((SECONDS - start))
      else
        failed+=("$i")
        printf '%s %s run %d/%d: FAILED (%ds), log %s\n' "$name" "$suite" "$i" "$runs" $((SECONDS - start)) "$log"
      fi
    done
    if [ ${#failed[@]} -eq 0 ]; then
      say "$name $suite: $runs runs, 0 failed"
    else
      status=1
      say "$name $suite: $runs runs, ${#failed[@]} failed (runs ${failed[*]})"
      for i in "${failed[@]}"; do
        log="$logs/run-$i.log"
        # All tests passed, yet the program failed: it did so while ending.
        if grep -q '^\[  PASSED  \]' "$log" && ! grep -q 'FAILED TEST' "$log"; then
          say "  run $i: every test passed, the program failed at exit: $log"
        else
          say "  run $i: $log"
        fi
        # Which suites failed in a run of them all: "  12 - media.e2e (Failed)".
        if [ "$full" -eq 1 ]; then
          sed -n '/tests FAILED:/,$p' "$log" | sed -n -E 's/^[[:space:]]+[0-9]+ - /    failed: /p' |
            tee -a "$summary" || true
        fi
        # The lines that say why: sanitizer reports, failed expectations.
        grep -m 5 -E 'Sanitizer|Tracer caught|runtime error|Failure|FAILED|Timeout|Segmentation' "$log" |
          sed 's/^/    /' | tee -a "$summary" || true
      done
    fi
  done
done
say "logs and summary: $out"
exit $status
