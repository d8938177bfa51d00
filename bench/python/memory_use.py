"""Bytes that an optimizer actually holds per parameter element: the parameter, its
gradient, every tensor in the optimizer's state and every buffer of the native
libraries' compact records, each storage counted once.

The native records are sized by the libraries themselves where they can say it:
`compact_adam_state_bytes` of the EFT kernel library for a compact Adam handle. The
compact EFT Adam library has no size query; its record (see
native/include/kestravine/compact_eft_state.h) holds the element count and one
pointer per buffer, and each buffer's size follows from its format, so the record is
read through ctypes and its live buffers are sized from that layout.
"""

import ctypes
from dataclasses import dataclass

import torch
from torch.utils._python_dispatch import is_traceable_wrapper_subclass


class CompactEftAdamRecord(ctypes.Structure):
    """The compact EFT Adam library's per-parameter record, field for field."""

    _fields_ = [
        ("w_fp16", ctypes.c_void_p),
        ("w_res_data", ctypes.c_void_p),
        ("w_res_scales", ctypes.c_void_p),
        ("m_fp4_data", ctypes.c_void_p),
        ("m_fp4_scales", ctypes.c_void_p),
        ("m_int2_data", ctypes.c_void_p),
        ("m_int2_scales", ctypes.c_void_p),
        ("v_fp4_data", ctypes.c_void_p),
        ("v_fp4_scales", ctypes.c_void_p),
        ("v_int2_data", ctypes.c_void_p),
        ("v_int2_scales", ctypes.c_void_p),
        ("eft_comp", ctypes.c_void_p),
        ("n", ctypes.c_int32),
        ("initialized", ctypes.c_int32),
    ]


def _compact_eft_buffer_bytes(n):
    """Bytes of each buffer of a record for n elements, by the buffer's format: FP16
    weights, two FP4 or four INT2 codes per byte, one float scale per group of 16,
    one float compensation per element."""
    fp4 = (n + 1) // 2
    int2 = (n + 3) // 4
    scales = (n + 15) // 16 * 4
    return {
        "w_fp16": 2 * n,
        "w_res_data": fp4,
        "w_res_scales": scales,
        "m_fp4_data": fp4,
        "m_fp4_scales": scales,
        "m_int2_data": int2,
        "m_int2_scales": scales,
        "v_fp4_data": fp4,
        "v_fp4_scales": scales,
        "v_int2_data": int2,
        "v_int2_scales": scales,
        "eft_comp": 4 * n,
    }


def compact_eft_record_bytes(handle):
    """Device bytes behind one compact EFT Adam handle: the record is read through
    ctypes, and every buffer whose pointer is set counts with its format's size."""
    record = CompactEftAdamRecord.from_address(handle)
    sizes = _compact_eft_buffer_bytes(record.n)
    return sum(size for name, size in sizes.items() if getattr(record, name))


def native_record_bytes(optimizer):
    """Device bytes of the native compact records that `optimizer` holds (0 for an
    optimizer without any)."""
    from kestravine.torch import CompactAdam, CompactEFTAdam

    handles = [h for h in getattr(optimizer, "_handles", {}).values() if h]
    if not handles:
        return 0
    if isinstance(optimizer, CompactEFTAdam):
        return sum(compact_eft_record_bytes(h) for h in handles)
    if isinstance(optimizer, CompactAdam):
        return sum(int(optimizer._lib.compact_adam_state_bytes(h)) for h in handles)
    return 0


def _storages(value):
    """(key, bytes) of every storage under `value`: a tensor, a tensor subclass that
    wraps inner tensors (quantised optimizer states), or containers of them."""
    if isinstance(value, torch.Tensor):
        if is_traceable_wrapper_subclass(value):
            names, _ = value.__tensor_flatten__()
            for name in names:
                yield from _storages(getattr(value, name))
            return
        storage = value.untyped_storage()
        yield (storage.data_ptr(), storage.nbytes()), storage.nbytes()
    elif isinstance(value, dict):
        for item in value.values():
            yield from _storages(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _storages(item)


def _count(values, seen):
    total = 0
    for key, nbytes in _storages(values):
        if key not in seen:
            seen.add(key)
            total += nbytes
    return total


@dataclass
class MemoryUse:
    elements: int
    parameter: int
    gradient: int
    state: int
    native: int

    @property
    def total(self):
        return self.parameter + self.gradient + self.state + self.native

    def per_element(self, part="total"):
        return getattr(self, part) / self.elements


def measure_memory(optimizer, params):
    """What `optimizer` and its parameters hold, in bytes; each storage is counted
    once (a quantisation map shared by all parameters, say)."""
    params = list(params)
    seen = set()
    return MemoryUse(
        elements=sum(p.numel() for p in params),
        parameter=_count([p.data for p in params], seen),
        gradient=_count([p.grad for p in params if p.grad is not None], seen),
        state=_count(list(optimizer.state.values()), seen),
        native=native_record_bytes(optimizer),
    )


def nominal_bytes_per_element(optimizer):
    """Bytes per element as the optimizer's `memory_savings()` reports them, or None
    for an optimizer without it."""
    report = getattr(optimizer, "memory_savings", None)
    if report is None:
        return None
    figures = report()
    compact = figures.get("compact_bytes", figures.get("compact_eft_bytes"))
    return compact / figures["total_params"]
