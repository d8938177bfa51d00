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

# The first executable CUDA tool `name` of: `preferred` (may be empty), PATH, the
# system toolkit, the one installed into the virtual environment.
_find_cuda_tool() {
  local name=$1 preferred=$2 c
  for c in "$preferred" "$(command -v "$name" 2>/dev/null)" "/usr/local/cuda/bin/$name" "$(_venv_cuda_bin)/$name"; do
    [[ -n "$c" && -x "$c" ]] && { echo "$c"; return 0; }
  done
  return 1
}

find_nvcc() { _find_cuda_tool nvcc "${CUDACXX:-}"; }
find_cuobjdump() { _find_cuda_tool cuobjdump ""; }
find_nvdisasm() { _find_cuda_tool nvdisasm ""; }
