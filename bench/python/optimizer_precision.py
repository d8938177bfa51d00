"""How far float32 training drifts from exact arithmetic: SGD, Adam and AdamW of
kestravine, natively (the host build of the EFT kernel library, whose kernels are
the GPU build's) and through their PyTorch fallbacks, and torch.optim in float32,
each against a float64 replay of torch.optim on the same gradients.

The problem makes rounding matter: weights near 1 (an ulp is 1.19e-7 there), lr
1e-5 and small noisy gradients, so that SGD's updates fall below half an ulp and
the weight decay of AdamW shrinks a weight by about one ulp per step.

The native path takes its hyper-parameters as float32 values, and neither 1e-5 nor
the default betas are float32 numbers: what separates its compensated weights from
the float64 replay is mostly that difference of the mathematics, not rounding.

    .venv/bin/python bench/python/optimizer_precision.py [--steps 100000] [--n 256]

The host builds come from KESTRAVINE_HOST_LIB_DIR, by default build/dev/native/host.
"""

import argparse
import ctypes
import os
import time
from pathlib import Path

import torch

import kestravine.torch.optim as optim
import kestravine.torch.utils as utils

REPO = Path(__file__).resolve().parents[2]

CASES = {
    "SGD": (optim.SGD, torch.optim.SGD, dict(lr=1e-5)),
    "Adam": (optim.Adam, torch.optim.Adam, dict(lr=1e-5)),
    "AdamW": (optim.AdamW, torch.optim.AdamW, dict(lr=1e-5, weight_decay=0.01)),
}


class HostTensor(torch.nn.Parameter):
    """A CPU parameter that reports is_cuda, so that the optimizers take their native
    path and hand its memory to the host build."""

    @property
    def is_cuda(self):
        return True


def load_eft_host_library():
    directory = Path(os.environ.get("KESTRAVINE_HOST_LIB_DIR", REPO / "build/dev/native/host"))
    # The runtime first: the library finds this very copy through its run path.
    ctypes.CDLL(str(directory / "libkestravine_host_runtime.so"))
    return utils.declare_eft_library(ctypes.CDLL(str(directory / "libkestravine_eft.so")))


def make_runs(name, start, host_lib):
    ours_cls, torch_cls, kwargs = CASES[name]
    runs = {}
    # Native: the loader hands out the host build while the optimizer is made.
    saved = optim.is_available, optim.get_lib
    optim.is_available, optim.get_lib = (lambda: True), (lambda: host_lib)
    try:
        p = HostTensor(start.clone())
        runs["native"] = (p, ours_cls([p], **kwargs))
    finally:
        optim.is_available, optim.get_lib = saved
    optim.is_available = lambda: False
    try:
        p = torch.nn.Parameter(start.clone())
        runs["fallback"] = (p, ours_cls([p], **kwargs))
    finally:
        optim.is_available = saved[0]
    p = torch.nn.Parameter(start.clone())
    runs["torch.optim float32"] = (p, torch_cls([p], foreach=False, **kwargs))
    p = torch.nn.Parameter(start.double())
    runs["float64"] = (p, torch_cls([p], foreach=False, **kwargs))
    return runs


def distances(runs):
    exact = runs["float64"][0].detach()
    native_p, native_opt = runs["native"]
    compensated = native_p.detach().double() + native_opt.state[native_p]["weight_comp"].double()
    result = {"native (weight)": (native_p.detach().double() - exact).abs().max().item(),
              "native (weight + weight_comp)": (compensated - exact).abs().max().item()}
    for key in ("fallback", "torch.optim float32"):
        result[key] = (runs[key][0].detach().double() - exact).abs().max().item()
    return result


def run(name, steps, n, checkpoints, host_lib):
    generator = torch.Generator().manual_seed(1)
    start = 1.0 + 0.01 * torch.rand(n, generator=generator)
    mean = 0.005 * (2 * torch.rand(n, generator=generator) - 1)
    runs = make_runs(name, start, host_lib)
    table = {}
    for step in range(1, steps + 1):
        grad = mean + 0.005 * torch.randn(n, generator=generator)
        for p, optimizer in runs.values():
            p.grad = grad.to(p.dtype)
            optimizer.step()
        if step in checkpoints:
            table[step] = distances(runs)
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--n", type=int, default=256, help="elements of the parameter")
    args = parser.parse_args()
    torch.set_num_threads(1)
    host_lib = load_eft_host_library()
    checkpoints = [s for s in (1_000, 10_000, 100_000) if s <= args.steps] or [args.steps]

    print(f"max |w - w_float64| over {args.n} weights near 1 (ulp 1.19e-07), lr 1e-5, "
          f"AdamW weight decay 0.01")
    header = f"{'optimizer':<7} {'path':<30}" + "".join(f"{f'{s:,} steps':>15}" for s in checkpoints)
    print(header)
    print("-" * len(header))
    for name in CASES:
        began = time.perf_counter()
        table = run(name, max(checkpoints), args.n, set(checkpoints), host_lib)
        for path in table[checkpoints[0]]:
            print(f"{name:<7} {path:<30}" + "".join(f"{table[s][path]:>15.3e}" for s in checkpoints))
        print(f"{'':<7} ({time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
