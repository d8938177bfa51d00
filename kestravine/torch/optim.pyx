# cython: language_level=3, binding=True, embedsignature=False, annotation_typing=True
"""
Kestravine Optimizers
=====================

Precision optimizers for PyTorch.
"""

import torch
from torch.optim import Optimizer
from typing import List, Optional, Callable, Iterable
import ctypes
from .utils import get_lib, is_available

cimport cython

include "_native_guard.pxi"


# The compact EFT library launches (n + 255) / 256 blocks in 32-bit arithmetic, so a
# record serves at most 2^31 - 256 elements.
cdef long long _COMPACT_EFT_MAX_NUMEL = _INT32_MAX + 1 - 256

# Counts cross into the EFT kernel library as 32-bit ints, and its compact Adam
# serves counts below INT_MAX.
cdef long long _COMPACT_ADAM_MAX_NUMEL = _INT32_MAX - 1


# ---- the handle map of the compact optimizers ---------------------------------------
#
# `_handles` maps id(p) to the native record made for p, or to None when p takes the
# PyTorch fallback; `_records` holds, under the same key, what the optimizer keeps
# beside that record (a _CompactRecord). A record holds the master copy of its
# parameter's weights, so it is reached only by that parameter, still fitting it. The
# parameter is held strongly, as the optimizer's own groups and state hold it: a weak
# reference would make torch.utils.swap_tensors (and Module.to() when it swaps)
# refuse the parameter.


cdef bint _fits_native_record(p, long long max_numel):
    # The libraries read and write a parameter as one dense run of float32 values of its
    # own storage, whose count they can serve.
    return (p.numel() <= max_numel and p.data.is_contiguous()
            and _owns_plain_storage(p))


@cython.internal
@cython.auto_pickle(False)
cdef class _CachedPointer:
    """A tensor pointer made once per distinct address: parameters keep theirs, and
    gradients mostly come back to the same memory from PyTorch's caching allocator."""
    cdef object address
    cdef object pointer

    cdef object of(self, tensor, address=None):
        # `address` is tensor.data_ptr() where the caller has read it already.
        if address is None:
            address = tensor.data_ptr()
        if self.address != address:
            self.pointer = _ptr(tensor)
            self.address = address
        return self.pointer


@cython.internal
@cython.auto_pickle(False)
cdef class _CompactRecord:
    """What a compact optimizer keeps beside p's native record: the parameter and
    element count it was made for, p's version counter as this optimizer's last native
    step left it (None before the first), and the call arguments of the last step,
    reused while they stay the same, because building them costs more than the call."""
    cdef object owner
    cdef long long numel
    cdef object version
    cdef _CachedPointer weights
    cdef _CachedPointer grad
    cdef list hyper_floats  # lr, beta1, beta2, eps

    def __cinit__(self, p):
        self.owner = p
        self.numel = p.numel()
        self.weights = _CachedPointer()
        self.grad = _CachedPointer()
        self.hyper_floats = _float_slots(4)


cdef object _keep_handle(optimizer, p, handle):
    # A false handle (no record could be made) sends p to the fallback for good.
    key = id(p)
    if handle:
        optimizer._handles[key] = handle
        optimizer._records[key] = _CompactRecord(p)
        # The per-parameter state holds nothing of the native record, but an entry
        # says that p has optimizer state: code that finds no state at all takes the
        # optimizer for a fresh one and steps it to make some (as checkpointing's
        # initialisation does, with zero gradients), which would move the record's
        # moments and step count.
        optimizer.state.setdefault(p, {})
    else:
        optimizer._handles[key] = None
    return optimizer._handles[key]


cdef bint _matches_record(p, grad, _CompactRecord record):
    # id(p) can be handed to a new object once a parameter has left the groups, p.data
    # can be swapped for another tensor, and p's contents for those of a tensor of
    # another class (torch.utils.swap_tensors), which may be a sharded one.
    if record is None:
        return False
    if record.owner is not p or not (p.is_cuda and p.dtype == torch.float32):
        return False
    if not (_owns_plain_storage(p) and _owns_plain_storage(grad)):
        return False
    n = p.numel()
    # p.data has p's own geometry; asking p spares making the alias.
    return n == record.numel and grad.numel() == n and p.is_contiguous()


cdef object _retire_record(optimizer, key, str destroy):
    # The entry goes before the record does: no later run destroys it again, and no
    # later step reaches it.
    handle = optimizer._handles[key]
    optimizer._handles[key] = None
    optimizer._records.pop(key, None)
    try:
        getattr(optimizer._lib, destroy)(handle)
    except Exception:
        pass


cdef _CompactRecord _holding_record(optimizer, p, grad, str destroy):
    """p's record when it still holds for p, else None. A parameter that no longer
    matches its record takes the fallback from now on: resuming later from the stale
    master copy would undo the fallback's updates."""
    key = id(p)
    record = optimizer._records.get(key)
    if _matches_record(p, grad, record):
        return record
    _retire_record(optimizer, key, destroy)
    return None


cdef object _destroy_records(optimizer, str destroy):
    handles = optimizer._handles
    for key in list(handles):
        if handles[key] is not None:
            _retire_record(optimizer, key, destroy)


# Every write of a step moves the written tensors' version counters, as an in-place
# operation does: autograd then refuses to back-propagate through a graph that saved
# the old values, and another writer of the same parameter (a compact optimizer's
# record) sees the update. Neither a library's write through a pointer nor a write
# through the `.data` alias moves the counter by itself.
cdef object _mark_written = torch.autograd.graph.increment_version


cdef inline bint _same_number(a, b):
    # Equal floats make the same float32 except for the sign of zero; an int cannot
    # change, a tensor can, in place.
    if type(a) is float and type(b) is float:
        return a is b or (<double>a == <double>b and <double>a != 0.0)
    return a is b and type(a) is int


