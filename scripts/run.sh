#!/usr/bin/env bash
# Installs what is missing, builds the app, its backend and the client tool without the
# test-only automation driver, and starts the app (which starts the backend). The build has a
# folder of its own, build-run/ (or VANTORELLE_RUN_BUILD_DIR), so the test build in build/ is
# not configured back and forth.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTORELLE_RUN_BUILD_DIR:-$root/build-run}
VANTORELLE_BUILD_DIR=$build VANTORELLE_TEST_HOOKS=OFF \
    "$root/scripts/build.sh" vantorelle VantorelleBackend vantorelle-connect
exec "$build/bin/vantorelle" "$@"
