"""The host builds of the native libraries standing in for the GPU builds, so that
the optimizers' native paths run on this CPU.

The optimizers take their native path for a CUDA float32 parameter when the loader
hands them a library. Here the loader hands out the host builds (the same kernels,
compiled against the host runtime), and `CudaLikeParameter` reports `is_cuda` while
its memory stays on the CPU, where the host runtime reads it.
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
    "runtime": "libkestravine_host_runtime.so",
    "eft": "libkestravine_eft.so",
    "compact_eft": "libkestravine_compact_eft.so",
}

# Modules that bind the loader's functions by name when they execute.
LOADER_CLIENTS = ("kestravine.torch.optim", "kestravine.torch.functional")


class CudaLikeParameter(torch.nn.Parameter):
    """A CPU parameter that reports is_cuda."""

    @property
    def is_cuda(self):
        return True


class CudaLikeTensor(torch.Tensor):
    """A CPU tensor that reports is_cuda; results of operations on it are
    CudaLikeTensors too."""

    @property
    def is_cuda(self):
        return True


def cuda_like(tensor):
    return tensor.as_subclass(CudaLikeTensor)


def host_lib_dir():
    return Path(os.environ.get("KESTRAVINE_HOST_LIB_DIR", DEFAULT_HOST_LIB_DIR))


def load_host_libraries(directory=None):
    """The three host libraries, declared as the loader declares the GPU builds.

    Raises FileNotFoundError naming the libraries that are missing.
    """
    directory = Path(directory) if directory is not None else host_lib_dir()
    paths = {key: directory / name for key, name in HOST_LIBRARIES.items()}
    missing = [str(path) for path in paths.values() if not path.is_file()]
    if missing:
        raise FileNotFoundError(f"host builds not found: {', '.join(missing)}")
    # The runtime first: the libraries find this very copy through their run path.
    runtime = ctypes.CDLL(str(paths["runtime"]))
    utils._declare(runtime, "host_runtime_bytes_allocated", [], ctypes.c_size_t)
    utils._declare(runtime, "host_runtime_live_allocations", [], ctypes.c_size_t)
    utils._declare(runtime, "host_runtime_launch_count", [], ctypes.c_ulonglong)
    return types.SimpleNamespace(
        directory=directory,
        runtime=runtime,
        eft=utils.declare_eft_library(ctypes.CDLL(str(paths["eft"]))),
        compact_eft=utils.declare_compact_eft_library(ctypes.CDLL(str(paths["compact_eft"]))),
    )


@contextlib.contextmanager
def native_paths(libs):
    """While active, the loader (and the names that the optimizer and functional
    modules bound from it) hands out the host builds."""
    replacements = {
        "get_lib": lambda: libs.eft,
        "is_available": lambda: True,
        "_load_compact_eft_lib": lambda: libs.compact_eft,
    }
    saved = []
    targets = [(utils, tuple(replacements))]
    for module_name in LOADER_CLIENTS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        targets.append((module, ("get_lib", "is_available")))
    try:
        for module, names in targets:
            for name in names:
                if not hasattr(module, name):
                    continue
                saved.append((module, name, getattr(module, name)))
                setattr(module, name, replacements[name])
        yield libs
    finally:
        for module, name, original in reversed(saved):
            setattr(module, name, original)
