#!/usr/bin/env bash
# The whole application on a real X server (see x_driver.cpp): a private Xvfb
# on a free display, the development stack with its input log, and the
# program driven through the X server with xdotool. Run inside a network
# namespace of its own (see CMakeLists.txt). The window dumps of each step are
# kept in DUMPS (as .xwd, and as .png where ImageMagick is installed).
# With CYCLES, the driver's cycles road instead: that many sessions, the
# growth per session of the heap in use checked (at most MAX_SLOPE_KB, default
# 20 kB, per session after the first five; "-" checks none) and the growth of
# the anonymous resident memory from signing in to the sessions after the
# first five (at most MAX_ANON_GROWTH_KB; none by default or with "-"), then
# the window closed; prints how long the program took to end after the close.
# LUMAPHORE_DRIVE_WITHIN bounds a driver's run otherwise (default 150 s);
# LUMAPHORE_DRIVE_STACK_ARGS are further arguments of the development stack.
#   x_session_test.sh DRIVER DEV_STACK DUMPS [CYCLES [MAX_SLOPE_KB [MAX_ANON_GROWTH_KB]]]
set -euo pipefail
driver=$1
stack=$2
dumps=$3
cycles=${4:-}
max_slope_kb=${5:-20}
max_anon_growth_kb=${6:--}
url=http://127.0.0.1:8080

for tool in Xvfb xdotool xwd xlogo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

work=$(mktemp -d)
stack_pid=""
xvfb_pid=""
stop() {
  local pid=$1 sig=$2
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$stack_pid" INT
  stop "$xvfb_pid" TERM
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in drive.log stack.log state/Lumaphore/client.log; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; tail -n 60 "$work/$f" >&2; }
  done
  [ -f "$work/input.log" ] && { echo "--- input.log: $(wc -l < "$work/input.log") lines, the last:" >&2; tail -n 20 "$work/input.log" >&2; }
  exit 1
}

rm -rf "$dumps"
mkdir -p "$dumps"
mkdir -m 700 "$work/runtime" "$work/data" "$work/config" "$work/home" "$work/state"
export XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state HOME=$work/home STUN_URLS=""
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../.." && pwd)
{ cat "$root/tools/test_host/tests/lsan.supp"; printf 'leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb.so\nleak:libdbus-1.so\n'; } > "$work/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"

# Xvfb picks a free display itself and writes its number. A held key repeats
# only after a minute: a loaded machine that stalls between a typed key's
# press and its release must not add presses the test did not type.
exec 5> "$work/display"
Xvfb -displayfd 5 -nolisten tcp -ardelay 60000 -screen 0 1280x720x24 > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb gave no display in 20 s"
export DISPLAY=:$(head -n 1 "$work/display")
export QT_QPA_PLATFORM=xcb

# shellcheck disable=SC2086 # LUMAPHORE_DRIVE_STACK_ARGS: further arguments, split at spaces
"$stack" --port 8080 --pairing-delay 500 --input-log "$work/input.log" ${LUMAPHORE_DRIVE_STACK_ARGS:-} \
  > "$work/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready$' "$work/stack.log" 2>/dev/null && break
  kill -0 "$stack_pid" 2>/dev/null || fail "the development stack did not start"
  sleep 0.1
done
grep -q '^ready$' "$work/stack.log" || fail "the development stack was not ready in 20 s"

export LUMAPHORE_COORDINATOR_URL=$url LUMAPHORE_DRIVE_INPUT_LOG=$work/input.log LUMAPHORE_DRIVE_DUMPS=$dumps
export LUMAPHORE_DRIVE_STACK_PID=$stack_pid
if [ -n "$cycles" ]; then
  status=0
  [ "$max_slope_kb" = - ] && max_slope_kb=""
  [ "$max_anon_growth_kb" = - ] && max_anon_growth_kb=""
  # Without the allocator's per-thread caches: it counts the blocks they keep
  # as in use, and they fill over dozens of sessions by themselves, so the
  # heap in use is then what the program holds.
  GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.tcache_count=0 \
  LUMAPHORE_DRIVE_STEPS=cycles LUMAPHORE_DRIVE_CYCLES=$cycles LUMAPHORE_DRIVE_MAX_SLOPE_KB=$max_slope_kb \
  LUMAPHORE_DRIVE_MAX_ANON_GROWTH_KB=$max_anon_growth_kb \
    timeout -k 5 $((60 + 10 * cycles)) "$driver" --coordinator "$url" > "$work/drive.log" 2>&1 || status=$?
  ended=$(date +%s%N)
  grep '^\[xdrive' "$work/drive.log" || true
  [ "$status" -eq 0 ] || fail "the driven sessions failed (status $status)"
  grep -q "every step passed" "$work/drive.log" || fail "the driver did not finish"
  closed=$(sed -n 's/.*closing the window at \([0-9]*\)$/\1/p' "$work/drive.log")
  [ -n "$closed" ] || fail "the driver did not close the window"
  echo "sessions: $cycles; from the window's close to the program's end: $(( (ended - closed) / 1000000 )) ms"
  exit 0
fi
status=0
timeout -k 5 "${LUMAPHORE_DRIVE_WITHIN:-150}" "$driver" --coordinator "$url" > "$work/drive.log" 2>&1 || status=$?
grep '^\[xdrive' "$work/drive.log" || true
if command -v convert >/dev/null; then
  for f in "$dumps"/*.xwd; do [ -f "$f" ] && convert "xwd:$f" "${f%.xwd}.png" 2>/dev/null || true; done
fi
[ "$status" -eq 0 ] || fail "the driven session failed (status $status)"
grep -q "every step passed" "$work/drive.log" || fail "the driver did not finish"
cp "$work/input.log" "$dumps/input.log"
echo "whole application on an X server: ok (window dumps in $dumps)"