cdef list _float_slots(int count):
    # For each float argument of a call: the value it was made from, then the float.
    return [None] * (2 * count)


cdef object _float_arg(list slots, int index, value):
    """`value` as the libraries' float: the one made at an earlier step while the value
    is the same."""
    if not _same_number(slots[2 * index], value):
        slots[2 * index + 1] = ctypes.c_float(value)
        # Only a number is kept to compare with: a tensor (a learning rate that a
        # scheduler fills in place) is made again at every step.
        slots[2 * index] = value if type(value) is float or type(value) is int else None
    return slots[2 * index + 1]


cdef object _compact_step(optimizer, p, _CompactRecord record, grad, tuple hyper, weight_decay,
                          handle, step_arg, str step_name, str reload_name):
    """One native step of a compact optimizer for p, whose record holds."""
    if record.numel == 0:
        return  # an empty parameter keeps its (empty) record; there is nothing to update
    lib = optimizer._lib
    device = p.device
    # A counter that moved since this optimizer's last native step means a write by
    # someone else (load_state_dict, copy_, any in-place operation, another optimizer's
    # step), and so does other memory under p (`p.data = ...`, swap_tensors, set_),
    # which a counter does not always show.
    version = p._version
    address = p.data_ptr()
    if record.version is not None and (record.version != version
                                       or record.weights.address != address):
        # The record is the master copy of the weights, so it takes the user's weights
        # now, keeping its moments, instead of undoing the write.
        _native_call(reload_name, device, getattr(lib, reload_name), (handle, _ptr(p.data)))
    if weight_decay != 0:
        grad = grad.add(p.data, alpha=weight_decay)  # a new tensor: p.grad stays as it was
    grad = _library_gradient(grad, record.numel, device)
    floats = record.hyper_floats
    hyper_args = tuple([_float_arg(floats, i, hyper[i]) for i in range(len(hyper))])
    pointers = (record.weights.of(p, address), record.grad.of(grad))
    _native_call(step_name, device, getattr(lib, step_name),
                 (handle,) + pointers + hyper_args + (step_arg,))
    _mark_written(p)
    # Only this write is the record's own.
    record.version = version + 1


cdef str _TORCH_DIRECTORY = __import__('os').path.dirname(torch.__file__) + __import__('os').sep


cdef object _warn_at_caller(str message):
    # The warning names the caller's line, past PyTorch's wrappers (no_grad, the step
    # hooks, state_dict's) between it and this module, which makes no frames.
    import sys
    import warnings
    frame = sys._getframe(0)
    level = 1
    while frame is not None and frame.f_code.co_filename.startswith(_TORCH_DIRECTORY):
        frame = frame.f_back
        level += 1
    warnings.warn(message, UserWarning, stacklevel=level)


# Options of torch.optim that a group can carry (from a torch.optim checkpoint, or
# given by hand) and that no step here carries out; `foreach` and `fused` only choose
# how torch.optim computes the same update.
cdef tuple _IGNORED_FLAGS = ('maximize', 'differentiable', 'capturable')
cdef tuple _COMPACT_IGNORED_FLAGS = _IGNORED_FLAGS + ('amsgrad',)


cdef object _warn_of_ignored_options(optimizer, group, tuple flags, decoupled):
    """Warns, once per optimizer and option, when `group` asks for one of `flags`, or
    (where `decoupled` is not None) for weight decay of the other kind than the step
    applies; the step goes on without it."""
    for name in flags:
        if group.get(name):
            _warn_once_of_option(optimizer, group, name)
    if (decoupled is not None and group.get('weight_decay')
            and 'decoupled_weight_decay' in group
            and bool(group['decoupled_weight_decay']) != decoupled):
        _warn_once_of_option(optimizer, group, 'decoupled_weight_decay')


cdef object _warn_once_of_option(optimizer, group, str name):
    warned = optimizer.__dict__.setdefault('_ignored_options_warned', set())
    if name in warned:
        return
    warned.add(name)
    _warn_at_caller(f"{type(optimizer).__name__} does not support the torch.optim option "
                    f"{name}={group[name]!r} of a parameter group; its steps ignore it")


cdef object _make_state_dict_warning():
    def warn_about_native_state_left_out(optimizer):
        # The saved format is the base class's: per-parameter PyTorch state only. The
        # native records' moments are not in it, and a run resumed from it restarts
        # them; that must not pass in silence.
        count = sum(1 for handle in optimizer._handles.values() if handle is not None)
        if count:
            _warn_at_caller(
                f"{type(optimizer).__name__}.state_dict() leaves out the native state of "
                f"{count} parameter{'' if count == 1 else 's'} (compact weights and moments "
                f"held by the GPU library); a run resumed from it restarts their moments")
    return warn_about_native_state_left_out


cdef object _STATE_DICT_WARNING = _make_state_dict_warning()


cdef object _check_adam_arguments(double lr, tuple betas, double eps, double weight_decay):
    """The hyper-parameter checks of every Adam-like constructor, in their order. NaN
    passes the `< 0.0` tests; a beta is checked as the element itself."""
    if lr < 0.0:
        raise ValueError(f"Invalid learning rate: {lr}")
    if eps < 0.0:
        raise ValueError(f"Invalid epsilon value: {eps}")
    if not 0.0 <= betas[0] < 1.0:
        raise ValueError(f"Invalid beta parameter at index 0: {betas[0]}")
    if not 0.0 <= betas[1] < 1.0:
        raise ValueError(f"Invalid beta parameter at index 1: {betas[1]}")
    if weight_decay < 0.0:
        raise ValueError(f"Invalid weight_decay value: {weight_decay}")


cdef object _annotate_flag(function, str name):
    # Flags stay the objects passed, only their truth is used: a `bool` annotation in
    # the signature would have Cython convert them, so it is added afterwards.
    function.__annotations__[name] = 'bool'


