"""Python cost of one native optimizer step per parameter.

Every optimizer makes its real calls into the host builds of the native libraries,
through the same ctypes functions the loader declares, with a count of 0 elements:
the library checks its arguments and returns without launching a kernel. What is
timed is then everything a step costs on the CPU apart from the kernel: the checks,
pointers and scalars in Python and the foreign call with its argument conversion.

How each call gets its count of 0 while the optimizer's own path stays that of a
64-element parameter:

- SGD, Adam, AdamW pass the count that they keep for each parameter from step to
  step; after the first step it is set to 0.
- CompactAdam's records are made for 0 elements (its step takes the count from the
  record). CompactEFTAdam's library launches even for 0 elements, which an empty
  grid makes fail, so its calls go to the compact Adam functions of the EFT
  library, whose C signatures are the same: the same call cost.

The runtime's launch counter is checked: a timing that ran a kernel is an error.

Not counted: the parameters are CPU tensors that report CUDA and carry no device
index, so the guard that makes a CUDA parameter's device current and orders the
legacy default stream with PyTorch's current one (torch.cuda.device, the stream
look-ups) is skipped; it needs a real GPU. On the other side, each attribute read of
such a subclass costs PyTorch an extra look-up that a real parameter does not.

Prints, for each optimizer, the least, median and largest microseconds per parameter
and step over --runs runs (each run steps every optimizer in turn, so a change of the
machine's load reaches all of them).

    .venv/bin/python bench/python/native_step_overhead.py [--runs 5]

The host builds come from KESTRAVINE_HOST_LIB_DIR, by default build/dev/native/host.
"""

import argparse
import ctypes
import gc
import statistics
import sys
import time
import types
from pathlib import Path

import torch

# The host builds, the tensors that report is_cuda and the loader's stand-in, shared
# with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import kestravine.torch.optim as optim  # noqa: E402
from host_native import CudaLikeParameter, load_host_libraries, loader_handing_out  # noqa: E402

ELEMENTS = 64  # of each parameter, as the optimizer sees it


def zero_count_libraries(libs):
    """The EFT kernel library and a compact EFT library whose records hold 0 elements:
    every other function is the host build's own ctypes function."""
    eft = libs.eft
    names = ["eft_sgd_step", "eft_adam_step", "eft_adamw_step", "compact_adam_step",
             "compact_adam_destroy", "compact_adam_load_weights", "kestravine_eft_error_name"]
    eft_lib = types.SimpleNamespace(**{name: getattr(eft, name) for name in names})
    # Made once per parameter, before any timing: a Python wrapper costs nothing there.
    eft_lib.compact_adam_create = lambda count, use_ef: eft.compact_adam_create(0, use_ef)
    compact_eft_lib = types.SimpleNamespace(
        compact_eft_adam_create=lambda count: eft.compact_adam_create(0, 0),
        compact_eft_adam_step=eft.compact_adam_step,
        compact_eft_adam_init_weights=eft.compact_adam_load_weights,
        compact_eft_adam_destroy=eft.compact_adam_destroy,
    )
    return eft_lib, compact_eft_lib


def zero_kept_counts(optimizer):
    """Sets to 0 the element count that SGD, Adam and AdamW keep, as the libraries'
    int, among the call arguments of each parameter; the number of counts set."""
    done = 0
    for entry in getattr(optimizer, "_native_args", {}).values():
        for value in gc.get_referents(entry):
            if type(value) is ctypes.c_int and value.value == ELEMENTS:
                value.value = 0
                done += 1
    return done


class Subject:
    """One optimizer over its own parameters, stepped once (records and call arguments
    made) before it is timed."""

    def __init__(self, make, parameters):
        self.params = [CudaLikeParameter(torch.zeros(ELEMENTS)) for _ in range(parameters)]
        for p in self.params:
            p.grad = torch.ones(ELEMENTS)
        self.optimizer = make(self.params)
        self.optimizer.step()
        if hasattr(self.optimizer, "_native_args"):
            if zero_kept_counts(self.optimizer) != parameters:
                sys.exit(f"{type(self.optimizer).__name__}: no element count to set to 0 "
                         "among the kept call arguments; the benchmark needs updating")
        self.optimizer.step()  # with the counts of 0: the same path as every timed step

    def per_parameter_microseconds(self, steps):
        start = time.perf_counter()
        for _ in range(steps):
            self.optimizer.step()
        return (time.perf_counter() - start) / (steps * len(self.params)) * 1e6


def optimizers():
    made = {
        "CompactEFTAdam": lambda params: optim.CompactEFTAdam(params, lr=1e-3),
        "CompactAdam": lambda params: optim.CompactAdam(params, lr=1e-3),
        "CompactAdam, weight decay":
            lambda params: optim.CompactAdam(params, lr=1e-3, weight_decay=0.01),
    }
    for name in ("SGD", "Adam", "AdamW"):
        made[name] = (lambda cls: lambda params: cls(params, lr=1e-3))(getattr(optim, name))
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parameters", type=int, default=100)
    parser.add_argument("--steps", type=int, default=200, help="steps of each optimizer per run")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    libs = load_host_libraries()
    with loader_handing_out(*zero_count_libraries(libs)):
        subjects = {name: Subject(make, args.parameters) for name, make in optimizers().items()}
        launches = libs.runtime.host_runtime_launch_count()
        samples = {name: [] for name in subjects}
        for _ in range(args.runs):
            for name, subject in subjects.items():
                samples[name].append(subject.per_parameter_microseconds(args.steps))
        if libs.runtime.host_runtime_launch_count() != launches:
            sys.exit("a timed step launched a kernel: the counts did not reach the libraries as 0")

    print(f"Python cost of a native step, us per parameter: {args.parameters} parameters x "
          f"{args.steps} steps, {args.runs} runs;")
    print("real calls into the host builds with 0 elements; the CUDA device and stream guard "
          "not counted")
    print(f"{'optimizer':<32} {'min':>7} {'median':>7} {'max':>7}")
    for name, values in samples.items():
        print(f"{name:<32} {min(values):>7.2f} {statistics.median(values):>7.2f} "
              f"{max(values):>7.2f}")


if __name__ == "__main__":
    main()
