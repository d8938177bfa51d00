"""The loader kestravine.torch.utils, and the EFT kernel library driven from Python
through the host builds."""

import ctypes
import shutil

import pytest
import torch

import kestravine.torch.utils as utils
from conftest import HOST_LIBRARIES, cuda_like, cuda_parameter, host_lib_dir, load_host_libraries

FLOAT_P = ctypes.POINTER(ctypes.c_float)


def pointer(tensor):
    return ctypes.cast(tensor.data_ptr(), FLOAT_P)


@pytest.fixture
def fresh_loader(monkeypatch):
    """The loader with its caches emptied before and after the test."""
    caches = [utils._cuda_device_usable, utils._load_gpu_library, utils._eft_library,
              utils._compact_eft_library]

    def clear():
        for cache in caches:
            cache.cache_clear()

    clear()
    yield monkeypatch
    monkeypatch.undo()
    clear()


@pytest.fixture
def package_lib_dir(fresh_loader, tmp_path):
    """An empty stand-in for the package's lib directory, on a machine that claims a
    usable CUDA device: what the loader then hands out depends only on the files."""
    fresh_loader.setattr(utils, "_LIB_DIR", tmp_path)
    fresh_loader.setattr(utils, "_cuda_device_usable", lambda: True)
    return tmp_path


# ---- this machine: no GPU ----------------------------------------------------------------


@pytest.mark.skipif(torch.cuda.is_available(), reason="this machine has a CUDA device")
def test_package_imports_and_reports_no_library_without_a_gpu(fresh_loader):
    import kestravine.torch  # noqa: F401  (the import itself must not fail)

    assert utils.is_available() is False
    assert utils._load_compact_eft_lib() is None
    with pytest.raises(OSError, match="EFT kernel library is not available: no usable CUDA device"):
        utils.get_lib()


def test_no_gpu_means_no_library_even_with_builds_in_place(fresh_loader, tmp_path):
    load_host_libraries()  # skips without host builds
    for name in HOST_LIBRARIES.values():
        shutil.copy(host_lib_dir() / name, tmp_path / name)
    fresh_loader.setattr(utils, "_LIB_DIR", tmp_path)
    fresh_loader.setattr(utils, "_cuda_device_usable", lambda: False)
    assert utils.is_available() is False
    assert utils._load_compact_eft_lib() is None


def test_library_objects_are_cached(fresh_loader):
    assert utils._load_compact_eft_lib() is utils._load_compact_eft_lib()
    with pytest.raises(OSError) as first:
        utils.get_lib()
    with pytest.raises(OSError) as second:
        utils.get_lib()
    assert str(first.value) == str(second.value)


# ---- which files the loader accepts ------------------------------------------------------------


def test_missing_gpu_build_is_named(package_lib_dir):
    assert utils.is_available() is False
    assert utils._load_compact_eft_lib() is None
    expected = str(package_lib_dir / "libkestravine_eft.so")
    with pytest.raises(OSError, match="is not available: .* is not installed") as raised:
        utils.get_lib()
    assert expected in str(raised.value)


def test_unloadable_gpu_build_is_reported(package_lib_dir):
    for name in ("libkestravine_eft.so", "libkestravine_compact_eft.so"):
        (package_lib_dir / name).write_bytes(b"not a shared library")
    assert utils.is_available() is False
    assert utils._load_compact_eft_lib() is None
    with pytest.raises(OSError, match="cannot load"):
        utils.get_lib()


def test_host_runtime_builds_are_never_handed_out(package_lib_dir):
    load_host_libraries()  # skips without host builds
    # The host builds in the package's place, with the runtime beside them so they load.
    for name in HOST_LIBRARIES.values():
        shutil.copy(host_lib_dir() / name, package_lib_dir / name)
    assert utils.is_available() is False
    assert utils._load_compact_eft_lib() is None
    with pytest.raises(OSError, match="is a host-runtime build, not a GPU build"):
        utils.get_lib()


# ---- declarations ---------------------------------------------------------------------------------


def test_compact_handles_cross_as_pointer_sized_values(host_libs):
    eft, compact = host_libs.eft, host_libs.compact_eft
    assert eft.compact_adam_create.restype is ctypes.c_void_p
    assert eft.compact_adam_step.argtypes[0] is ctypes.c_void_p
    assert eft.compact_adam_destroy.argtypes == [ctypes.c_void_p]
    assert compact.compact_eft_adam_create.restype is ctypes.c_void_p
    assert compact.compact_eft_adam_step.argtypes[0] is ctypes.c_void_p
    assert compact.compact_eft_adam_destroy.argtypes == [ctypes.c_void_p]
    assert eft.eft_adam_step.restype is ctypes.c_int and len(eft.eft_adam_step.argtypes) == 14
    assert eft.eft_sgd_step.restype is ctypes.c_int and len(eft.eft_sgd_step.argtypes) == 6

    live = host_libs.runtime.host_runtime_live_allocations()
    handle = eft.compact_adam_create(ctypes.c_int(16), ctypes.c_int(1))
    assert isinstance(handle, int) and handle
    # The library reads its record through the handle that went back: 6.75 bytes
    # per element with error feedback.
    assert eft.compact_adam_state_bytes(handle) == 108
    param, grad = torch.randn(16), torch.randn(16)
    assert eft.compact_adam_step(handle, pointer(param), pointer(grad), ctypes.c_float(1e-3),
                                 ctypes.c_float(0.9), ctypes.c_float(0.999), ctypes.c_float(1e-8),
                                 ctypes.c_int(1)) == 0
    eft.compact_adam_destroy(handle)
    assert host_libs.runtime.host_runtime_live_allocations() == live