def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    return ctypes.cast(tensor.data_ptr(), ctypes.POINTER(ctypes.c_float))


# ---- native steps of SGD, Adam and AdamW -----------------------------------------------
#
# `_native_args` of an SGD or Adam maps id(p) to an entry of the call arguments of p's
# native steps, with what they were checked for: checking the tensors and building
# their ctypes pointers and floats costs more than the call, so a step reuses them
# while p and its state tensors are still tensors found fit for the library: the
# object of the same id, at the same address, of the same shape, contiguity and dtype
# (p's dtype is read by every step anyway).
#
# Identity and address alone would miss `.data` set to a view of the same memory with
# another shape, dtype or strides, which moves neither the address nor the version
# counter; with those read, the version counter catches nothing more (and a tensor
# made under inference mode has none). A nonzero address is where the tensor's memory
# is, on one device (device addresses are unified); a tensor whose layout is swapped
# away has no address or 0. So an object that a reused id names passes only where it
# meets the contract too, and the map holds no reference, not even a weak one:
# torch.utils.swap_tensors (and Module.to() under swapping) refuses a tensor that has
# weak references. An address of 0 (an empty tensor, the meta device) tells nothing
# about where a tensor is and is never taken as unchanged. The entry is made afresh
# whenever p itself has to be checked again.


# Hyper-parameters that cross as floats: SGD's lr and weight decay, Adam's lr, betas,
# eps and weight decay.
cdef int _MAX_FLOAT_ARGS = 5


@cython.internal
@cython.auto_pickle(False)
cdef class _NativeArgs:
    """The call arguments of one parameter's native steps, with what they were checked
    for."""
    cdef object address  # p's data address; None for 0, which is never taken as unchanged
    cdef object cls  # p's class, found to keep its elements in its own plain storage
    cdef object pointer
    cdef object shape
    cdef object device
    cdef long long numel
    cdef object count  # numel as the libraries' int
    cdef list floats
    cdef _CachedPointer grad
    # The state tensors last found fit: their ids (None when they are to be checked
    # again), addresses and pointers.
    cdef tuple state_ids
    cdef tuple state_addresses
    cdef tuple state_pointers

    def __cinit__(self, p, data, long long numel):
        address = data.data_ptr()
        self.address = address if address else None
        self.cls = type(p)
        self.pointer = _ptr(data)
        self.shape = data.shape
        self.device = data.device
        self.numel = numel
        self.count = ctypes.c_int(numel)
        self.floats = _float_slots(_MAX_FLOAT_ARGS)
        self.grad = _CachedPointer()


cdef _NativeArgs _checked_parameter(optimizer, p):
    """p's argument entry when p meets the library's contract (dense, contiguous
    float32 of fewer than 2^31 elements, its own plain storage), else None."""
    entries = optimizer._native_args
    key = id(p)
    cdef _NativeArgs entry = entries.get(key)
    if entry is not None:
        try:
            if (type(p) is entry.cls and p.data_ptr() == entry.address
                    and p.is_contiguous() and p.shape == entry.shape):
                return entry
        except Exception:
            pass  # no longer a strided tensor: checked below, as a new parameter is
    data = p.data
    n = data.numel()
    if n > _INT32_MAX or not _is_dense_float32(data) or not _owns_plain_storage(p):
        entries.pop(key, None)
        return None
    entry = _NativeArgs(p, data, n)
    entries[key] = entry
    return entry


cdef bint _unchanged_state(tuple ids, tuple addresses, tuple tensors, shape) except -1:
    float32 = torch.float32
    for i in range(len(tensors)):
        tensor = tensors[i]
        if (id(tensor) != ids[i] or tensor.data_ptr() != addresses[i]
                or tensor.dtype is not float32 or not tensor.is_contiguous()
                or tensor.shape != shape):
            return False
    return True


cdef bint _checked_state(_NativeArgs entry, tuple tensors, p):
    """Whether the state `tensors` may go to the library beside p, whose entry holds;
    their pointers are then in the entry."""
    ids = entry.state_ids
    if ids is not None and len(ids) == len(tensors):
        try:
            if _unchanged_state(ids, entry.state_addresses, tensors, entry.shape):
                return True
        except Exception:
            pass  # no longer a strided tensor: checked below
    entry.state_ids = None
    for tensor in tensors:
        if not _is_library_tensor(tensor, p):
            return False
    addresses = tuple([tensor.data_ptr() for tensor in tensors])
    entry.state_pointers = tuple([_ptr(tensor) for tensor in tensors])
    entry.state_addresses = addresses
    if entry.address is not None and 0 not in addresses:
        entry.state_ids = tuple([id(tensor) for tensor in tensors])
    return True


cdef bint _rounds_up_to_one(list slots, int index, beta):
    # A beta below 1.0 that becomes 1.0 as a float32 would freeze the moments of a
    # native step.
    return beta < 1.0 and _float_arg(slots, index, beta).value >= 1.0


cdef bint _eft_sgd_step(optimizer, p, grad, state, lr, weight_decay):
    """One native SGD step of p; False, with nothing done, when the tensors break the
    library's contract and the fallback is to run."""
    cdef _NativeArgs entry = _checked_parameter(optimizer, p)
    if entry is None:
        return False
    weight_comp = state.get('weight_comp')
    if weight_comp is None:
        # A parameter added after construction, or state of another optimizer.
        weight_comp = torch.zeros_like(p.data)
        state['weight_comp'] = weight_comp
    if not _checked_state(entry, (weight_comp,), p):
        return False
    device = entry.device
    grad = _library_gradient(grad, entry.numel, device)
    if grad is None:
        return False
    args = (entry.pointer, entry.state_pointers[0], entry.grad.of(grad),
            _float_arg(entry.floats, 0, lr), _float_arg(entry.floats, 1, weight_decay),
            entry.count)
    _native_call("eft_sgd_step", device, optimizer._lib.eft_sgd_step, args)
    _mark_written((p, weight_comp))
    return True


