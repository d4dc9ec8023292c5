#!/usr/bin/env bash
# The whole application's processor use and memory while it streams a
# picture that changes everywhere in every frame (by default 1920x1080 at
# 60 fps), as a user sees it: the development stack's local-network host, and
# the program (with the whole-application driver acting as the user: pairing
# sign-in, a click on the host) full screen on an Xvfb screen of the
# stream's size with a window manager (openbox), so that the picture is
# drawn 1:1 at the stream's size; its own figures over a steady window after
# the first picture. Goal at 1920x1080 and 60 fps: at most 0.75 core and
# 200 MB resident.
#   whole_app_stream.sh BUILD_DIR [--size WxH] [--fps N] [--seconds N] [--client-cpus LIST] [--dump FILE]
#                       [--switches N]
# --client-cpus pins the program (not the development stack, Xvfb or the
# window manager) to those processors (taskset's list, e.g. 6,7), so that
# figures taken on a shared machine compare.
# --dump names the window dump of the whole screen taken once the viewer is
# full screen, before the measured window (default
# BUILD_DIR/whole_app_stream-WxH@N.png; .xwd instead where ImageMagick's
# convert is missing).
# --switches N then switches hosts N times as a user does (disconnect, at
# once a click on the other test host, the one behind the relay or the one
# on the local network) and prints a second line, starting
# "whole_app_stream host switch": the longest time between two pictures
# shown within 5 s after each switch's first picture, while the session
# switched away from ends, and the time from each click to its picture.
# The run fails (status 1) when the session fails, or when the program did
# not get the picture at the asked size and at 90% of the asked rate at
# least, or did not draw it full screen at that size (the figures would then
# say nothing). It ends with one summary line starting "whole_app_stream";
# the goal is compared there, not enforced.
# Before it: the client's processor use by thread (where the time goes),
# and with LUMAPHORE_DRIVE_COUNT_PAINTS=1 how often each widget is painted.
# Run by scripts/bench.sh. Inside a network namespace of its own when it may
# make one (as root), as the end-to-end tests are; otherwise on this
# machine's loopback, with the development stack on port 8080.
set -euo pipefail
usage() {
  echo "usage: $0 BUILD_DIR [--size WxH] [--fps N] [--seconds N] [--client-cpus LIST] [--dump FILE] [--switches N]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
size=1920x1080
fps=60
seconds=${LUMAPHORE_DRIVE_SECONDS:-20}
client_cpus=""
dump=""
switches=0
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --size) size=$2 ;;
    --fps) fps=$2 ;;
    --seconds) seconds=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --dump) dump=$2 ;;
    --switches) switches=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $size =~ ^[0-9]+x[0-9]+$ && $fps =~ ^[0-9]+$ && $seconds =~ ^[0-9]+$ && $client_cpus =~ ^[0-9,-]*$ &&
   $switches =~ ^[0-9]+$ ]] || usage
dump=$(realpath -m "${dump:-$build/whole_app_stream-${size}@${fps}.png}")

driver=$(find "$build" -type f -name lumaphore_whole_app_driver -perm -u+x | head -n 1)
stack=$(find "$build" -type f -name lumaphore_dev_stack -perm -u+x | head -n 1)
[ -n "$driver" ] && [ -n "$stack" ] || { echo "whole_app_stream: driver or development stack not built" >&2; exit 1; }
for tool in Xvfb openbox xprop xwd timeout; do
  command -v "$tool" > /dev/null || { echo "whole_app_stream: $tool is not installed" >&2; exit 1; }
done

