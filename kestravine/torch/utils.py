"""Loader of the package's native GPU libraries.

The GPU builds of ``kestravine_eft`` (the EFT kernels) and ``kestravine_compact_eft``
(compact EFT Adam) are installed in the ``lib`` directory beside this module. They
are loaded on first request and cached; a library that cannot be had is not an
error of the import: the optimizers and operations then take their PyTorch paths.
"""

import ctypes
import functools
import sys
from pathlib import Path

_LIB_DIR = Path(__file__).resolve().parent / "lib"

_EFT_LIBRARY = "kestravine_eft"
_COMPACT_EFT_LIBRARY = "kestravine_compact_eft"

# A symbol that only the host runtime defines: a library that reaches it is a
# CPU build for tests, never one to hand out.
_HOST_RUNTIME_MARKER = "host_runtime_launch_count"

_REQUIRED_EFT_FUNCTIONS = ("eft_sgd_step", "eft_adam_step", "eft_adamw_step")

_float_p = ctypes.POINTER(ctypes.c_float)
_c_float = ctypes.c_float
_c_int = ctypes.c_int
_handle = ctypes.c_void_p


def library_path(name):
    """Path of the installed GPU build of the native library `name`."""
    if sys.platform == "win32":
        return _LIB_DIR / f"{name}.dll"
    return _LIB_DIR / f"lib{name}.so"


def _declare(lib, name, argtypes, restype):
    function = getattr(lib, name)
    function.argtypes = argtypes
    function.restype = restype


def declare_eft_library(lib):
    """Declares the C interface of the EFT kernel library on the ctypes object `lib`.

    Compact Adam handles cross as pointer-sized values in both directions; a
    null handle comes back as None. The three optimizer steps are required
    (AttributeError without them); other functions the library lacks are left out.
    """
    f, i, p = _c_float, _c_int, _float_p
    signatures = {
        "eft_sgd_step": ([p, p, p, f, f, i], ctypes.c_int),
        "eft_adam_step": ([p, p, p, p, p, p, p, f, f, f, f, f, i, i], ctypes.c_int),
        "eft_adamw_step": ([p, p, p, p, p, p, p, f, f, f, f, f, i, i], ctypes.c_int),
        "compact_adam_create": ([i, i], _handle),
        "compact_adam_step": ([_handle, p, p, f, f, f, f, i], ctypes.c_int),
        "compact_adam_destroy": ([_handle], None),
        "compact_adam_state_bytes": ([_handle], ctypes.c_longlong),
        "kestravine_eft_error_name": ([i], ctypes.c_char_p),
        "eft_accumulate": ([p, p, p, i], ctypes.c_int),
        "eft_accumulate_scaled": ([p, p, p, f, i], ctypes.c_int),
        "eft_reduce_sum": ([p, p, p, i], ctypes.c_int),
        "eft_matmul": ([p, p, p, i, i, i], ctypes.c_int),
    }
    for name, (argtypes, restype) in signatures.items():
        if name in _REQUIRED_EFT_FUNCTIONS or hasattr(lib, name):
            _declare(lib, name, argtypes, restype)
    return lib


def declare_compact_eft_library(lib):
    """Declares the C interface of the compact EFT Adam library on `lib`."""
    f, i, p = _c_float, _c_int, _float_p
    d = ctypes.POINTER(ctypes.c_double)
    _declare(lib, "compact_eft_adam_create", [i], _handle)
    _declare(lib, "compact_eft_adam_destroy", [_handle], None)
    _declare(lib, "compact_eft_adam_init_weights", [_handle, p], ctypes.c_int)
    _declare(lib, "compact_eft_adam_step", [_handle, p, p, f, f, f, f, i], ctypes.c_int)
    _declare(lib, "compact_eft_adam_memory_info", [ctypes.c_longlong, d, d, d], None)
    _declare(lib, "kestravine_compact_eft_version", [], ctypes.c_char_p)
    return lib


@functools.cache
def _cuda_device_usable():
    try:
        import torch

        return bool(torch.cuda.is_available())
    except Exception:
        return False


@functools.cache
def _load_gpu_library(name):
    """(library object, None) or (None, why it cannot be had)."""
    if not _cuda_device_usable():
        return None, "no usable CUDA device (torch.cuda.is_available() is False)"
    path = library_path(name)
    if not path.is_file():
        return None, f"{path} is not installed"
    try:
        lib = ctypes.CDLL(str(path))
    except OSError as error:
        return None, f"cannot load {path}: {error}"
    if hasattr(lib, _HOST_RUNTIME_MARKER):
        return None, f"{path} is a host-runtime build, not a GPU build"
    return lib, None


@functools.cache
def _eft_library():
    lib, reason = _load_gpu_library(_EFT_LIBRARY)
    if lib is None:
        return None, reason
    try:
        return declare_eft_library(lib), None
    except AttributeError as error:
        return None, f"{library_path(_EFT_LIBRARY)} lacks a function: {error}"


def is_available():
    """True when the EFT kernel library's GPU build is loaded and a CUDA device is usable."""
    return _eft_library()[0] is not None


def get_lib():
    """The EFT kernel library (ctypes object); raises OSError when it cannot be had."""
    lib, reason = _eft_library()
    if lib is None:
        raise OSError(f"kestravine: the EFT kernel library is not available: {reason}")
    return lib


@functools.cache
def _compact_eft_library():
    lib, _ = _load_gpu_library(_COMPACT_EFT_LIBRARY)
    if lib is None:
        return None
    try:
        return declare_compact_eft_library(lib)
    except AttributeError:
        return None


def _load_compact_eft_lib():
    """The compact EFT Adam library (ctypes object), or None when it cannot be had."""
    return _compact_eft_library()