# The state tensors that only the native Adam step reads and writes.
cdef tuple _ADAM_COMPENSATIONS = ('weight_comp', 'exp_avg_comp', 'exp_avg_sq_comp')


cdef _add_missing_compensations(state, p):
    # State from torch.optim.Adam or AdamW carries no compensations: they start at zero.
    for key in _ADAM_COMPENSATIONS:
        if key not in state:
            state[key] = torch.zeros_like(p.data)


cdef bint _eft_adam_step(optimizer, p, grad, state, previous_step, step, lr, beta1, beta2, eps,
                         weight_decay):
    """One native Adam (or, for an optimizer with decoupled weight decay, AdamW) step of
    p; False, with nothing done, when the tensors or hyper-parameters break the library's
    contract and the fallback is to run. A call that raises leaves the step count at
    `previous_step`."""
    cdef _NativeArgs entry = _checked_parameter(optimizer, p)
    if entry is None:
        return False
    floats = entry.floats
    if _rounds_up_to_one(floats, 1, beta1) or _rounds_up_to_one(floats, 2, beta2):
        return False
    tensors = (state['weight_comp'], state['exp_avg'], state['exp_avg_sq'],
               state['exp_avg_comp'], state['exp_avg_sq_comp'])
    if not _checked_state(entry, tensors, p):
        return False
    device = entry.device
    grad = _library_gradient(grad, entry.numel, device)
    if grad is None:
        return False

    name = "eft_adamw_step" if optimizer._decoupled_weight_decay else "eft_adam_step"
    try:
        weight_comp, exp_avg, exp_avg_sq, exp_avg_comp, exp_avg_sq_comp = \
            entry.state_pointers
        args = (entry.pointer, weight_comp, entry.grad.of(grad),
                exp_avg, exp_avg_sq, exp_avg_comp, exp_avg_sq_comp, _float_arg(floats, 0, lr),
                _float_arg(floats, 1, beta1), _float_arg(floats, 2, beta2),
                _float_arg(floats, 3, eps), _float_arg(floats, 4, weight_decay), _c_step(step),
                entry.count)
        _native_call(name, device, getattr(optimizer._lib, name), args)
    except BaseException:
        state['step'] = previous_step
        raise
    _mark_written((p,) + tensors)
    return True


# ---- PyTorch fallbacks ------------------------------------------------------------------
#
# The fallbacks run the same operations as out-of-place PyTorch arithmetic would, so
# they round the same, but they spare what a step of plain CPU tensors would otherwise
# make afresh for every parameter:
# - tensor-sized temporaries (the gradient with its L2 term, SGD's Nesterov gradient,
#   Adam's denominator) are computed into a scratch buffer. On the CPU a fresh
#   temporary of a large parameter is memory the allocator takes from the system and
#   hands back at once, to be faulted in again page by page at the next step; the
#   buffer is faulted in once. It is one per dtype, as large as the largest parameter,
#   shared by all of them;
# - a number that an in-place operation would wrap in a new 0-dim tensor at every call
#   (the betas, eps and bias correction, AdamW's decay, SGD's momentum) is made a 0-dim
#   tensor of the operand's dtype once, while it stays the same. Only float32 and
#   float64 take it: the operation rounds the number to that dtype either way, where
#   for 16-bit floats it computes with the number unrounded.
# All of it is kept under the optimizer's `_fallback_scratch`; it is no optimizer state:
# not in `state`, `state_dict()` or a copy of the optimizer. On CUDA the caching
# allocator already reuses freed blocks, and a kept buffer would hold device memory for
# good, so CUDA tensors keep the plain arithmetic.

cdef object _Tensor = torch.Tensor
cdef object _Parameter = torch.nn.Parameter
cdef object _CHANNELS_LAST = torch.channels_last
cdef object _FLOAT32 = torch.float32
cdef object _FLOAT64 = torch.float64

# The numbers a fallback step keeps as 0-dim tensors, one slot each.
cdef enum:
    _BETA1, _BETA2, _BIAS_CORRECTION, _EPS, _DECAY, _MOMENTUM


@cython.internal
@cython.auto_pickle(False)
cdef class _FallbackScratch:
    """What an optimizer's fallback steps keep from step to step."""
    cdef dict buffers    # dtype: a 1-D buffer, as long as the largest temporary yet
    cdef dict views      # (dtype, shape, strides): the view of the buffer in that layout
    cdef dict constants  # (slot, dtype): (the number, its 0-dim tensor)

    def __cinit__(self):
        self.buffers = {}
        self.views = {}
        self.constants = {}


cdef _FallbackScratch _scratch_of(optimizer):
    scratch = optimizer.__dict__.get('_fallback_scratch')
    if scratch is None:
        scratch = _FallbackScratch()
        optimizer.__dict__['_fallback_scratch'] = scratch
    return scratch


cdef inline bint _plain_cpu(tensor):
    cls = type(tensor)
    return (cls is _Tensor or cls is _Parameter) and tensor.is_cpu


