#!/usr/bin/env bash
# Web sign-in through the real program: the browser (a script here) gets the
# sign-in address and, as the page's redirect would, starts the program with
# the callback address; the second instance hands it to the running one.
#   web_sign_in_test.sh PROBE CLIENT
set -euo pipefail
probe=$1
client=$2

work=$(mktemp -d)
probe_pid=""
cleanup() {
  if [ -n "$probe_pid" ] && kill -0 "$probe_pid" 2>/dev/null; then kill "$probe_pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/runtime" "$work/data" "$work/config" "$work/home"
export XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work/home
export QT_QPA_PLATFORM=offscreen
# Under LeakSanitizer: fontconfig keeps its configuration until exit.
printf 'leak:libfontconfig.so\n' > "$work/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION DISPLAY WAYLAND_DISPLAY || true

cat > "$work/browser" <<SCRIPT
#!/usr/bin/env bash
printf '%s\n' "\$1" >> "$work/opened"
exec "$client" 'lumaphore-client://cb?code=x'
SCRIPT
chmod +x "$work/browser"
export BROWSER=$work/browser

fail() { echo "FAIL: $*" >&2; echo "--- probe output" >&2; cat "$work/out" >&2 || true; cat "$work/err" >&2 || true; exit 1; }
wait_for() {  # wait_for PATTERN FILE SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# 1. A callback with no running instance: the program exits quietly.
timeout 20 "$client" 'lumaphore-client://cb?code=nobody' > "$work/lonely.out" 2>&1 || fail "lonely callback failed"
[ ! -s "$work/lonely.out" ] || fail "lonely callback printed: $(cat "$work/lonely.out")"

# 2. The running instance.
mkfifo "$work/in"
"$probe" < "$work/in" > "$work/out" 2> "$work/err" &
probe_pid=$!
exec 3> "$work/in"
wait_for '^ready' "$work/out" 20 || fail "probe did not start"
grep -q "process activity begun: Lumaphore low-latency remote desktop streaming" "$work/err" || fail "no activity"

# 3. A callback with no sign-in pending is ignored: nothing is answered.
timeout 20 "$client" 'lumaphore-client://cb?code=stray' || fail "stray callback failed"
wait_for "no sign-in waiting" "$work/err" 10 || fail "stray callback not seen"
if grep -q "code=stray" "$work/out" "$work/err"; then fail "the stray callback leaked"; fi

# 4. A sign-in: the browser gets the address, the callback comes back.
echo 'authenticate https://coordinator.example/auth/start?state=abc' >&3
wait_for '^answer: lumaphore-client://cb?code=x$' "$work/out" 30 || fail "no callback answer"
grep -qx 'https://coordinator.example/auth/start?state=abc' "$work/opened" || fail "browser not given the address"
grep -q 'MimeType=x-scheme-handler/lumaphore-client;' "$work/data/applications/lumaphore-client-handler.desktop" \
  || fail "scheme handler not registered"
if grep -q "code=x" "$work/err"; then fail "the callback address was logged"; fi

# 5. A plain second start raises the running one and exits.
timeout 20 "$client" || fail "second start failed"
kill -0 "$probe_pid" || fail "running instance ended"

# 6. Closing the window ends the program and its activity.
echo 'quit' >&3
for ((i = 0; i < 100; i++)); do kill -0 "$probe_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$probe_pid" 2>/dev/null; then fail "closing the window did not end the program"; fi
wait "$probe_pid" || fail "program ended with an error"
probe_pid=""
grep -q "process activity ended" "$work/err" || fail "activity not ended"
echo "web sign-in end to end: ok"