def test_failed_create_gives_a_null_handle_that_tests_false(host_libs, capfd):
    live = host_libs.runtime.host_runtime_live_allocations()
    host_libs.runtime.host_runtime_fail_nth_malloc(3)
    assert host_libs.eft.compact_adam_create(ctypes.c_int(16), ctypes.c_int(0)) is None
    assert capfd.readouterr().err == "compact_adam: cudaMalloc w_res_scales (4 B) failed: out of memory\n"
    assert host_libs.runtime.host_runtime_live_allocations() == live


def test_host_libs_stand_in_for_the_loader(host_libs):
    assert utils.is_available()
    assert utils.get_lib() is host_libs.eft
    assert utils._load_compact_eft_lib() is host_libs.compact_eft
    assert hasattr(utils.get_lib(), "compact_adam_create")
    optim = pytest.importorskip("kestravine.torch.optim")
    assert optim.get_lib() is host_libs.eft and optim.is_available()


def test_cuda_like_tensors_stay_in_host_memory():
    t = cuda_like(torch.arange(4.0))
    p = cuda_parameter(torch.zeros(3))
    assert t.is_cuda and p.is_cuda and isinstance(p, torch.nn.Parameter)
    assert t.device.type == "cpu" and (t * 2).is_cuda
    assert p.requires_grad


# ---- eft_adam_step from Python ---------------------------------------------------------------------


def test_eft_adam_step_follows_float64_adam(host_libs):
    # Values that float32 holds exactly, so that both sides compute the same mathematics.
    lr, betas, eps, weight_decay, steps = 2**-13, (0.875, 1 - 2**-10), 2**-27, 2**-7, 300
    generator = torch.Generator().manual_seed(3)
    start = torch.rand(500, generator=generator) + 0.5
    grads = [0.1 * torch.randn(500, generator=generator) + 0.05 for _ in range(steps)]

    param = cuda_parameter(start.clone())
    state = {k: torch.zeros(500) for k in
             ("weight_comp", "exp_avg", "exp_avg_sq", "exp_avg_comp", "exp_avg_sq_comp")}
    exact = torch.nn.Parameter(start.double())
    exact_opt = torch.optim.Adam([exact], lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
    plain = torch.nn.Parameter(start.clone())
    plain_opt = torch.optim.Adam([plain], lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)

    for step, grad in enumerate(grads, start=1):
        code = host_libs.eft.eft_adam_step(
            pointer(param.data), pointer(state["weight_comp"]), pointer(grad),
            pointer(state["exp_avg"]), pointer(state["exp_avg_sq"]),
            pointer(state["exp_avg_comp"]), pointer(state["exp_avg_sq_comp"]),
            ctypes.c_float(lr), ctypes.c_float(betas[0]), ctypes.c_float(betas[1]),
            ctypes.c_float(eps), ctypes.c_float(weight_decay), ctypes.c_int(step),
            ctypes.c_int(param.numel()))
        assert code == 0
        for p, opt, g in ((exact, exact_opt, grad.double()), (plain, plain_opt, grad)):
            p.grad = g
            opt.step()

    ours = param.detach().double() + state["weight_comp"].double()
    err_ours = (ours - exact.detach()).abs().max().item()
    err_plain = (plain.detach().double() - exact.detach()).abs().max().item()
    print(f"eft_adam_step from Python, {steps} steps: max |weight error| float32 {err_plain:.3e}, "
          f"compensated {err_ours:.3e}")
    assert err_ours < 1e-11
    assert err_plain > 1e4 * err_ours
    # The moments alone are float32 Adam's moments to the last bit or so.
    m_exact = exact_opt.state[exact]["exp_avg"]
    torch.testing.assert_close(state["exp_avg"].double(), m_exact, rtol=2**-23, atol=0)


@pytest.mark.parametrize("code, name", [
    (0, b"cudaSuccess"),
    (719, b"cudaErrorLaunchFailure"),
    (209, b"cudaErrorNoKernelImageForDevice"),
    (12345, b"unrecognized error code"),
], ids=["success", "launch-failure", "no-kernel-image", "unknown"])
def test_the_eft_library_names_error_codes_as_the_runtime_does(host_libs, code, name):
    assert host_libs.eft.kestravine_eft_error_name(code) == name
