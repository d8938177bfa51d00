# The one guard around every call into a native library, shared by the extension
# modules by inclusion (it binds no module attribute). It reads `torch`, `ctypes`,
# `get_lib` and `is_available` from the including module.


cdef str _cuda_error_text(code):
    """The CUDA runtime's own name of `code` with the code, e.g.
    "cudaErrorLaunchFailure (719)"; "CUDA error <code>" when no runtime can name it."""
    name = None
    try:
        if is_available():
            name = get_lib().kestravine_eft_error_name(ctypes.c_int(code))
    except Exception:
        # Text for a failure that is being reported must not fail in turn.
        name = None
    if isinstance(name, bytes) and name.startswith(b"cuda"):
        return f"{name.decode()} ({code})"
    return f"CUDA error {code}"


cdef object _native_call(str name, device, function, tuple args):
    """Calls `function(*args)` of a native library for tensors on `device` and raises
    RuntimeError("<name> failed: <error>") for a nonzero CUDA code.

    The libraries queue their work on the legacy default stream of the current
    device: the tensors' device is made current, and when PyTorch's current stream
    is another one, the default stream waits for it before the call and it waits
    for the default stream after, so the library's work is ordered with the
    user's both ways."""
    # A tensor's CUDA device always carries its index; a CPU device has none (and
    # reading `device.type` would cost more than the rest of the guard).
    if device.index is None:
        code = function(*args)
    else:
        with torch.cuda.device(device):
            current = torch.cuda.current_stream(device)
            default = torch.cuda.default_stream(device)
            ordered = current != default
            if ordered:
                default.wait_stream(current)
            try:
                code = function(*args)
            finally:
                if ordered:
                    current.wait_stream(default)
    if code:
        raise RuntimeError(f"{name} failed: {_cuda_error_text(code)}")


# ---- what the libraries may be handed -------------------------------------------------

# Counts and step numbers cross as 32-bit signed ints, and ctypes.c_int wraps
# silently beyond them.
cdef long long _INT32_MAX = 2147483647


cdef object _c_step(step):
    """A step number as the libraries' 32-bit int. Beyond 2^31 - 1 it is clamped:
    there 1 - beta^t is 1.0 for every float32 beta below 1.0 already."""
    return ctypes.c_int(min(step, _INT32_MAX))


# A tensor whose elements are not its own plain storage passes every check of layout,
# dtype and contiguity all the same: an FSDP2 DTensor, like any wrapper subclass,
# reports the global shape and element count while its own data pointer is null, and
# the elements of any class that overrides __torch_dispatch__ are what its dispatch
# makes of them. What a tensor is tells this, so it is decided once per class (a
# subclass that only reports other attributes, a Parameter, keeps plain storage).
cdef dict _plain_storage_classes = {}
cdef object _PLAIN_DISPATCH = torch._C._disabled_torch_dispatch_impl


cdef bint _owns_plain_storage(tensor) except -1:
    """Whether `tensor`'s elements are its own storage at its data pointer, where a
    library may read and write them: its class neither overrides __torch_dispatch__
    nor flattens into inner tensors as a traceable wrapper subclass does."""
    cls = type(tensor)
    plain = _plain_storage_classes.get(cls)
    if plain is None:
        plain = (getattr(cls, '__torch_dispatch__', _PLAIN_DISPATCH) is _PLAIN_DISPATCH
                 and not hasattr(cls, '__tensor_flatten__'))
        _plain_storage_classes[cls] = plain
    return plain


cdef bint _is_dense_float32(tensor):
    # The libraries read and write a tensor as one run of float32 values.
    return (tensor.layout == torch.strided and tensor.dtype == torch.float32
            and tensor.is_contiguous())


cdef bint _is_library_tensor(tensor, like):
    """Whether `tensor` may go to a library beside `like`: dense, contiguous float32
    of like's shape on like's device, its own plain storage."""
    return (isinstance(tensor, torch.Tensor) and _is_dense_float32(tensor)
            and tensor.device == like.device and tensor.shape == like.shape
            and _owns_plain_storage(tensor))


cdef object _library_gradient(grad, long long n, device):
    """`grad` as a library reads it beside a tensor of n elements on `device`: dense,
    contiguous float32 on that device (a new tensor where it was not); None when its
    element count differs or its elements are not its own plain storage."""
    if grad.numel() != n or not _owns_plain_storage(grad):
        return None
    if grad.layout != torch.strided:
        grad = grad.to_dense()
    if grad.dtype != torch.float32 or grad.device != device:
        grad = grad.to(device=device, dtype=torch.float32)
    return grad.contiguous()

