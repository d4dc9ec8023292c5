#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each of them.
# Extra arguments go to every benchmark (e.g. --benchmark_filter=Decode).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh"

configure build/bench -DCMAKE_BUILD_TYPE=Release -DLUMAPHORE_BENCH=ON -DLUMAPHORE_TESTS=OFF
build build/bench --target lumaphore_benches
if [ -f "$root/build/bench/whole_app_bench.txt" ]; then
  build build/bench --target lumaphore_whole_app_bench
fi
while read -r name; do
  [ -n "$name" ] || continue
  exe=$(find "$root/build/bench" -type f -name "$name" -perm -u+x | head -n 1)
  echo "== $name"
  "$exe" "$@"
done < "$root/build/bench/benches.txt"
# The whole application streaming from the development stack (not a Google
# Benchmark program: a script that measures the program's own figures), at
# the goal's 1920x1080 and 60 fps and at 1280x720 and 30 fps.
# Each run ends with its summary line; a run that failed or whose stream
# did not come at the asked size and rate makes the command fail at the end.
status=0
if [ -f "$root/build/bench/whole_app_bench.txt" ]; then
  echo "== whole_app_stream"
  bash "$root/bench/whole_app_stream.sh" "$root/build/bench" --size 1920x1080 --fps 60 --switches 4 || status=1
  bash "$root/bench/whole_app_stream.sh" "$root/build/bench" --size 1280x720 --fps 30 || status=1
fi
exit "$status"
