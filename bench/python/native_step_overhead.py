"""Python cost of one native optimizer step per parameter.

The compact optimizers are given a library whose functions do nothing, so what is
timed is everything the optimizer does in Python around the native call: checks,
pointers, scalars and the call itself. Prints microseconds per parameter per step.

    .venv/bin/python bench/python/native_step_overhead.py
"""

import argparse
import statistics
import sys
import time
import types
from pathlib import Path

import torch

# The tensors that report is_cuda and the loader's stand-in, shared with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import kestravine.torch.optim as optim  # noqa: E402
from host_native import CudaLikeParameter, loader_handing_out  # noqa: E402


def do_nothing(*args):
    return 0


def null_library():
    handles = iter(range(0x1000, 1 << 40, 0x100))
    names = ["compact_eft_adam_step", "compact_eft_adam_destroy", "compact_eft_adam_init_weights",
             "compact_adam_step", "compact_adam_destroy", "compact_adam_load_weights",
             "eft_sgd_step", "eft_adam_step", "eft_adamw_step", "kestravine_eft_error_name"]
    lib = types.SimpleNamespace(**{name: do_nothing for name in names})
    lib.compact_eft_adam_create = lambda *args: next(handles)
    lib.compact_adam_create = lambda *args: next(handles)
    return lib


class CountingParameter(CudaLikeParameter):
    """Counts the attribute reads an optimizer makes on its parameters (not the
    __torch_function__ lookups that PyTorch makes on a subclass during each read)."""

    reads = 0

    def __getattribute__(self, name):
        if not name.startswith("__"):
            CountingParameter.reads += 1
        return super().__getattribute__(name)


def parameter_reads_per_step(make):
    """Attribute reads on a parameter in one native step of it."""
    param = CountingParameter(torch.zeros(64))
    param.grad = torch.ones(64)
    optimizer = make([param])
    optimizer.step()
    CountingParameter.reads = 0
    optimizer.step()
    return CountingParameter.reads


def stand_in_read_overhead_us(repeats=7, count=100000):
    """How much longer one attribute read (with its call, for a method) takes on the
    CUDA-reporting stand-in than on a real parameter, in microseconds."""
    real = torch.nn.Parameter(torch.zeros(64))
    stand_in = CudaLikeParameter(torch.zeros(64))

    def per_read(p):
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            for _ in range(count // 5):
                p.dtype, p.device, p._version, p.numel(), p.data_ptr()
            best = min(best, (time.perf_counter() - start) / count * 1e6)
        return best

    return per_read(stand_in) - per_read(real)


def per_parameter_microseconds(make, parameters, steps, repeats):
    params = [CudaLikeParameter(torch.zeros(64)) for _ in range(parameters)]
    for p in params:
        p.grad = torch.ones(64)
    optimizer = make(params)
    optimizer.step()  # handles made here, outside the timing
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(steps):
            optimizer.step()
        samples.append((time.perf_counter() - start) / (steps * parameters) * 1e6)
    return min(samples), statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parameters", type=int, default=100)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    lib = null_library()
    with loader_handing_out(lib, lib):
        report(args)


def report(args):
    optimizers = {
        "CompactEFTAdam": lambda params: optim.CompactEFTAdam(params, lr=1e-3),
        "CompactAdam": lambda params: optim.CompactAdam(params, lr=1e-3),
        "CompactAdam, weight decay": lambda params: optim.CompactAdam(params, lr=1e-3, weight_decay=0.01),
    }
    for name in ("SGD", "Adam", "AdamW"):
        optimizers[name] = (lambda cls: lambda params: cls(params, lr=1e-3))(getattr(optim, name))

    overhead = stand_in_read_overhead_us()
    print(f"Python cost of a native step, {args.parameters} parameters, library doing nothing")
    print("The parameters are CPU tensors that report CUDA. PyTorch makes an extra lookup on")
    print(f"such a subclass at each attribute read, about {overhead:.2f} us here; the last column")
    print("takes the step's counted reads of the parameter times that off the best time.")
    print(f"{'optimizer':<28} {'best us/param':>14} {'median us/param':>16} {'reads':>6} "
          f"{'real parameter, est.':>21}")
    for name, make in optimizers.items():
        best, median = per_parameter_microseconds(make, args.parameters, args.steps, args.repeats)
        reads = parameter_reads_per_step(make)
        print(f"{name:<28} {best:>14.2f} {median:>16.2f} {reads:>6} {best - reads * overhead:>21.2f}")


if __name__ == "__main__":
    main()
