# cython: language_level=3, binding=True, embedsignature=False, annotation_typing=True
"""
Kestravine Functional Operations
================================

"""
import torch
import ctypes
from .utils import get_lib, is_available
# Defs keep their lines: __test__'s keys carry those of eft_accumulate, eft_sum, eft_matmul.

def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    return ctypes.cast(tensor.data_ptr(), ctypes.POINTER(ctypes.c_float))


def eft_accumulate(dst: torch.Tensor, src: torch.Tensor, comp: torch.Tensor = None):
    """
    Accumulate src into dst with EFT precision: dst += src

    Creates a compensation buffer if comp is not provided, and returns the
    compensation buffer for continued accumulation.

    Args:
        dst: Destination tensor (modified in-place)
        src: Source tensor to add
        comp: Compensation buffer (same shape as dst)

    Returns:
        comp: Compensation buffer

    Example:
        >>> dst = torch.zeros(1000, device='cuda')
        >>> comp = None
        >>> for batch in data_batches:
        ...     comp = eft_accumulate(dst, batch, comp)
    """
    if not is_available():
        dst.add_(src)
        return comp if comp is not None else torch.zeros_like(dst)
    if comp is None:
        comp = torch.zeros_like(dst)
    if not (dst.is_cuda and src.is_cuda and dst.dtype == torch.float32
            and _fits_accumulation(dst, src, comp, None)):
        dst.add_(src)
        return comp
    lib = get_lib()
    n = dst.numel()
    args = (_ptr(dst), _ptr(comp), _ptr(src), ctypes.c_int(n))
    _accumulate_in_place("eft_accumulate", dst, lib.eft_accumulate, args)
    return comp


def eft_accumulate_scaled(dst: torch.Tensor, src: torch.Tensor, scale,
                          comp: torch.Tensor = None):
    """
    Scaled accumulation with EFT: dst += scale * src

    Args:
        dst: Destination tensor
        src: Source tensor
        scale: Scaling factor
        comp: Compensation buffer

    Returns:
        comp: Compensation buffer
    """
    cdef double value = _scale_value(scale)
    if not is_available():
        _add_scaled(dst, src, scale, value)
        return comp if comp is not None else torch.zeros_like(dst)
    if comp is None:
        comp = torch.zeros_like(dst)
    if not (dst.is_cuda and src.is_cuda and dst.dtype == torch.float32
            and _fits_accumulation(dst, src, comp, scale)):
        _add_scaled(dst, src, scale, value)
        return comp
    lib = get_lib()
    n = dst.numel()
    args = (_ptr(dst), _ptr(comp), _ptr(src), ctypes.c_float(value), ctypes.c_int(n))
    _accumulate_in_place("eft_accumulate_scaled", dst, lib.eft_accumulate_scaled, args)
    return comp


cdef bint _fits_accumulation(dst, src, comp, scale):
    # The kernels walk dst, comp and src as dense float32 runs of their own storage on one
    # device, none sharing memory with a buffer that is written, and leave no autograd
    # history: inputs whose gradients are recorded take PyTorch's addition.
    if (dst.numel() > _INT32_MAX or not dst.is_contiguous() or not _owns_plain_storage(dst)
            or _records_grad((dst, src, scale))):
        return False
    for other in (src, comp):
        # dense, contiguous float32 of dst's shape on dst's device, of plain storage
        if not _is_library_tensor(other, dst):
            return False
    return not (_overlap(dst, comp) or _overlap(dst, src) or _overlap(comp, src))


def eft_sum(tensor: torch.Tensor) -> torch.Tensor:
    """
    Sum all elements with EFT precision.

    More accurate than tensor.sum() for large tensors.

    Args:
        tensor: Input tensor

    Returns:
        Scalar tensor with sum

    Example:
        >>> x = torch.randn(1000000, device='cuda')
        >>> standard = x.sum()  # Standard sum
        >>> precise = eft_sum(x)  # EFT sum (more accurate)
    """
    if (not is_available() or not tensor.is_cuda or tensor.dtype != torch.float32
            or _records_grad((tensor,)) or not _fits_sum(tensor)):
        return tensor.sum()
    lib = get_lib()
    n = tensor.numel()
    output = torch.zeros(1, device=tensor.device, dtype=torch.float32)
    output_comp = torch.zeros(1, device=tensor.device, dtype=torch.float32)
    flat = tensor.contiguous().view(-1)
    args = (_ptr(flat), _ptr(output), _ptr(output_comp), ctypes.c_int(n))
    _native_call("eft_reduce_sum", tensor.device, lib.eft_reduce_sum, args)
    return output + output_comp


cdef bint _records_grad(tuple inputs):
    # The native results carry no autograd history: an input that would give the
    # result one takes the PyTorch path, so gradients through it stay right.
    if not torch.is_grad_enabled():
        return False
    return any([isinstance(x, torch.Tensor) and x.requires_grad for x in inputs])


