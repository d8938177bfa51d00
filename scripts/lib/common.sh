# Shared settings of the project's scripts (sourced, not run).
VENV="${KESTRAVINE_VENV:-$ROOT/.venv}"
BUILD_DIR="$ROOT/build/dev"
ASAN_BUILD_DIR="$ROOT/build/asan"

# The CUDA 13.0 compiler, runtime headers and static runtime from the package index,
# for machines without a toolkit.
CUDA_COMPILER_PACKAGES=(nvidia-cuda-nvcc==13.0.88 nvidia-cuda-crt==13.0.88 nvidia-nvvm==13.0.88
                        nvidia-cuda-runtime==13.0.96 nvidia-cuda-cccl==13.0.85)
CUDA_OBJDUMP_PACKAGES=(nvidia-cuda-cuobjdump)
# The disassembler that `cuobjdump -sass` runs (bench/python/sass_main_path.py reads its output).
CUDA_NVDISASM_PACKAGES=(nvidia-cuda-nvdisasm)

log() { printf '[kestravine] %s\n' "$*" >&2; }

_venv_cuda_bin() { ls -d "$VENV"/lib/python3*/site-packages/nvidia/cu13/bin 2>/dev/null | head -n 1; }

find_nvcc() {
  local c
  for c in "${CUDACXX:-}" "$(command -v nvcc 2>/dev/null)" /usr/local/cuda/bin/nvcc "$(_venv_cuda_bin)/nvcc"; do
    [[ -n "$c" && -x "$c" ]] && { echo "$c"; return 0; }
  done
  return 1
}

find_cuobjdump() {
  local c
  for c in "$(command -v cuobjdump 2>/dev/null)" /usr/local/cuda/bin/cuobjdump "$(_venv_cuda_bin)/cuobjdump"; do
    [[ -n "$c" && -x "$c" ]] && { echo "$c"; return 0; }
  done
  return 1
}

find_nvdisasm() {
  local c
  for c in "$(command -v nvdisasm 2>/dev/null)" /usr/local/cuda/bin/nvdisasm "$(_venv_cuda_bin)/nvdisasm"; do
    [[ -n "$c" && -x "$c" ]] && { echo "$c"; return 0; }
  done
  return 1
}
