"""The host builds of the native libraries standing in for the GPU builds, and tensors
that claim to be on CUDA while their memory stays on the CPU, where the host runtime
reads it: how the Python tests (through the fixtures of conftest.py) and the
benchmarks in bench/python reach the native paths on a machine without a GPU.

The optimizers and operations take their native path for a CUDA float32 tensor when
the loader hands them a library. Here the loader hands out the host builds (the same
kernels, compiled against the host runtime), from the directory in
KESTRAVINE_HOST_LIB_DIR, by default the development build's ``build/dev/native/host``.
"""

import contextlib
import ctypes
import importlib
import os
import types
from pathlib import Path

import torch

import kestravine.torch.utils as utils

REPO = Path(__file__).resolve().parents[2]
DEFAULT_HOST_LIB_DIR = REPO / "build" / "dev" / "native" / "host"

HOST_LIBRARIES = {
    "eft": "libkestravine_eft.so",
    "compact_eft": "libkestravine_compact_eft.so",
    "runtime": "libkestravine_host_runtime.so",
}

# Modules that bind the loader's functions by name when they execute.
LOADER_CLIENTS = ("kestravine.torch.optim", "kestravine.torch.functional")


def host_lib_dir():
    return Path(os.environ.get("KESTRAVINE_HOST_LIB_DIR", DEFAULT_HOST_LIB_DIR))


# ---- tensors that report is_cuda ---------------------------------------------------------


class CudaLikeTensor(torch.Tensor):
    """A CPU tensor that reports is_cuda, so native paths take it; results of
    operations on it are CudaLikeTensors too."""

    @property
    def is_cuda(self):
        return True


class CudaLikeParameter(torch.nn.Parameter):
    """A CPU parameter that reports is_cuda."""

    @property
    def is_cuda(self):
        return True


def cuda_like(tensor):
    return tensor.as_subclass(CudaLikeTensor)


def cuda_parameter(tensor, requires_grad=True):
    return CudaLikeParameter(tensor, requires_grad)


# ---- host builds ----------------------------------------------------------------------------


def declare_host_runtime(lib):
    """The host runtime's test controls and counters, and the runtime calls that
    callers look at."""
    signatures = {
        "host_runtime_bytes_allocated": ([], ctypes.c_size_t),
        "host_runtime_live_allocations": ([], ctypes.c_size_t),
        "host_runtime_fail_nth_malloc": ([ctypes.c_int], None),
        "host_runtime_fail_nth_launch": ([ctypes.c_int, ctypes.c_int], None),
        "host_runtime_launch_count": ([], ctypes.c_ulonglong),
        "cudaGetLastError": ([], ctypes.c_int),
        "cudaPeekAtLastError": ([], ctypes.c_int),
        "cudaDeviceReset": ([], ctypes.c_int),
        "cudaGetErrorString": ([ctypes.c_int], ctypes.c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        utils._declare(lib, name, argtypes, restype)
    return lib


_loaded = {}


def load_host_libraries(directory=None):
    """The three host libraries in `directory` (by default host_lib_dir()), declared
    as the loader declares the GPU builds; loaded once per directory.

    Raises FileNotFoundError naming the libraries that are missing.
    """
    directory = Path(directory) if directory is not None else host_lib_dir()
    if directory not in _loaded:
        paths = {key: directory / name for key, name in HOST_LIBRARIES.items()}
        missing = [str(path) for path in paths.values() if not path.is_file()]
        if missing:
            raise FileNotFoundError(f"host builds not found: {', '.join(missing)}")
        # The runtime first: the libraries find this very copy through their run path.
        runtime = declare_host_runtime(ctypes.CDLL(str(paths["runtime"])))
        _loaded[directory] = types.SimpleNamespace(
            directory=directory,
            runtime=runtime,
            eft=utils.declare_eft_library(ctypes.CDLL(str(paths["eft"]))),
            compact_eft=utils.declare_compact_eft_library(ctypes.CDLL(str(paths["compact_eft"]))),
        )
    return _loaded[directory]


# ---- what the loader hands out -----------------------------------------------------------
#
# Each is given as the (module, name, value) assignments that make it, so that the
# tests set them with pytest's monkeypatch, which undoes every change of a test in
# one order, and the benchmarks with `replaced`.


def _loader_clients():
    modules = []
    for module_name in LOADER_CLIENTS:
        try:
            modules.append(importlib.import_module(module_name))
        except ImportError:
            continue
    return modules


def loader_replacements(eft, compact_eft):
    """The loader (and the names that the optimizer and functional modules bound from
    it) handing out these two libraries; None stands for one that cannot be had."""

    def get_lib():
        if eft is None:
            raise OSError("no EFT kernel library")
        return eft

    def is_available():
        return eft is not None

    bound = {"get_lib": get_lib, "is_available": is_available}
    assignments = [(utils, name, value) for name, value in bound.items()]
    assignments.append((utils, "_load_compact_eft_lib", lambda: compact_eft))
    assignments += [(module, name, value) for module in _loader_clients()
                    for name, value in bound.items()]
    return assignments


def client_replacements(eft):
    """Only the names that the optimizer and functional modules bound from the loader
    handing out `eft` as the EFT kernel library; the loader itself stays as it is."""
    bound = {"get_lib": lambda: eft, "is_available": lambda: True}
    return [(module, name, value) for module in _loader_clients()
            for name, value in bound.items()]


@contextlib.contextmanager
def replaced(assignments):
    """Makes each (module, name, value) assignment while active, and puts every
    original back."""
    saved = []
    try:
        for module, name, value in assignments:
            saved.append((module, name, getattr(module, name)))
            setattr(module, name, value)
        yield
    finally:
        for module, name, original in reversed(saved):
            setattr(module, name, original)


def loader_handing_out(eft, compact_eft):
    """While active, the loader hands out these two libraries (None: one that cannot
    be had)."""
    return replaced(loader_replacements(eft, compact_eft))


def native_paths(libs):
    """While active, the loader hands out the host builds in `libs`."""
    return loader_handing_out(libs.eft, libs.compact_eft)