if [ -z "${LUMAPHORE_BENCH_IN_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] &&
   unshare -n true 2>/dev/null; then
  export LUMAPHORE_BENCH_IN_NAMESPACE=1
  # Loopback and a private link, as for the whole-application test (the
  # engine gathers candidates as the product does, without loopback).
  exec unshare -n sh -c 'ip link set lo up && ip link add lma type veth peer name lmb &&
    ip addr add 10.213.0.1/24 dev lma && ip addr add 10.213.0.2/24 dev lmb &&
    ip link set lma up && ip link set lmb up && exec bash "$@"' sh "$0" "$build" \
    --size "$size" --fps "$fps" --seconds "$seconds" --client-cpus "$client_cpus" --dump "$dump" \
    --switches "$switches"
fi

work=$(mktemp -d)
drive_pid=""
stack_pid=""
wm_pid=""
xvfb_pid=""
cleanup() {
  for pid in "$drive_pid" "$stack_pid" "$wm_pid" "$xvfb_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      # The driver runs in the background, where SIGINT is ignored: timeout
      # hands it SIGTERM.
      if [ "$pid" = "$drive_pid" ]; then kill -TERM "$pid" 2>/dev/null || true; else kill -INT "$pid" 2>/dev/null || true; fi
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "whole_app_stream: $*" >&2
  for f in drive.log stack.log xvfb.log wm.log state/Lumaphore/client.log; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
  done
  echo "whole_app_stream ${size}@${fps}: FAILED ($*)"
  exit 1
}

mkdir -m 700 "$work/runtime" "$work/data" "$work/config" "$work/home" "$work/state"
export XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state HOME=$work/home STUN_URLS=""
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true

# A virtual display of our own on a free number.
display=""
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || fail "no free display number from :90 to :130"
# The screen is the stream's size: full screen, the picture is drawn 1:1.
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X${display#:}" ] || fail "Xvfb did not open $display in 10 s"
export DISPLAY=$display QT_QPA_PLATFORM=xcb

# A window manager, as on a user's desktop: the viewer's full screen is a
# request to it (_NET_WM_STATE_FULLSCREEN), without one the window keeps its
# size. Ready once it names itself on the root window.
openbox --sm-disable > "$work/wm.log" 2>&1 &
wm_pid=$!
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" 2>/dev/null || fail "the window manager (openbox) did not start"
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  fail "the window manager (openbox) was not ready in 10 s"

url=http://127.0.0.1:8080
"$stack" --port 8080 --pairing-delay 500 --size "$size" --fps "$fps" --full-motion > "$work/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready$' "$work/stack.log" 2>/dev/null && break
  kill -0 "$stack_pid" 2>/dev/null || fail "the development stack did not start"
  sleep 0.1
done
grep -q '^ready$' "$work/stack.log" || fail "the development stack was not ready in 30 s"

load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
export LUMAPHORE_COORDINATOR_URL=$url LUMAPHORE_DRIVE_STACK_LOG=$work/stack.log
export LUMAPHORE_DRIVE_SECONDS=$seconds LUMAPHORE_DRIVE_SIZE=$size LUMAPHORE_DRIVE_FPS=$fps
export LUMAPHORE_DRIVE_SWITCHES=$switches
status=0
pin=()
[ -z "$client_cpus" ] || pin=(taskset -c "$client_cpus")
LUMAPHORE_DRIVE=stream timeout -k 5 $((seconds + 240 + 30 * switches)) "${pin[@]}" "$driver" --coordinator "$url" > "$work/drive.log" 2>&1 &
drive_pid=$!
# The whole screen as the user sees it, once the driver has the viewer full
# screen (it then waits 2 s before measuring); turned into a PNG afterwards.
dumped=""
while kill -0 "$drive_pid" 2>/dev/null; do
  if grep -q '^\[drive[^]]*\] full screen ' "$work/drive.log"; then
    xwd -root -silent -out "$work/screen.xwd" && dumped=1
    break
  fi
  sleep 0.1
done
wait "$drive_pid" || status=$?
grep -E '^\[drive' "$work/drive.log" | grep -E 'first picture|full screen|figures:|thread |paints of ' | sed 's/^\[drive[^]]*\] */  /' || true
if [ -n "$dumped" ]; then
  mkdir -p "$(dirname "$dump")"
  if [[ $dump == *.png ]] && convert "xwd:$work/screen.xwd" "$dump" 2>/dev/null; then
    echo "  window dump: $dump"
  else
    cp "$work/screen.xwd" "${dump%.png}.xwd"
    echo "  window dump: ${dump%.png}.xwd"
  fi
fi
figures=$(sed -n 's/^\[drive[^]]*\] figures: //p' "$work/drive.log" | tail -n 1)
reason=""
if [ "$status" != 0 ]; then
  reason=$(sed -n 's/^\[drive[^]]*\] FAIL: //p' "$work/drive.log" | head -n 1)
  [ "$status" = 124 ] && reason="the driven session did not end in $((seconds + 240 + 30 * switches)) s"
  reason=${reason:-the driven session failed (status $status)}
fi
[ -n "$figures" ] || fail "${reason:-the driver printed no figures}"
# The driver checks these too; the line must not call figures of a picture
# drawn smaller than the stream valid, whatever the driver said.
figure() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< " $figures"; }
drawn="$(figure shown_width)x$(figure shown_height)"
if [ -z "$reason" ] && [ "$(figure full_screen)" != 1 ]; then
  reason="the viewer was not full screen"
elif [ -z "$reason" ] && [ "$drawn" != "$size" ]; then
  reason="the picture was drawn at $drawn, not at the full ${size}"
fi

# One line: the client's figures, the goal where it applies, and the load.
# Figures of a stream that did not run as asked, or of a picture not drawn
# full screen at the stream's size, are marked as not valid.
echo "$figures" | awk -v asked="${size}@${fps}" -v before="$load_before" -v reason="$reason" '
  {
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
    verdict = ""
    if (reason != "") {
      verdict = ", NOT VALID: " reason
    } else if (asked == "1920x1080@60") {
      over = ""
      if (f["cores"] > 0.75) over = over " processor"
      if (f["peak_rss_mb"] > 200) over = over " memory"
      if (f["shown_fps"] < 54) over = over " frames"
      verdict = over == "" ? ", goal met (<= 0.75 core, <= 200 MB, 60 fps shown)" \
                           : ", goal missed:" over " (<= 0.75 core, <= 200 MB, 60 fps shown)"
    }
    printf "whole_app_stream %s full motion: %.2f cores, peak resident %.0f MB, " \
           "%.1f fps shown of %.1f received (%sx%s, drawn at %sx%s%s) over %.0f s%s; machine: %.1f of %d cores busy, " \
           "load %s before, %s after\n",
           asked, f["cores"], f["peak_rss_mb"], f["shown_fps"], f["received_fps"], f["width"], f["height"],
           f["shown_width"], f["shown_height"], f["full_screen"] == 1 ? " full screen" : " in a window",
           f["seconds"], verdict, f["machine_busy_cores"], f["cpus"], before,
           f["load"]
  }'
switched=$(sed -n 's/^\[drive[^]]*\] switch figures: //p' "$work/drive.log" | tail -n 1)
if [ -n "$switched" ]; then
  echo "$switched" | awk -v asked="${size}@${fps}" '
    {
      for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      printf "whole_app_stream host switch %s: longest gap between pictures shown %d ms over %d switches " \
             "(each switch: %s ms; click to picture: %s ms)\n",
             asked, f["longest_gap_ms"], f["switches"], f["gaps_ms"], f["first_picture_ms"]
    }'
elif [ "$switches" -gt 0 ] && [ -z "$reason" ]; then
  reason="the host switches gave no figures"
  echo "whole_app_stream host switch ${size}@${fps}: FAILED ($reason)"
fi
[ -z "$reason" ] || exit 1
