"""Shared fixtures: the host builds of the native libraries standing in for the GPU
builds, and tensors that claim to be on CUDA while their memory stays on the CPU,
where the host runtime reads it (all made in host_native.py, which the benchmarks
use too), and a one-process gloo group for the tests of torch.distributed's parts.

The host builds come from the directory in KESTRAVINE_HOST_LIB_DIR, by default the
development build's ``build/dev/native/host``.
"""

import types

import pytest
import torch.distributed as dist

import host_native
from host_native import (HOST_LIBRARIES, CudaLikeParameter, CudaLikeTensor,  # noqa: F401
                         cuda_like, cuda_parameter, host_lib_dir)


def load_host_libraries():
    """The three host libraries, declared as the loader declares the GPU builds;
    skips the calling test when one is missing."""
    try:
        return host_native.load_host_libraries()
    except FileNotFoundError as error:
        pytest.skip(f"{error} (build with KESTRAVINE_BUILD_TESTS=ON or set KESTRAVINE_HOST_LIB_DIR)")


@pytest.fixture
def host_libs(monkeypatch):
    """The host builds, handed out by the loader (and by the names that the optimizer
    and functional modules bound from it) for the duration of the test."""
    libs = load_host_libraries()
    for module, name, value in host_native.loader_replacements(libs.eft, libs.compact_eft):
        monkeypatch.setattr(module, name, value)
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
    for module, name, value in host_native.client_replacements(namer):
        monkeypatch.setattr(module, name, value)
    return namer


@pytest.fixture(scope="module")
def process_group(tmp_path_factory):
    """A one-process gloo group, as a single-machine run would set up."""
    store = dist.FileStore(str(tmp_path_factory.mktemp("store") / "store"), 1)
    dist.init_process_group("gloo", store=store, rank=0, world_size=1)
    yield
    dist.destroy_process_group()