def eft_matmul(a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """
    Matrix multiplication with EFT precision: C = A @ B

    More accurate than torch.mm for ill-conditioned matrices.

    Args:
        a: First matrix [M, K]
        b: Second matrix [K, N]

    Returns:
        Result matrix [M, N]

    Example:
        >>> A = torch.randn(1000, 500, device='cuda')
        >>> B = torch.randn(500, 1000, device='cuda')
        >>> C = eft_matmul(A, B)  # More precise than A @ B
    """
    if not is_available():
        return torch.mm(a, b)
    if not (a.is_cuda and b.is_cuda and a.dtype == torch.float32 and b.dtype == torch.float32):
        return torch.mm(a, b)
    if _records_grad((a, b)):
        return torch.mm(a, b)
    if a.dim() != 2 or b.dim() != 2:
        raise ValueError("eft_matmul requires 2D tensors")
    M, K = a.shape
    K2, N = b.shape
    if K != K2:
        raise ValueError(f"Matrix dimensions don't match: {a.shape} @ {b.shape}")
    if a.device != b.device or not _fits_matmul(a, b, M, K, N):
        return torch.mm(a, b)
    lib = get_lib()
    c = torch.empty(M, N, device=a.device, dtype=torch.float32)
    a_contig = a.contiguous()
    b_contig = b.contiguous()
    args = (_ptr(a_contig), _ptr(b_contig), _ptr(c),
            ctypes.c_int(M), ctypes.c_int(K), ctypes.c_int(N))
    _native_call("eft_matmul", a.device, lib.eft_matmul, args)
    return c


def eft_dot(a: torch.Tensor, b: torch.Tensor) -> torch.Tensor:
    """
    Dot product with EFT precision.

    Args:
        a: First vector
        b: Second vector

    Returns:
        Scalar tensor with dot product
    """
    return eft_sum(a * b)


def eft_mean(tensor: torch.Tensor) -> torch.Tensor:
    """
    Mean with EFT precision.

    Args:
        tensor: Input tensor

    Returns:
        Scalar tensor with mean
    """
    return eft_sum(tensor) / tensor.numel()


def eft_var(tensor: torch.Tensor, unbiased=True) -> torch.Tensor:
    """
    Variance with EFT precision.

    Args:
        tensor: Input tensor
        unbiased: Use Bessel's correction (N-1 denominator)

    Returns:
        Scalar tensor with variance
    """
    mean = eft_mean(tensor)
    diff = tensor - mean
    ss = eft_sum(diff * diff)
    n = tensor.numel()
    # No elements have no variance: divide 0 by the count 0 for a NaN, not by -1.
    if unbiased and n != 0:
        return ss / (n - 1)
    return ss / n

# The flag stays the object passed; a `bool` annotation would have Cython convert it.
eft_var.__annotations__ = {'tensor': 'torch.Tensor', 'unbiased': 'bool',
                           'return': 'torch.Tensor'}
# The scale stays the object passed too: a tensor whose gradient is recorded gets one.
eft_accumulate_scaled.__annotations__ = {'dst': 'torch.Tensor', 'src': 'torch.Tensor',
                                         'scale': 'float', 'comp': 'torch.Tensor'}


# The one guard of every native call.
include "_native_guard.pxi"


cdef bint _fits_matmul(a, b, M, K, N):
    # Every size and every element count of the three matrices must fit the library's
    # 32-bit integers, and the operands' elements must be their own plain storage.
    return (max(M, K, N, M * K, K * N, M * N) <= _INT32_MAX
            and _owns_plain_storage(a) and _owns_plain_storage(b))


cdef bint _fits_sum(tensor):
    # The count crosses as a 32-bit int; the elements are read from the tensor's own
    # plain storage.
    return tensor.numel() <= _INT32_MAX and _owns_plain_storage(tensor)


cdef double _scale_value(scale) except? -1:
    # The scale as the number it stands for, converted before anything runs (a value
    # without a float conversion raises TypeError); a tensor is read without its history.
    if isinstance(scale, torch.Tensor):
        scale = scale.detach()
    return scale


cdef _add_scaled(dst, src, scale, double value):
    # PyTorch's scaled addition. A scale tensor whose gradient is recorded enters as a
    # tensor, so that autograd follows it; any other scale is the double it stands for.
    if isinstance(scale, torch.Tensor) and _records_grad((scale,)):
        dst.add_(src * scale.reshape(()))
    else:
        dst.add_(src, alpha=value)


cdef bint _overlap(a, b):
    # Byte ranges of two dense float32 runs; an empty run overlaps nothing.
    a_start, b_start = a.data_ptr(), b.data_ptr()
    return a_start < b_start + 4 * b.numel() and b_start < a_start + 4 * a.numel()


cdef _accumulate_in_place(str name, dst, function, tuple args):
    # The library writes dst behind autograd's back: bump its version as PyTorch's own
    # in-place operations do, so that a graph that saved dst refuses its old value.
    try:
        _native_call(name, dst.device, function, args)
    finally:
        torch.autograd.graph.increment_version(dst)
