#!/usr/bin/env bash
# Runs every test: native tests with CTest, Python tests with pytest. Installs what
# is missing and builds first.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/lib/common.sh

scripts/setup.sh --deps
scripts/build.sh

log "native tests"
"$VENV/bin/ctest" --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

log "Python tests"
cd "$ROOT/tests/python"
KESTRAVINE_HOST_LIB_DIR="$BUILD_DIR/native/host" "$VENV/bin/python" -m pytest -q "$ROOT/tests/python"
