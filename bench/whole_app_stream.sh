#!/usr/bin/env bash
# The whole application's processor use and memory while it streams
# 1920x1080 at 60 fps with a picture that changes everywhere in every frame:
# the development stack's local-network host, the program (with the
# whole-application driver acting as the user: pairing sign-in, a click on
# the host) under Xvfb, and its own figures over LUMAPHORE_DRIVE_SECONDS
# (default 20 s) of streaming. Goal: at most 0.75 core and 200 MB resident.
#   whole_app_stream.sh BUILD_DIR
# Run by scripts/bench.sh. Inside a network namespace of its own when it may
# make one (as root), as the end-to-end tests are; otherwise on this
# machine's loopback, with the development stack on port 8080.
set -euo pipefail
build=$1
driver=$(find "$build" -type f -name lumaphore_whole_app_driver -perm -u+x | head -n 1)
stack=$(find "$build" -type f -name lumaphore_dev_stack -perm -u+x | head -n 1)
[ -x "$driver" ] && [ -x "$stack" ] || { echo "whole_app_stream: driver or development stack not built" >&2; exit 1; }

if [ -z "${LUMAPHORE_BENCH_IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] &&
   unshare -n true 2>/dev/null; then
  export LUMAPHORE_BENCH_IN_NAMESPACE=1
  # Loopback and a private link, as for the whole-application test (the
  # engine gathers candidates as the product does, without loopback).
  exec unshare -n sh -c "ip link set lo up && ip link add lma type veth peer name lmb && \
    ip addr add 10.213.0.1/24 dev lma && ip addr add 10.213.0.2/24 dev lmb && \
    ip link set lma up && ip link set lmb up && exec bash \"\$0\" \"\$1\"" "$0" "$build"
fi

work=$(mktemp -d)
stack_pid=""
xvfb_pid=""
cleanup() {
  for pid in "$stack_pid" "$xvfb_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -INT "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/runtime" "$work/data" "$work/config" "$work/home" "$work/state"
export XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state HOME=$work/home STUN_URLS=""
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true

# A virtual display of our own on a free number.
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display QT_QPA_PLATFORM=xcb

url=http://127.0.0.1:8080
"$stack" --port 8080 --pairing-delay 500 --size 1920x1080 --fps 60 --full-motion > "$work/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready$' "$work/stack.log" 2>/dev/null && break
  kill -0 "$stack_pid" 2>/dev/null || { cat "$work/stack.log" >&2; exit 1; }
  sleep 0.1
done

export LUMAPHORE_COORDINATOR_URL=$url LUMAPHORE_DRIVE_STACK_LOG=$work/stack.log
if ! LUMAPHORE_DRIVE=stream timeout -k 5 300 "$driver" --coordinator "$url" > "$work/drive.log" 2>&1; then
  echo "whole_app_stream: the driven session failed" >&2
  tail -n 60 "$work/drive.log" >&2
  exit 1
fi
echo "whole application, 1920x1080 at 60 fps, picture changing everywhere (goal: <= 0.75 core, <= 200 MB):"
grep -E 'click to first picture|streaming for' "$work/drive.log" | sed 's/^\[drive[^]]*\] */  /'
