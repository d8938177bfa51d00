#!/usr/bin/env python3
"""Instruction budget of the GPU kernels, read from the machine code of the GPU build.

For every kernel below and every architecture in the libraries, prints the number
of warp instructions on the kernel's main path (from its entry to its first
unconditional EXIT, the path a warp of 32 present elements runs), the bytes the
kernel moves per element, and the time that implies next to a fused float32 Adam
step (28 bytes per element, memory-bound) on an A100 40 GB and an H100 SXM at 1.83 GHz;
then the same for each GPU on its own machine code, with two variants beside them that
move the figures: the A100 80 GB (more bandwidth) and the H100 at its boost clock.

A warp issues one instruction per scheduler and clock, so a kernel keeps pace with
memory only while its instructions per 32 elements stay under
    A100 40 GB:          32 x 108 SMs x 4 schedulers x 1.41 GHz / 1.555 TB/s = 12.53
    A100 80 GB:          32 x 108 SMs x 4 schedulers x 1.41 GHz / 2.039 TB/s =  9.56
    H100 SXM, 1.83 GHz:  32 x 132 SMs x 4 schedulers x 1.83 GHz / 3.35 TB/s  =  9.23
    H100 SXM, 1.98 GHz:  32 x 132 SMs x 4 schedulers x 1.98 GHz / 3.35 TB/s  =  9.99
per byte per element (the issue floor), and its modelled time is the larger of its
memory time and its issue time.

Usage: bench/python/sass_main_path.py [--build-dir build/dev] [--cuobjdump PATH]
Needs cuobjdump and nvdisasm (scripts/setup.sh installs both when missing).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

FUSED_FP32_ADAM_BYTES = 28.0  # reads p, g, m, v; writes p, m, v


@dataclass(frozen=True)
class Gpu:
    name: str
    arch: str  # the machine code it runs
    sms: int
    clock_ghz: float
    bandwidth_tb_s: float

    @property
    def instructions_per_byte(self) -> float:
        """Warp instructions per 32 elements that issue in the time one byte per
        element moves: 32 elements x SMs x 4 schedulers x clock / memory bandwidth."""
        return 32 * self.sms * 4 * self.clock_ghz * 1e9 / (self.bandwidth_tb_s * 1e12)


A100 = Gpu("A100 40 GB", "sm_80", 108, 1.41, 1.555)
H100 = Gpu("H100 SXM 1.83 GHz", "sm_90", 132, 1.83, 3.35)
# The figures of the first table; the second adds these variants of the same chips.
GPUS = (A100, H100)
VARIANTS = (Gpu("A100 80 GB", "sm_80", 108, 1.41, 2.039),
            Gpu("H100 SXM 1.98 GHz", "sm_90", 132, 1.98, 3.35))


@dataclass(frozen=True)
class Kernel:
    library: str
    name: str
    variant: str
    bytes_per_element: float
    template_args: str = ""  # mangled template arguments that pick one instantiation


def _state_bytes(fp16=2.0, fp4=0.5, int2=0.25, scale=4.0 / 16):
    """Bytes per element of a weight (FP16 + FP4 residual) and two FP4 + INT2 moments."""
    return fp16 + (fp4 + scale) + 2 * (fp4 + scale + int2 + scale)


COMPACT_STATE = _state_bytes()  # 5.25
KERNELS = (
    # gradient and compensation read; weights and compensation written; the state both ways
    Kernel("kestravine_compact_eft", "compact_eft_adam_kernel", "", 4 + 4 + 4 + 4 + 2 * COMPACT_STATE),
    # weights read; FP16 weight, residual codes and scales, cleared compensation written
    Kernel("kestravine_compact_eft", "compact_eft_init_kernel", "", 4 + 2 + 0.5 + 0.25 + 4),
    # gradient read, parameter written, the state both ways; error feedback adds 12 bits
    # (the steady-state instantiations <error feedback, from parameter = false>)
    Kernel("kestravine_eft", "compact_adam_kernel", "no error feedback", 4 + 4 + 2 * COMPACT_STATE, "ILb0ELb0E"),
    Kernel("kestravine_eft", "compact_adam_kernel", "error feedback", 4 + 4 + 2 * (COMPACT_STATE + 1.5),
           "ILb1ELb0E"),
    # compensated Adam and AdamW: seven float32 tensors read, six written
    Kernel("kestravine_eft", "eft_adam_kernel", "", 7 * 4 + 6 * 4),
    Kernel("kestravine_eft", "eft_adamw_kernel", "", 7 * 4 + 6 * 4),
    # compensated SGD: weight, compensation and gradient read; weight and compensation written
    Kernel("kestravine_eft", "eft_sgd_kernel", "", 3 * 4 + 2 * 4),
)


def find_cuobjdump(given: str, build_dir: Path) -> str:
    candidates = [given] if given else []
    cache = build_dir / "CMakeCache.txt"
    if cache.exists():
        match = re.search(r"^KESTRAVINE_CUOBJDUMP:FILEPATH=(.+)$", cache.read_text(), re.M)
        if match:
            candidates.append(match.group(1).strip())
    candidates += [shutil.which("cuobjdump") or "", "/usr/local/cuda/bin/cuobjdump"]
    candidates += [str(p) for p in ROOT.glob(".venv/lib/python3*/site-packages/nvidia/cu*/bin/cuobjdump")]
    for c in candidates:
        if c and os.access(c, os.X_OK):
            return c
    sys.exit("cuobjdump not found: run scripts/setup.sh --deps")


def tool_environment(cuobjdump: str) -> dict:
    """cuobjdump finds nvdisasm on PATH: put the directory that holds it first."""
    env = dict(os.environ)
    dirs = [str(Path(cuobjdump).parent)]
    dirs += [str(p.parent) for p in ROOT.glob(".venv/lib/python3*/site-packages/nvidia/cu*/bin/nvdisasm")]
    found = [d for d in dirs if os.access(os.path.join(d, "nvdisasm"), os.X_OK)]
    if not found and not shutil.which("nvdisasm"):
        sys.exit("nvdisasm not found (cuobjdump -sass needs it): run scripts/setup.sh --deps")
    env["PATH"] = os.pathsep.join(found + [env.get("PATH", "")])
    return env


def disassemble(cuobjdump: str, library: Path, env: dict) -> dict[tuple[str, str], list[str]]:
    """Instruction texts of every function of every architecture: {(arch, mangled name): [...]}."""
    listing = subprocess.run([cuobjdump, "-sass", str(library)], check=True, capture_output=True,
                             text=True, env=env).stdout
    functions: dict[tuple[str, str], list[str]] = {}
    arch, current = None, None
    for line in listing.splitlines():
        if m := re.match(r"\s*arch = (sm_\d+)", line):
            arch = m.group(1)
        elif m := re.match(r"\s*Function : (\S+)", line):
            current = functions.setdefault((arch, m.group(1)), [])
        elif current is not None and (m := re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+(.*?)\s*;", line)):
            current.append(m.group(1))
    return functions


def main_path_length(instructions: list[str]) -> int:
    """Instructions from the entry to the first EXIT without a predicate, that EXIT included."""
    for k, text in enumerate(instructions):
        if re.fullmatch(r"EXIT", text.strip()):
            return k + 1
    raise ValueError("no unconditional EXIT")


def kernel_matches(mangled: str, kernel: Kernel) -> bool:
    """A mangled name spells each identifier as its length followed by its letters."""
    return re.search(rf"(?<!\d){len(kernel.name)}{kernel.name}{kernel.template_args}", mangled) is not None


def label(kernel: Kernel) -> str:
    return kernel.name + (f" ({kernel.variant})" if kernel.variant else "")


def short(gpu: Gpu) -> str:
    return gpu.name.split()[0]


def floor(kernel: Kernel, gpu: Gpu) -> float:
    """Instructions per 32 elements at which the kernel's issue time equals its memory time."""
    return gpu.instructions_per_byte * kernel.bytes_per_element


