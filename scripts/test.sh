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

log "native tests under AddressSanitizer and UBSan"
"$VENV/bin/cmake" -S "$ROOT" -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
  -DKESTRAVINE_BUILD_TESTS=ON -DKESTRAVINE_GPU_BUILD=OFF -DKESTRAVINE_SANITIZE=ON >/dev/null
"$VENV/bin/cmake" --build "$ASAN_BUILD_DIR" >/dev/null
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$VENV/bin/ctest" --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$(nproc)"

log "Python tests"
cd "$ROOT/tests/python"
KESTRAVINE_HOST_LIB_DIR="$BUILD_DIR/native/host" "$VENV/bin/python" -m pytest -q "$ROOT/tests/python"
