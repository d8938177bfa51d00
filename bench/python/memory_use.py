"""Bytes that an optimizer actually holds per parameter element: the parameter, its
gradient, every tensor in the optimizer's state and every buffer of the native
libraries' compact records, each storage counted once.

The native records are sized by the libraries themselves: `compact_adam_state_bytes`
of the EFT kernel library reports what a compact Adam record holds; the compact EFT
Adam library has no such query, so a record of the same element count is created
through it, and the host runtime's count of the device bytes allocated meanwhile is
what the record holds.
"""

import ctypes
from dataclasses import dataclass

import torch
from torch.utils._python_dispatch import is_traceable_wrapper_subclass


def compact_eft_record_bytes(lib, runtime, n):
    """Device bytes of a compact EFT Adam record for `n` elements: what the host
    runtime counts allocated while `lib` (a host build) creates one."""
    before = runtime.host_runtime_bytes_allocated()
    handle = lib.compact_eft_adam_create(ctypes.c_int(n))
    try:
        if not handle:
            raise MemoryError(f"compact_eft_adam_create({n}) gave no record")
        return runtime.host_runtime_bytes_allocated() - before
    finally:
        lib.compact_eft_adam_destroy(handle)


def native_record_bytes(optimizer, params, runtime=None):
    """Device bytes of the native compact records that `optimizer` holds for `params`
    (0 for an optimizer without any). `runtime`: the host runtime the records were
    made through, needed for compact EFT Adam's."""
    from kestravine.torch import CompactAdam, CompactEFTAdam

    handles = getattr(optimizer, "_handles", {})
    held = [(p, handles[id(p)]) for p in params if handles.get(id(p))]
    if not held:
        return 0
    if isinstance(optimizer, CompactEFTAdam):
        return sum(compact_eft_record_bytes(optimizer._lib, runtime, p.numel()) for p, _ in held)
    if isinstance(optimizer, CompactAdam):
        return sum(int(optimizer._lib.compact_adam_state_bytes(h)) for _, h in held)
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


def measure_memory(optimizer, params, libs=None):
    """What `optimizer` and its parameters hold, in bytes; each storage is counted
    once (a quantisation map shared by all parameters, say). `libs`: the host builds
    that a native optimizer runs on."""
    params = list(params)
    runtime = libs.runtime if libs is not None else None
    seen = set()
    return MemoryUse(
        elements=sum(p.numel() for p in params),
        parameter=_count([p.data for p in params], seen),
        gradient=_count([p.grad for p in params if p.grad is not None], seen),
        state=_count(list(optimizer.state.values()), seen),
        native=native_record_bytes(optimizer, params, runtime),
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