def times_fp32_adam(count: int, kernel: Kernel, gpu: Gpu) -> float:
    """Modelled time of the kernel, max(memory time, issue time), over a fused float32
    Adam step's memory time."""
    issue_bytes = count / gpu.instructions_per_byte
    return max(kernel.bytes_per_element, issue_bytes) / FUSED_FP32_ADAM_BYTES


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "dev")
    parser.add_argument("--cuobjdump", default="")
    args = parser.parse_args()

    gpu_dir = args.build_dir / "native" / "gpu"
    if not gpu_dir.is_dir():
        sys.exit(f"no GPU build in {gpu_dir}: build with nvcc first (scripts/build.sh)")
    cuobjdump = find_cuobjdump(args.cuobjdump, args.build_dir)
    env = tool_environment(cuobjdump)

    listings = {}
    for lib in sorted({k.library for k in KERNELS}):
        path = gpu_dir / f"lib{lib}.so"
        listings[lib] = disassemble(cuobjdump, path, env) if path.exists() else {}

    counts = {}  # (kernel, arch): main path length
    header = (f"{'kernel':<44} {'arch':<6} {'instr/32':>8} {'B/elem':>7} "
              + " ".join(f"{short(g) + ' floor':>11} {short(g) + ' x fp32':>11}" for g in GPUS))
    print("Main path of each kernel (warp instructions per 32 elements), bytes per element, and")
    print(f"modelled time against a fused float32 Adam step ({FUSED_FP32_ADAM_BYTES:g} B/element, memory-bound)")
    print(f"on an {A100.name} ({A100.bandwidth_tb_s:g} TB/s) and an {H100.name} ({H100.bandwidth_tb_s:g} TB/s).")
    print("floor = instructions per 32 elements at which issue time equals memory time;")
    print("x fp32 = max(memory time, issue time) / fused float32 Adam's memory time.")
    print("An A100 runs the sm_80 code, an H100 the sm_90 code; the other rows model those GPUs")
    print("with another architecture's count, for comparison only.")
    print(header)
    print("-" * len(header))
    for kernel in KERNELS:
        found = sorted((arch, fn) for (arch, fn) in listings[kernel.library] if kernel_matches(fn, kernel))
        if not found:
            print(f"{label(kernel):<44} not in lib{kernel.library}.so")
            continue
        for arch, fn in found:
            count = main_path_length(listings[kernel.library][(arch, fn)])
            counts[kernel, arch] = count
            cells = [f"{floor(kernel, gpu):>11.0f} {times_fp32_adam(count, kernel, gpu):>10.2f}x" for gpu in GPUS]
            print(f"{label(kernel):<44} {arch:<6} {count:>8} {kernel.bytes_per_element:>7.2f} " + " ".join(cells))

    gpus = GPUS + VARIANTS
    print()
    print("Each GPU on its own code: x fp32, and the main path as a share of the issue floor")
    print("(above 100 %: bound by instruction issue; below: by memory). Issue floor per byte per element:")
    for g in gpus:
        print(f"  {g.name:<20} {g.instructions_per_byte:6.2f}  ({g.sms} SMs, {g.clock_ghz:g} GHz, "
              f"{g.bandwidth_tb_s:g} TB/s)")
    header = f"{'kernel':<44} " + " ".join(f"{g.name + ', ' + g.arch:>25}" for g in gpus)
    print(header)
    print("-" * len(header))
    for kernel in KERNELS:
        cells = []
        for gpu in gpus:
            count = counts.get((kernel, gpu.arch))
            if count is None:
                cells.append(f"{'not built':>25}")
                continue
            share = count / floor(kernel, gpu) * 100
            cells.append(f"{times_fp32_adam(count, kernel, gpu):>17.2f}x {share:>5.0f}%")
        print(f"{label(kernel):<44} " + " ".join(cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
