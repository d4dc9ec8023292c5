#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the viewer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$root/scripts/install-deps.sh"

configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build/release" -j "$jobs"

app="$root/build/release/apps/lumaphore_client/shell/lumaphore_client"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Everything is built; the application itself is not built yet."