cdef object _scratch(optimizer, tensor, other):
    """Memory for a temporary computed elementwise from `tensor` (and `other`, unless
    None), laid out as they are: a view of the optimizer's scratch buffer, or None, for
    a fresh tensor, unless they are plain CPU tensors of one dense layout."""
    if not _plain_cpu(tensor):
        return None
    if not (tensor.is_contiguous() or tensor.is_contiguous(memory_format=_CHANNELS_LAST)):
        return None
    n = tensor.numel()
    if n == 0:
        return None
    dtype = tensor.dtype
    shape = tensor.shape
    strides = tensor.stride()
    # A differing operand would give an out-of-place result another dtype, shape or
    # layout, and the operation another order of traversal.
    if other is not None and (not _plain_cpu(other) or other.dtype != dtype
                              or other.shape != shape or other.stride() != strides):
        return None
    scratch = _scratch_of(optimizer)
    key = (dtype, shape, strides)
    view = scratch.views.get(key)
    if view is not None:
        return view
    buffer = scratch.buffers.get(dtype)
    if buffer is None or buffer.numel() < n:
        # The smaller buffer, and every view of it, goes before the larger one is made.
        scratch.buffers.pop(dtype, None)
        scratch.views.clear()
        # A step under inference mode must not leave a buffer that later steps, outside
        # it, may not write.
        with torch.inference_mode(False):
            buffer = torch.empty(n, dtype=dtype)
        scratch.buffers[dtype] = buffer
    view = buffer.as_strided(shape, strides)
    scratch.views[key] = view
    return view


cdef object _operand(optimizer, int slot, value, tensor):
    """`value` as the operand of an in-place operation on `tensor`: a 0-dim tensor of its
    dtype kept in `slot` while the value stays the same, or the value itself."""
    if type(value) is not float and type(value) is not int:
        return value
    if not _plain_cpu(tensor):
        return value
    dtype = tensor.dtype
    if dtype is not _FLOAT32 and dtype is not _FLOAT64:
        return value
    constants = _scratch_of(optimizer).constants
    key = (slot, dtype)
    kept = constants.get(key)
    if kept is None or not _same_number(kept[0], value):
        with torch.inference_mode(False):
            kept = (value, torch.full((), value, dtype=dtype))
        constants[key] = kept
    return kept[1]


cdef object _scaled_sum(optimizer, grad, other, alpha):
    """grad + alpha * other, as `grad.add(other, alpha=alpha)` makes it, into the scratch
    where it can (which `grad` may be already); p.grad stays as it was."""
    out = _scratch(optimizer, grad, other)
    if out is None:
        return grad.add(other, alpha=alpha)
    return torch.add(grad, other, alpha=alpha, out=out)


cdef tuple _real_views(param, grad, exp_avg, exp_avg_sq):
    # A complex tensor is updated as the pairs of its real and imaginary parts, as
    # torch.optim.Adam does; squaring the complex gradient would train the real part
    # only.
    return tuple([torch.view_as_real(t) if t.is_complex() else t
                  for t in (param, grad, exp_avg, exp_avg_sq)])


cdef _adam_update(optimizer, p, param, grad, state, exp_avg, exp_avg_sq, beta1, beta2, lr, eps,
                  amsgrad, step):
    """The Adam update of `param` (p.data, or its real view) by the gradient with any
    L2 term already in it; the moments updated in place. `grad` may be the optimizer's
    scratch: it is not read once the moments are."""
    exp_avg.mul_(_operand(optimizer, _BETA1, beta1, exp_avg)).add_(grad, alpha=1 - beta1)
    exp_avg_sq.mul_(_operand(optimizer, _BETA2, beta2, exp_avg_sq)).addcmul_(
        grad, grad, value=1 - beta2)

    second_moment = exp_avg_sq
    if amsgrad:
        max_exp_avg_sq = state.get('max_exp_avg_sq')
        if max_exp_avg_sq is None:
            max_exp_avg_sq = torch.zeros_like(p.data)
            state['max_exp_avg_sq'] = max_exp_avg_sq
        if torch.is_complex(max_exp_avg_sq):
            max_exp_avg_sq = torch.view_as_real(max_exp_avg_sq)
        torch.maximum(max_exp_avg_sq, exp_avg_sq, out=max_exp_avg_sq)
        second_moment = max_exp_avg_sq

    # sqrt(v) / sqrt(1 - beta2^t) + eps, each operation rounding as it would out of place.
    bias_correction2 = 1 - beta2 ** step
    denom = _scratch(optimizer, second_moment, None)
    denom = second_moment.sqrt() if denom is None else torch.sqrt(second_moment, out=denom)
    denom.div_(_operand(optimizer, _BIAS_CORRECTION, bias_correction2 ** 0.5, denom))
    denom.add_(_operand(optimizer, _EPS, eps, denom))

    step_size = lr / (1 - beta1 ** step)
    param.addcdiv_(exp_avg, denom, value=-step_size)


# ---- the steps of the compact optimizers ---------------------------------------------

cdef object _compact_optimizer_step(optimizer, closure, str use_native_attribute, str name,
                                    str step_name, str destroy_name, str reload_name):
    """`step` of the compact optimizer `name`, whose library functions are `step_name`,
    `destroy_name` and `reload_name`."""
    loss = None
    if closure is not None:
        with torch.enable_grad():
            loss = closure()

    optimizer._step_count += 1
    step_arg = None  # made at the first native step of this call

    for group in optimizer.param_groups:
        _warn_of_ignored_options(optimizer, group, _COMPACT_IGNORED_FLAGS, False)
        beta1, beta2 = group['betas']
        hyper = (group['lr'], beta1, beta2, group['eps'])
        weight_decay = group['weight_decay']

        for p in group['params']:
            grad = p.grad
            if grad is None:
                continue
            if grad.is_sparse:
                raise RuntimeError(f"{name} does not support sparse gradients")

            handle = optimizer._get_handle(p)
            record = None
            if handle is not None and getattr(optimizer, use_native_attribute):
                record = _holding_record(optimizer, p, grad, destroy_name)
            if record is not None:
                if step_arg is None:
                    step_arg = _c_step(optimizer._step_count)
                _compact_step(optimizer, p, record, grad, hyper, weight_decay, handle, step_arg,
                              step_name, reload_name)
            else:
                optimizer._standard_step(p, grad.data, group)
                _mark_written(p)

    return loss


