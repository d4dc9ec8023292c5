#!/usr/bin/env bash
# The whole application end to end against the development stack, inside a
# network namespace of its own with only loopback (see CMakeLists.txt):
#   1. the program driven as a user would (driver.cpp): sign in by pairing
#      code, the test hosts listed, a session over the local network (moving
#      picture, a typed key reaching the host, the route in the statistics),
#      disconnect, a session through the relay, sign out;
#   2. web sign-in: the browser (a script here) follows the sign-in page's
#      redirect and, as the desktop would, starts lumaphore_client with the
#      callback address, which hands it to the running program.
#   whole_app_test.sh DRIVER DEV_STACK CLIENT
set -euo pipefail
driver=$1
stack=$2
client=$3
url=http://127.0.0.1:8080

work=$(mktemp -d)
stack_pid=""
cleanup() {
  if [ -n "$stack_pid" ] && kill -0 "$stack_pid" 2>/dev/null; then
    kill -INT "$stack_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$stack_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/runtime" "$work/data" "$work/config" "$work/home" "$work/state"
export XDG_RUNTIME_DIR=$work/runtime XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state HOME=$work/home
export QT_QPA_PLATFORM=offscreen STUN_URLS=""
# No desktop and no session bus: the secret store is the private file store.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
# Under LeakSanitizer: what the media stack keeps until exit (as for the
# other end-to-end tests; a window closed during a session leaves the
# session's own to the end of the process), and fontconfig's configuration.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../../.." && pwd)
{ cat "$root/tools/test_host/tests/lsan.supp"; printf 'leak:libfontconfig.so\n'; } > "$work/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"

fail() {
  echo "FAIL: $*" >&2
  for f in stack.log pairing.log web.log opened state/Lumaphore/client.log; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; tail -n 80 "$work/$f" >&2; }
  done
  exit 1
}

"$stack" --port 8080 --pairing-delay 1500 > "$work/stack.log" 2>&1 &
stack_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready$' "$work/stack.log" 2>/dev/null && break
  kill -0 "$stack_pid" 2>/dev/null || fail "the development stack did not start"
  sleep 0.1
done
grep -q '^ready$' "$work/stack.log" || fail "the development stack was not ready in 20 s"

export LUMAPHORE_COORDINATOR_URL=$url LUMAPHORE_DRIVE_STACK_LOG=$work/stack.log

# 1. The user's road, by pairing code.
LUMAPHORE_DRIVE=pairing timeout -k 5 240 "$driver" --coordinator "$url" > "$work/pairing.log" 2>&1 \
  || fail "the driven session failed"
cat "$work/pairing.log" | grep '^\[drive' || true
grep -q "every step passed" "$work/pairing.log" || fail "the driver did not finish"

# 2. Web sign-in through the browser and a second lumaphore_client.
cat > "$work/browser" <<SCRIPT
#!/usr/bin/env bash
# Opens the sign-in address as a browser would and follows its redirect to
# the application's own scheme: the desktop starts the program with it.
set -euo pipefail
printf '%s\n' "\$1" >> "$work/opened"
rest=\${1#http://}
hostport=\${rest%%/*}
path=/\${rest#*/}
exec 3<>"/dev/tcp/\${hostport%%:*}/\${hostport##*:}"
printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "\$path" "\$hostport" >&3
location=\$(tr -d '\r' <&3 | sed -n 's/^[Ll]ocation: //p' | head -n 1)
exec 3<&-
printf 'redirected to the %s scheme\n' "\${location%%:*}" >> "$work/opened"
exec timeout 20 "$client" "\$location"
SCRIPT
chmod +x "$work/browser"
export BROWSER=$work/browser
LUMAPHORE_DRIVE=web timeout -k 5 120 "$driver" --coordinator "$url" > "$work/web.log" 2>&1 \
  || fail "the web sign-in failed"
cat "$work/web.log" | grep '^\[drive' || true
grep -q "every step passed" "$work/web.log" || fail "the driver did not finish the web sign-in"
grep -q "^$url/" "$work/opened" || fail "the browser was not given the coordinator's sign-in address"
grep -q "^redirected to the lumaphore-client scheme$" "$work/opened" || fail "the sign-in page did not redirect back"
if grep -qi "code=" "$work/web.log"; then fail "the callback address was logged"; fi
echo "whole application end to end: ok"
