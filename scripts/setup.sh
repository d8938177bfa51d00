#!/usr/bin/env bash
# Sets up a fresh machine for kestravine, builds it and runs the main job.
#   scripts/setup.sh          everything, then the demo
#   scripts/setup.sh --deps   only install what is missing (used by scripts/test.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/lib/common.sh

DEPS_ONLY=0
[[ "${1:-}" == "--deps" ]] && DEPS_ONLY=1

# ---- system packages -------------------------------------------------------------
SYSTEM_PACKAGES=(build-essential libboost-context-dev libgtest-dev valgrind binutils)
missing=()
for pkg in "${SYSTEM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  log "installing system packages: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ---- project virtual environment -----------------------------------------------------
if [[ ! -x "$VENV/bin/python" ]]; then
  log "creating virtual environment in $VENV"
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install -q --upgrade pip
fi
# pip installs only what is missing or does not match; on an environment that is up
# to date it only looks (about a second).
PY_PACKAGES=(torch==2.13.0 "cython>=3.0" "scikit-build-core>=0.10" "cmake>=3.24" ninja pytest numpy)
"$VENV/bin/pip" install -q "${PY_PACKAGES[@]}"

# ---- CUDA compiler and device-image tools ------------------------------------------------
# nvcc from the machine when it has one; otherwise the toolkit's compiler from the
# Python package index. cuobjdump likewise, to inspect the device images, and the
# nvdisasm that its machine-code listing (-sass) needs.
if ! find_nvcc >/dev/null; then
  log "nvcc not found: installing the CUDA compiler into the virtual environment"
  if "$VENV/bin/pip" install -q "${CUDA_COMPILER_PACKAGES[@]}"; then
    # The wheels put headers and libraries at the top of the toolkit folder; nvcc
    # looks for them under targets/<arch>-linux, as in a regular toolkit install.
    cuda_top="$(dirname "$(_venv_cuda_bin)")"
    target="$cuda_top/targets/$(uname -m)-linux"
    mkdir -p "$target"
    ln -sfn ../../include "$target/include"
    ln -sfn ../../lib "$target/lib"
    ln -sfn lib "$cuda_top/lib64"
  else
    log "could not install the CUDA compiler; the GPU build will be skipped"
  fi
fi
if ! find_cuobjdump >/dev/null; then
  "$VENV/bin/pip" install -q "${CUDA_OBJDUMP_PACKAGES[@]}" \
    || log "could not install cuobjdump; device images will not be inspected"
fi
if ! find_nvdisasm >/dev/null; then
  "$VENV/bin/pip" install -q "${CUDA_NVDISASM_PACKAGES[@]}" \
    || log "could not install nvdisasm; machine code will not be listed"
fi

((DEPS_ONLY)) && exit 0

# ---- build and main job ------------------------------------------------------------------
scripts/build.sh
log "running the main job"
"$VENV/bin/python" scripts/demo.py