cdef object _compact_fallback_step(optimizer, p, grad, group):
    """The plain PyTorch Adam step of a compact optimizer, on its per-parameter state."""
    beta1, beta2 = group['betas']
    lr = group['lr']
    eps = group['eps']
    weight_decay = group['weight_decay']

    state = optimizer.state[p]
    if len(state) == 0:
        state['step'] = 0
        state['exp_avg'] = torch.zeros_like(p.data)
        state['exp_avg_sq'] = torch.zeros_like(p.data)

    state['step'] += 1
    step = state['step']
    exp_avg = state['exp_avg']
    exp_avg_sq = state['exp_avg_sq']

    param, grad, exp_avg, exp_avg_sq = _real_views(p.data, grad, exp_avg, exp_avg_sq)
    if weight_decay != 0:
        grad = _scaled_sum(optimizer, grad, param, weight_decay)
    _adam_update(optimizer, p, param, grad, state, exp_avg, exp_avg_sq, beta1, beta2, lr, eps,
                 False, step)


cdef dict _memory_report(optimizer, double bytes_per_element, str key):
    """Memory of the optimizer's parameters at `bytes_per_element` beside float32 Adam's 16."""
    total_params = sum(p.numel() for group in optimizer.param_groups for p in group['params'])
    fp32_bytes = total_params * 16
    compact_bytes = total_params * bytes_per_element
    savings = 1 - compact_bytes / fp32_bytes
    return {
        'total_params': total_params,
        'fp32_bytes': fp32_bytes,
        key: compact_bytes,
        'savings_ratio': fp32_bytes / compact_bytes,
        'savings_percent': savings * 100,
    }


class SGD(Optimizer):
    """
    EFT-powered Stochastic Gradient Descent.

    Drop-in replacement for torch.optim.SGD with precise gradient accumulation.

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate
        momentum: Momentum factor (default: 0)
        dampening: Dampening for momentum (default: 0)
        weight_decay: Weight decay (L2 penalty) (default: 0)
        nesterov: Enables Nesterov momentum (default: False)

    Example:
        >>> from kestravine.torch import SGD
        >>> optimizer = SGD(model.parameters(), lr=0.01, momentum=0.9)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 momentum: float = 0.0, dampening: float = 0.0, weight_decay: float = 0.0,
                 nesterov=False):
        if lr < 0.0:
            raise ValueError(f"Invalid learning rate: {lr}")
        if momentum < 0.0:
            raise ValueError(f"Invalid momentum value: {momentum}")
        if weight_decay < 0.0:
            raise ValueError(f"Invalid weight_decay value: {weight_decay}")
        if nesterov and (momentum <= 0 or dampening != 0):
            raise ValueError("Nesterov momentum requires a momentum and zero dampening")
        defaults = dict(lr=lr, momentum=momentum, dampening=dampening,
                        weight_decay=weight_decay, nesterov=nesterov)
        super().__init__(params, defaults)
        self._use_eft = is_available()
        if self._use_eft:
            self._lib = get_lib()
        # The arguments of each parameter's native steps, under id(p).
        self._native_args = {}
        for group in self.param_groups:
            for p in group['params']:
                state = self.state[p]
                state['weight_comp'] = torch.zeros_like(p.data)
                if momentum != 0:
                    state['momentum_buffer'] = torch.zeros_like(p.data)
                    state['momentum_comp'] = torch.zeros_like(p.data)

    _annotate_flag(__init__, 'nesterov')

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        loss = None
        if closure is not None:
            with torch.enable_grad():
                loss = closure()

        for group in self.param_groups:
            _warn_of_ignored_options(self, group, _IGNORED_FLAGS, None)
            lr = group['lr']
            momentum = group['momentum']
            dampening = group['dampening']
            weight_decay = group['weight_decay']
            nesterov = group['nesterov']

            for p in group['params']:
                grad = p.grad
                if grad is None:
                    continue
                state = self.state[p]
                if self._use_eft and p.is_cuda and p.dtype == torch.float32:
                    if momentum == 0 and _eft_sgd_step(self, p, grad, state, lr, weight_decay):
                        continue
                self._standard_step(p, grad, state, group)

        return loss

    def _standard_step(self, p, grad, state, group):
        """Standard PyTorch SGD step (fallback)."""
        weight_decay = group['weight_decay']
        momentum = group['momentum']
        dampening = group['dampening']
        nesterov = group['nesterov']
        lr = group['lr']

        # In place on p itself, as torch.optim does under no_grad: the write moves p's
        # version counter, and no .data alias is made at every step.
        param = p
        if weight_decay != 0:
            grad = _scaled_sum(self, grad, param, weight_decay)

        if momentum != 0:
            buf = state.get('momentum_buffer')
            if buf is None:
                buf = torch.clone(grad).detach()
                state['momentum_buffer'] = buf
            else:
                buf.mul_(_operand(self, _MOMENTUM, momentum, buf)).add_(grad, alpha=1 - dampening)
            if nesterov:
                grad = _scaled_sum(self, grad, buf, momentum)
            else:
                grad = buf

        param.add_(grad, alpha=-lr)


class Adam(Optimizer):
    """
    EFT-powered Adam optimizer.

    Drop-in replacement for torch.optim.Adam with precise moment accumulation.

    The key insight: Adam's moment estimates (m and v) accumulate small updates
    over millions of steps. Standard FP32 loses precision. EFT tracks the
    exact error, ensuring stable training.

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate (default: 1e-3)
        betas: Coefficients for computing running averages (default: (0.9, 0.999))
        eps: Term added to denominator for numerical stability (default: 1e-8)
        weight_decay: Weight decay (L2 penalty) (default: 0)
        amsgrad: Whether to use AMSGrad variant (default: False)

    Example:
        >>> from kestravine.torch import Adam
        >>> optimizer = Adam(model.parameters(), lr=1e-3)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0,
                 amsgrad=False):
        _check_adam_arguments(lr, betas, eps, weight_decay)
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay,
                        amsgrad=amsgrad)
        super().__init__(params, defaults)
        self._use_eft = is_available()
        if self._use_eft:
            self._lib = get_lib()
        # The arguments of each parameter's native steps, under id(p).
        self._native_args = {}

    _annotate_flag(__init__, 'amsgrad')

    def _init_state(self, p):
        """Initialize state for a parameter."""
        state = self.state[p]
        state['step'] = 0
        state['exp_avg'] = torch.zeros_like(p.data)
        state['exp_avg_sq'] = torch.zeros_like(p.data)
        state['weight_comp'] = torch.zeros_like(p.data)
        state['exp_avg_comp'] = torch.zeros_like(p.data)
        state['exp_avg_sq_comp'] = torch.zeros_like(p.data)
        return state

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        loss = None
        if closure is not None:
            with torch.enable_grad():
                loss = closure()

        for group in self.param_groups:
            _warn_of_ignored_options(self, group, _IGNORED_FLAGS, self._decoupled_weight_decay)
            beta1, beta2 = group['betas']
            lr = group['lr']
            eps = group['eps']
            weight_decay = group['weight_decay']
            amsgrad = group['amsgrad']

            for p in group['params']:
                if p.grad is None:
                    continue
                grad = p.grad.data
                if grad.is_sparse:
                    raise RuntimeError("Adam does not support sparse gradients")

                state = self.state[p]
                if len(state) == 0:
                    state = self._init_state(p)
                else:
                    _add_missing_compensations(state, p)

                # A checkpoint of torch.optim.Adam holds the count as a tensor.
                previous_step = state['step']
                state['step'] = int(previous_step) + 1
                step = state['step']

                if (self._use_eft and p.is_cuda and p.dtype == torch.float32 and not amsgrad
                        and _eft_adam_step(self, p, grad, state, previous_step, step, lr,
                                           beta1, beta2, eps, weight_decay)):
                    continue
                self._standard_step(p, grad, state, group)
                _mark_written(p)

        return loss

    def _standard_step(self, p, grad, state, group):
        """Standard PyTorch Adam step (fallback)."""
        beta1, beta2 = group['betas']
        lr = group['lr']
        eps = group['eps']
        weight_decay = group['weight_decay']
        amsgrad = group['amsgrad']
        step = state['step']
        exp_avg = state['exp_avg']
        exp_avg_sq = state['exp_avg_sq']

        param, grad, exp_avg, exp_avg_sq = _real_views(p.data, grad, exp_avg, exp_avg_sq)
        if weight_decay != 0:
            grad = _scaled_sum(self, grad, param, weight_decay)
        _adam_update(self, p, param, grad, state, exp_avg, exp_avg_sq, beta1, beta2, lr, eps,
                     amsgrad, step)

    # Adam's native step adds weight decay to the gradient as an L2 term.
    _decoupled_weight_decay = False


