#!/usr/bin/env bash
# scripts/run.sh builds the programs it starts and nothing else (the test
# programs are the test command's), starts them, and keeps the state folder
# the user's alone. Run on a copy of the scripts with a stand-in cmake that
# records what it is asked and makes stand-ins of the two programs; nothing
# is installed or built.
#   run_script_test.sh PROJECT_ROOT
set -euo pipefail
src=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/bin" "$work/state"
cp "$src/scripts/run.sh" "$src/scripts/common.sh" "$work/root/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$work/root/scripts/install-deps.sh"
chmod +x "$work/root/scripts/install-deps.sh"

cat > "$work/bin/cmake" <<SCRIPT
#!/usr/bin/env bash
# Configuring: nothing to do. Building: record the request, make the programs.
[ "\${1:-}" = "--build" ] || exit 0
printf '%s\n' "\$*" >> "$work/builds"
mkdir -p "\$2/apps/lumaphore_client/shell" "\$2/tools/dev_stack"
cat > "\$2/apps/lumaphore_client/shell/lumaphore_client" <<'APP'
#!/usr/bin/env bash
printf 'client %s %s\n' "\$LUMAPHORE_COORDINATOR_URL" "\$*" >> "$work/ran"
: > "$work/client-done"
APP
cat > "\$2/tools/dev_stack/lumaphore_dev_stack" <<'STACK'
#!/usr/bin/env bash
printf 'stack %s\n' "\$*" >> "$work/ran"
echo ready
# Started in the background, it may not see the interrupt that stops it: it
# ends once the client did (bounded, in case the client never runs).
for ((i = 0; i < 600; i++)); do [ -e "$work/client-done" ] && exit 0; sleep 0.05; done
STACK
chmod +x "\$2/apps/lumaphore_client/shell/lumaphore_client" "\$2/tools/dev_stack/lumaphore_dev_stack"
SCRIPT
chmod +x "$work/bin/cmake"

fail() { echo "FAIL: $*" >&2; for f in builds ran; do echo "--- $f" >&2; cat "$work/$f" >&2 2>/dev/null || true; done; exit 1; }
run() {
  rm -f "$work/builds" "$work/ran" "$work/client-done"
  (umask 022 && PATH="$work/bin:$PATH" XDG_STATE_HOME="$work/state" QT_QPA_PLATFORM=offscreen \
    timeout 60 bash "$work/root/scripts/run.sh" "$@" > "$work/out" 2>&1) || fail "run.sh $* failed: $(cat "$work/out")"
}

# 1. With the development stack: the client and the stack, nothing else.
run -- --extra
[ "$(wc -l < "$work/builds")" -eq 1 ] || fail "more than one build"
grep -qE -- "--target lumaphore_client lumaphore_dev_stack$" "$work/builds" || fail "not just the two programs built"
grep -qx "stack --port 8080 --state $work/state/Lumaphore/dev-stack-state.json" "$work/ran" ||
  fail "stack not started, or not with its state file in the state folder"
grep -qx "client http://127.0.0.1:8080 --coordinator http://127.0.0.1:8080 --extra" "$work/ran" || fail "client not started"
# The state folder (the viewer's log lives there too) and the stack's log.
[ "$(stat -c %a "$work/state/Lumaphore")" = 700 ] || fail "state folder is $(stat -c %a "$work/state/Lumaphore")"
[ "$(stat -c %a "$work/state/Lumaphore/dev-stack.log")" = 600 ] || fail "stack log is not 600"

# 2. Another coordinator: the client only.
run --coordinator https://coord.example
grep -qE -- "--target lumaphore_client$" "$work/builds" || fail "not just the client built"
if grep -q '^stack' "$work/ran"; then fail "the stack started"; fi
grep -qx "client https://coord.example --coordinator https://coord.example" "$work/ran" || fail "client not started"

echo "run.sh builds and starts only what it runs"
