"""Python cost of one native optimizer step per parameter.

The compact optimizers are given a library whose functions do nothing, so what is
timed is everything the optimizer does in Python around the native call: checks,
pointers, scalars and the call itself. Prints microseconds per parameter per step.

    .venv/bin/python bench/python/native_step_overhead.py
"""

import argparse
import statistics
import time
import types

import torch

import kestravine.torch.optim as optim
import kestravine.torch.utils as utils


class CudaLikeParameter(torch.nn.Parameter):
    """A CPU parameter that reports is_cuda, so the native path takes it."""

    @property
    def is_cuda(self):
        return True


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
    utils._load_compact_eft_lib = lambda: lib
    utils.get_lib = lambda: lib
    utils.is_available = lambda: True
    optim.get_lib = utils.get_lib
    optim.is_available = utils.is_available

    optimizers = {
        "CompactEFTAdam": lambda params: optim.CompactEFTAdam(params, lr=1e-3),
        "CompactAdam": lambda params: optim.CompactAdam(params, lr=1e-3),
        "CompactAdam, weight decay": lambda params: optim.CompactAdam(params, lr=1e-3, weight_decay=0.01),
    }
    for name in ("SGD", "Adam", "AdamW"):
        optimizers[name] = (lambda cls: lambda params: cls(params, lr=1e-3))(getattr(optim, name))

    print(f"Python cost of a native step, {args.parameters} parameters, library doing nothing")
    print("(the parameters are CPU tensors that report CUDA: attribute reads on such a")
    print(" subclass cost about 0.2-0.3 us more each than on a real parameter)")
    print(f"{'optimizer':<28} {'best us/param':>14} {'median us/param':>16}")
    for name, make in optimizers.items():
        try:
            best, median = per_parameter_microseconds(make, args.parameters, args.steps, args.repeats)
        except NotImplementedError:
            print(f"{name:<28} {'(not built)':>14}")
            continue
        print(f"{name:<28} {best:>14.2f} {median:>16.2f}")


if __name__ == "__main__":
    main()
