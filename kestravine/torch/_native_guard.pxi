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
