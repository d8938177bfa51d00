"""Shared fixtures: the host builds of the native libraries standing in for the GPU
builds, and tensors that claim to be on CUDA while their memory stays on the CPU,
where the host runtime reads it.

The host builds come from the directory in KESTRAVINE_HOST_LIB_DIR, by default the
development build's ``build/dev/native/host``.
"""

import ctypes
import importlib
import os
import types
from pathlib import Path

import pytest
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
    """The host runtime's test controls and the runtime calls tests look at."""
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


def load_host_libraries():
    """The three host libraries, declared as the loader declares the GPU builds;
    skips the calling test when one is missing."""
    directory = host_lib_dir()
    if directory not in _loaded:
        paths = {key: directory / name for key, name in HOST_LIBRARIES.items()}
        missing = [str(path) for path in paths.values() if not path.is_file()]
        if missing:
            pytest.skip(f"host builds not found: {', '.join(missing)} "
                        "(build with KESTRAVINE_BUILD_TESTS=ON or set KESTRAVINE_HOST_LIB_DIR)")
        # The runtime first: the libraries find this very copy through their run path.
        runtime = declare_host_runtime(ctypes.CDLL(str(paths["runtime"])))
        _loaded[directory] = types.SimpleNamespace(
            runtime=runtime,
            eft=utils.declare_eft_library(ctypes.CDLL(str(paths["eft"]))),
            compact_eft=utils.declare_compact_eft_library(ctypes.CDLL(str(paths["compact_eft"]))),
        )
    return _loaded[directory]


@pytest.fixture
def host_libs(monkeypatch):
    """The host builds, handed out by the loader (and by the names that the optimizer
    and functional modules bound from it) for the duration of the test."""
    libs = load_host_libraries()
    replacements = {
        "get_lib": lambda: libs.eft,
        "is_available": lambda: True,
        "_load_compact_eft_lib": lambda: libs.compact_eft,
    }
    for name, function in replacements.items():
        monkeypatch.setattr(utils, name, function)
    for module_name in LOADER_CLIENTS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        for name in ("get_lib", "is_available"):
            monkeypatch.setattr(module, name, replacements[name])
    yield libs
    # Leave no armed failure, pending error or fault for the next test.
    libs.runtime.host_runtime_fail_nth_malloc(0)
    libs.runtime.host_runtime_fail_nth_launch(0, 0)
    libs.runtime.cudaDeviceReset()


@pytest.fixture
def runtime_error_names(monkeypatch):
    """For tests whose native library is a fake: the modules name CUDA error codes
    through the host build of the EFT kernel library, as they would through the GPU
    build."""
    libs = load_host_libraries()
    namer = types.SimpleNamespace(kestravine_eft_error_name=libs.eft.kestravine_eft_error_name)
    for module_name in LOADER_CLIENTS:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        monkeypatch.setattr(module, "get_lib", lambda: namer)
        monkeypatch.setattr(module, "is_available", lambda: True)
    return namer
