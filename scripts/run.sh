#!/usr/bin/env bash
# Installs what is missing, builds what it starts (the viewer and, unless
# another coordinator is given, the development stack: not the test
# programs, which ./scripts/test.sh builds) and starts the viewer against the
# local development stack (a coordinator with test hosts on 127.0.0.1:8080),
# which stops again when the viewer exits.
#
#   ./scripts/run.sh                         viewer + development stack
#   ./scripts/run.sh --coordinator URL       viewer against another coordinator, no stack
#   ./scripts/run.sh [...] -- ARGS           ARGS go to the viewer
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

coordinator=""
app_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --coordinator)
      [ $# -ge 2 ] || { echo "run.sh: --coordinator needs a URL" >&2; exit 2; }
      coordinator=$2; shift 2 ;;
    --coordinator=*) coordinator=${1#*=}; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; app_args+=("$@"); break ;;
    *) app_args+=("$1"); shift ;;
  esac
done
if [ -n "$coordinator" ]; then
  case "$coordinator" in
    http://?*|https://?*) ;;
    *) echo "run.sh: the coordinator URL must start with http:// or https://" >&2; exit 2 ;;
  esac
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != "offscreen" ]; then
  echo "No display to show the viewer on: run it from a desktop session, or without one as: xvfb-run -a ./scripts/run.sh" >&2
  exit 1
fi

"$root/scripts/install-deps.sh"
configure build/release "${release_flags[@]}"
# Only the programs this starts, with what they link (the engine, the user
# interface): the same build folder and flags as the test command, which
# builds the rest.
targets=(lumaphore_client)
[ -n "$coordinator" ] || targets+=(lumaphore_dev_stack)
build build/release --target "${targets[@]}"

app="$root/build/release/apps/lumaphore_client/shell/lumaphore_client"
stack="$root/build/release/tools/dev_stack/lumaphore_dev_stack"

# The viewer takes its coordinator from the environment and from its
# command line; both are set.
run_app() {
  local url=$1; shift
  LUMAPHORE_COORDINATOR_URL="$url" "$app" --coordinator "$url" "$@"
}

if [ -n "$coordinator" ]; then
  run_app "$coordinator" ${app_args[@]+"${app_args[@]}"}
  exit $?
fi

url="http://127.0.0.1:8080"
state_dir="${XDG_STATE_HOME:-${HOME:-/tmp}/.local/state}/Lumaphore"
# The viewer's own log lives here too: the folder and the stack's log are the
# user's alone, as the viewer makes them.
(umask 077 && mkdir -p "$state_dir")
chmod go-rwx "$state_dir"
stack_log="$state_dir/dev-stack.log"
(umask 077 && : >>"$stack_log")
chmod go-rwx "$stack_log"
# The stack keeps its accounts, tokens and devices there too, so the sign-in
# the viewer keeps still works on the next run.
"$stack" --port 8080 --state "$state_dir/dev-stack-state.json" >"$stack_log" 2>&1 &
stack_pid=$!
stop_stack() {
  if kill -0 "$stack_pid" 2>/dev/null; then
    kill -INT "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
}
trap stop_stack EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 200); do
  grep -q '^ready$' "$stack_log" 2>/dev/null && break
  if ! kill -0 "$stack_pid" 2>/dev/null; then
    echo "The development stack did not start:" >&2
    tail -n 5 "$stack_log" >&2
    if grep -q 'cannot listen' "$stack_log"; then
      echo "Port 8080 is taken (another development stack?): stop it, or run ./scripts/run.sh --coordinator URL" >&2
    fi
    exit 1
  fi
  sleep 0.1
done
grep -q '^ready$' "$stack_log" || { echo "The development stack did not answer in time; see $stack_log" >&2; exit 1; }
echo "Development stack on $url (log: $stack_log); sign in with any method, pairing codes approve themselves."

status=0
run_app "$url" ${app_args[@]+"${app_args[@]}"} || status=$?
exit "$status"