class AdamW(Adam):
    """
    EFT-powered AdamW optimizer (Adam with decoupled weight decay).

    Same as Adam but with proper weight decay (not L2 regularization).

    Example:
        >>> from kestravine.torch import AdamW
        >>> optimizer = AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.01,
                 amsgrad=False):
        super().__init__(params, lr=lr, betas=betas, eps=eps, weight_decay=weight_decay,
                         amsgrad=amsgrad)

    _annotate_flag(__init__, 'amsgrad')

    def _standard_step(self, p, grad, state, group):
        """AdamW step - weight decay applied directly to weights."""
        beta1, beta2 = group['betas']
        lr = group['lr']
        eps = group['eps']
        weight_decay = group['weight_decay']
        amsgrad = group['amsgrad']
        step = state['step']
        exp_avg = state['exp_avg']
        exp_avg_sq = state['exp_avg_sq']

        param, grad, exp_avg, exp_avg_sq = _real_views(p.data, grad, exp_avg, exp_avg_sq)
        if weight_decay != 0:
            param.mul_(_operand(self, _DECAY, 1 - lr * weight_decay, param))
        _adam_update(self, p, param, grad, state, exp_avg, exp_avg_sq, beta1, beta2, lr, eps,
                     amsgrad, step)

    # The native step, Adam's, shrinks the weight as the fallback does: one class,
    # one mathematics on every device.
    _decoupled_weight_decay = True


class CompactAdam(Optimizer):
    """
    Memory-efficient Adam optimizer with compressed state storage.

    Uses FP16+FP4 split weights and FP4+INT2 compressed optimizer states
    for ~1.7x memory savings vs standard FP32 Adam, while maintaining
    training quality through error feedback.

    Memory budget per parameter:
    - Standard FP32 Adam: 16 bytes/param
    - CompactAdam (no EF): 9.25 bytes/param (1.7x savings)
    - CompactAdam (with EF): 10.75 bytes/param (1.5x savings)

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate (default: 1e-3)
        betas: Coefficients for computing running averages (default: (0.9, 0.999))
        eps: Term added to denominator for numerical stability (default: 1e-8)
        weight_decay: Weight decay (L2 penalty) (default: 0)
        use_error_feedback: Enable error feedback for better precision (default: True)

    Example:
        >>> from kestravine.torch import CompactAdam
        >>> optimizer = CompactAdam(model.parameters(), lr=1e-3)
        >>> # For maximum memory savings (slight precision tradeoff):
        >>> optimizer = CompactAdam(model.parameters(), lr=1e-3, use_error_feedback=False)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0,
                 use_error_feedback=True):
        _check_adam_arguments(lr, betas, eps, weight_decay)
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)
        self._use_ef = 1 if use_error_feedback else 0
        self._handles = {}
        self._step_count = 0
        self._lib = None
        self._use_compact = False
        # What the optimizer keeps beside each native record, under its handle's key.
        self._records = {}
        self.register_state_dict_pre_hook(_STATE_DICT_WARNING)
        try:
            from .utils import get_lib
            lib = get_lib()
            if hasattr(lib, 'compact_adam_create'):
                self._lib = lib
                self._use_compact = True
        except Exception:
            pass

    _annotate_flag(__init__, 'use_error_feedback')

    def _get_handle(self, p):
        """Get or create compact adam handle for parameter."""
        key = id(p)
        if key in self._handles:
            return self._handles[key]
        handle = None
        if (self._use_compact and p.is_cuda and p.dtype == torch.float32
                and _fits_native_record(p, _COMPACT_ADAM_MAX_NUMEL)):
            lib = self._lib
            count = ctypes.c_int(p.numel())
            use_ef = ctypes.c_int(self._use_ef)
            handle = lib.compact_adam_create(count, use_ef)
        return _keep_handle(self, p, handle)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        return _compact_optimizer_step(self, closure, "_use_compact", "CompactAdam",
                                       "compact_adam_step", "compact_adam_destroy",
                                       "compact_adam_load_weights")

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback for CPU or non-float32)."""
        _compact_fallback_step(self, p, grad, group)

    def __del__(self):
        """Clean up handles on deletion."""
        if not (hasattr(self, '_handles') and hasattr(self, '_lib')) or self._lib is None:
            return
        _destroy_records(self, "compact_adam_destroy")

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        return _memory_report(self, (10.75 if self._use_ef else 9.25), 'compact_bytes')


class CompactEFTAdam(Optimizer):
    """
    Production Adam optimizer: Memory-efficient + EFT precision.

    Combines the best of both worlds:
    - Compressed storage: FP16+FP4 weights, FP4+INT2 states (27% memory savings)
    - EFT precision: TwoSum/TwoProduct for exact arithmetic in Adam updates

    Memory budget per parameter:
    - Standard FP32 Adam: 16 bytes/param
    - CompactEFTAdam: ~13.25 bytes/param (17% savings with full precision)

    This is the RECOMMENDED optimizer for production training.

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate (default: 1e-3)
        betas: Coefficients for computing running averages (default: (0.9, 0.999))
        eps: Term added to denominator for numerical stability (default: 1e-8)
        weight_decay: Weight decay (L2 penalty) (default: 0)

    Example:
        >>> from kestravine.torch import CompactEFTAdam
        >>> optimizer = CompactEFTAdam(model.parameters(), lr=1e-3)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0):
        _check_adam_arguments(lr, betas, eps, weight_decay)
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)
        self._handles = {}
        self._step_count = 0
        self._lib = None
        self._use_compact_eft = False
        # What the optimizer keeps beside each native record, under its handle's key.
        self._records = {}
        self.register_state_dict_pre_hook(_STATE_DICT_WARNING)
        try:
            from .utils import _load_compact_eft_lib
            self._lib = _load_compact_eft_lib()
            if self._lib is not None:
                self._use_compact_eft = True
        except Exception:
            pass

    def _get_handle(self, p):
        """Get or create CompactEFT handle for parameter."""
        key = id(p)
        if key in self._handles:
            return self._handles[key]
        handle = None
        if (self._use_compact_eft and p.is_cuda and p.dtype == torch.float32
                and _fits_native_record(p, _COMPACT_EFT_MAX_NUMEL)):
            count = ctypes.c_int(p.numel())
            handle = self._lib.compact_eft_adam_create(count)
        return _keep_handle(self, p, handle)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        return _compact_optimizer_step(self, closure, "_use_compact_eft", "CompactEFTAdam",
                                       "compact_eft_adam_step", "compact_eft_adam_destroy",
                                       "compact_eft_adam_init_weights")

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback for CPU or non-float32)."""
        _compact_fallback_step(self, p, grad, group)

    def __del__(self):
        """Clean up handles on deletion."""
        if not (hasattr(self, '_handles') and hasattr(self, '_lib')) or self._lib is None:
            return
        _destroy_records(self, "compact_eft_adam_destroy")

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        return _memory_report(self, 13.25, 'compact_eft_bytes')


# Copies (copy.deepcopy, pickle) are made by the constructor, from the copied groups
# and hyper-parameters, and then given the copied state: the base class would keep
# only defaults, state and groups, leaving an object whose step fails. The copy
# finds its own library and makes its own native records; it never shares a handle
# with the original. Registered with copyreg, so the classes keep their own
# namespaces.
cdef dict _CONSTRUCTOR_ARGUMENTS = {
    SGD: ('lr', 'momentum', 'dampening', 'weight_decay', 'nesterov'),
    Adam: ('lr', 'betas', 'eps', 'weight_decay', 'amsgrad'),
    AdamW: ('lr', 'betas', 'eps', 'weight_decay', 'amsgrad'),
    CompactAdam: ('lr', 'betas', 'eps', 'weight_decay'),
    CompactEFTAdam: ('lr', 'betas', 'eps', 'weight_decay'),
}


cdef object _register_copying():
    import copyreg

    def reduce_optimizer(optimizer):
        cls = type(optimizer)
        args = (optimizer.param_groups,) + tuple(
            optimizer.defaults[name] for name in _CONSTRUCTOR_ARGUMENTS[cls])
        state = optimizer.__getstate__()
        if cls is CompactAdam:
            args += (optimizer._use_ef,)
        if cls is CompactAdam or cls is CompactEFTAdam:
            state['_step_count'] = optimizer._step_count
        return cls, args, state

    for cls in _CONSTRUCTOR_ARGUMENTS:
        copyreg.pickle(cls, reduce_optimizer)


_register_copying()
