#!/usr/bin/env bash
# Builds and installs the package into the project's virtual environment, with the
# host runtime, host builds, native tests and benchmarks in build/dev.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/lib/common.sh

args=(-Cbuild-dir="$BUILD_DIR" -Ccmake.define.KESTRAVINE_BUILD_TESTS=ON)
if nvcc_path=$(find_nvcc); then
  args+=(-Ccmake.define.CMAKE_CUDA_COMPILER="$nvcc_path")
else
  echo "nvcc not found: building the host libraries only (no GPU build)"
fi
if cuobjdump_path=$(find_cuobjdump); then
  args+=(-Ccmake.define.KESTRAVINE_CUOBJDUMP="$cuobjdump_path")
fi

log "building (build directory $BUILD_DIR)"
PATH="$VENV/bin:$PATH" "$VENV/bin/pip" install -q --no-build-isolation --no-deps "${args[@]}" .
if ! ls "$BUILD_DIR"/native/gpu/lib*.so >/dev/null 2>&1; then
  log "NOTE: the GPU libraries were not built (no nvcc): only the PyTorch fallbacks and the host builds for tests exist"
fi
