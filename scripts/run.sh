#!/usr/bin/env bash
# Installs what is missing, builds, and starts the app (which starts the backend).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build.sh"
exec "${VANTORELLE_BUILD_DIR:-$root/build}/bin/vantorelle" "$@"
