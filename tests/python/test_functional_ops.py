"""Which path each functional operation takes, and exactly what its native path hands the
EFT kernel library, seen through a recording stand-in for that library."""

import ctypes

import numpy as np
import pytest
import torch

import kestravine.torch.functional as F

from conftest import cuda_like

FLOAT_P = ctypes.POINTER(ctypes.c_float)
INT32_MAX = 2**31 - 1


def address(tensor):
    return tensor.data_ptr()


def describe(arg):
    """An argument as the library sees it: pointers by address, scalars by C type."""
    if type(arg) is FLOAT_P:
        return ctypes.cast(arg, ctypes.c_void_p).value or 0
    if type(arg) in (ctypes.c_int, ctypes.c_float):
        return (type(arg).__name__, arg.value)
    raise AssertionError(f"the library would not take {arg!r}")


def read(pointer, count):
    if count == 0 or not pointer:
        return []
    return np.ctypeslib.as_array(pointer, shape=(count,)).tolist()


class FakeEftLib:
    """Stands in for the EFT kernel library: records every call with its arguments
    described, reads what its inputs hold, and writes chosen results."""

    def __init__(self, error_name=None):
        self.calls = []
        self.code = 0
        self.get_lib_calls = 0
        self.sum_result = (0.0, 0.0)
        if error_name is not None:
            self.kestravine_eft_error_name = error_name

    def get(self):
        self.get_lib_calls += 1
        return self

    def eft_accumulate(self, *args):
        self.calls.append(("eft_accumulate", [describe(a) for a in args]))
        return self.code

    def eft_accumulate_scaled(self, *args):
        self.calls.append(("eft_accumulate_scaled", [describe(a) for a in args]))
        return self.code

    def eft_reduce_sum(self, flat, output, output_comp, n):
        self.calls.append(("eft_reduce_sum", [describe(a) for a in (flat, output, output_comp, n)],
                           read(flat, n.value)))
        if output:
            output[0], output_comp[0] = self.sum_result
        return self.code

    def eft_matmul(self, a, b, c, m, k, n):
        m, k, n = m.value, k.value, n.value
        self.calls.append(("eft_matmul", [describe(x) for x in (a, b, c)] + [m, k, n],
                           read(a, m * k), read(b, k * n)))
        if c and m * n:
            np.ctypeslib.as_array(c, shape=(m * n,))[:] = np.arange(m * n)
        return self.code

    def names(self):
        return [call[0] for call in self.calls]


def _install(monkeypatch, lib):
    monkeypatch.setattr(F, "is_available", lambda: True)
    monkeypatch.setattr(F, "get_lib", lib.get)
    return lib


@pytest.fixture
def fake_lib(monkeypatch):
    return _install(monkeypatch, FakeEftLib())


@pytest.fixture
def named_fake_lib(monkeypatch, runtime_error_names):
    """A fake whose error codes are named as the real library names them."""
    return _install(monkeypatch, FakeEftLib(runtime_error_names.kestravine_eft_error_name))


@pytest.fixture
def no_library(monkeypatch):
    def no_get_lib():
        raise AssertionError("get_lib called without a usable library")

    monkeypatch.setattr(F, "is_available", lambda: False)
    monkeypatch.setattr(F, "get_lib", no_get_lib)


def cl(*values, dtype=torch.float32):
    return cuda_like(torch.tensor(values, dtype=dtype))


# ---- accumulation: fallbacks ------------------------------------------------------------

ACCUMULATIONS = [
    ("eft_accumulate", lambda dst, src, comp: F.eft_accumulate(dst, src, comp)),
    ("eft_accumulate_scaled", lambda dst, src, comp: F.eft_accumulate_scaled(dst, src, 3, comp)),
]
SCALE = {"eft_accumulate": 1.0, "eft_accumulate_scaled": 3.0}


@pytest.mark.parametrize("name, accumulate", ACCUMULATIONS, ids=[a[0] for a in ACCUMULATIONS])
@pytest.mark.parametrize("given_comp", [False, True], ids=["comp-made", "comp-given"])
def test_without_library_pytorch_adds_and_comp_is_untouched(no_library, name, accumulate,
                                                            given_comp):
    dst = cl(1.0, 2.0)
    comp = cl(0.5, 0.25) if given_comp else None
    returned = accumulate(dst, cl(1.0, 1.0), comp)
    assert dst.tolist() == [1.0 + SCALE[name], 2.0 + SCALE[name]]
    if given_comp:
        assert returned is comp and comp.tolist() == [0.5, 0.25]
    else:
        assert returned.tolist() == [0.0, 0.0] and returned.dtype == dst.dtype


def _views(src, comp):
    """dst, src and comp as views of one buffer of twelve elements (dst the first four,
    src and comp at the given offsets), src holding ones."""
    buffer = cuda_like(torch.zeros(12))
    buffer[src:src + 4] = 1
    return buffer[0:4], buffer[src:src + 4], buffer[comp:comp + 4]


# (dst, src, comp) that the native path must refuse; comp None means "not given".
REFUSED = {
    "dst-on-cpu": lambda: (torch.zeros(4), cl(1, 1, 1, 1), None),
    "src-on-cpu": lambda: (cl(0, 0, 0, 0), torch.ones(4), None),
    "dst-float64": lambda: (cl(0, 0, 0, 0, dtype=torch.float64), cl(1, 1, 1, 1), None),
    "dst-not-contiguous": lambda: (cuda_like(torch.zeros(2, 2)).t(), cl(1, 1, 1, 1).view(2, 2),
                                   cuda_like(torch.zeros(2, 2))),
    "src-not-contiguous": lambda: (cuda_like(torch.zeros(2, 2)),
                                   cuda_like(torch.ones(2, 2)).t(), None),
    "comp-not-contiguous": lambda: (cl(0, 0, 0, 0), cl(1, 1, 1, 1), cuda_like(torch.zeros(8))[::2]),
    "src-float64": lambda: (cl(0, 0, 0, 0), cl(1, 1, 1, 1, dtype=torch.float64), None),
    "comp-float64": lambda: (cl(0, 0, 0, 0), cl(1, 1, 1, 1), cl(0, 0, 0, 0, dtype=torch.float64)),
    "src-broadcast": lambda: (cl(0, 0, 0, 0), cl(1), None),
    "src-other-shape": lambda: (cuda_like(torch.zeros(2, 2)), cl(1, 1), None),
    "comp-other-shape": lambda: (cl(0, 0, 0, 0), cl(1, 1, 1, 1), cl(0, 0, 0, 0).view(2, 2)),
    "comp-other-device": lambda: (cl(0, 0, 0, 0), cl(1, 1, 1, 1),
                                  cuda_like(torch.zeros(4, device="meta"))),
    "comp-is-dst": lambda: _views(src=4, comp=0),
    "src-is-dst": lambda: _views(src=0, comp=4),
    "src-overlaps-dst": lambda: _views(src=2, comp=8),
    "comp-overlaps-dst": lambda: _views(src=8, comp=3),
    "comp-overlaps-src": lambda: _views(src=4, comp=6),
}
# PyTorch's own addition refuses a source that partly overlaps its destination.
PYTORCH_REFUSES = {"src-overlaps-dst"}


@pytest.mark.parametrize("name, accumulate", ACCUMULATIONS, ids=[a[0] for a in ACCUMULATIONS])
@pytest.mark.parametrize("case", list(REFUSED))
def test_operands_outside_the_library_contract_take_the_pytorch_addition(fake_lib, name,
                                                                         accumulate, case):
    dst, src, comp = REFUSED[case]()
    expected = dst + SCALE[name] * src
    if case in PYTORCH_REFUSES:
        with pytest.raises(RuntimeError, match="single memory location"):
            accumulate(dst, src, comp)
        assert fake_lib.calls == []
        return
    returned = accumulate(dst, src, comp)
    assert fake_lib.calls == [] and fake_lib.get_lib_calls == 0
    assert dst.tolist() == expected.tolist()
    if comp is None:
        assert returned.tolist() == torch.zeros_like(dst).tolist()
    else:
        assert returned is comp


def test_fallback_scale_keeps_double_precision(fake_lib):
    dst = cl(0.0, dtype=torch.float64)
    F.eft_accumulate_scaled(dst, cl(1.0, dtype=torch.float64), 0.1)
    assert dst.item() == 0.1


# ---- accumulation: native path ----------------------------------------------------------


@pytest.mark.parametrize("given_comp", [False, True], ids=["comp-made", "comp-given"])
@pytest.mark.parametrize("shape", [(5,), (2, 3), (0,)], ids=["vector", "matrix", "empty"])
def test_accumulate_hands_dst_comp_src_and_the_count(fake_lib, given_comp, shape):
    dst = cuda_like(torch.ones(shape))
    src = cuda_like(torch.full(shape, 2.0))
    comp = cuda_like(torch.zeros(shape)) if given_comp else None
    version = dst._version
    returned = F.eft_accumulate(dst, src, comp)
    if given_comp:
        assert returned is comp
    else:
        assert returned.shape == dst.shape and not returned.any()
    n = dst.numel()
    assert fake_lib.calls == [("eft_accumulate",
                               [address(dst), address(returned), address(src), ("c_int", n)])]
    # The library wrote dst: autograd learns of it as of PyTorch's own in-place addition.
    assert dst._version == version + 1
    assert dst.tolist() == torch.ones(shape).tolist()  # the fake adds nothing


@pytest.mark.parametrize("scale, sent", [
    (0.1, np.float32(0.1).item()),
    (2, 2.0),
    (torch.tensor([0.5]), 0.5),
    (1e40, float("inf")),
], ids=["rounded-to-single", "integer", "one-element-tensor", "beyond-single-range"])
def test_accumulate_scaled_hands_the_scale_as_single_precision(fake_lib, scale, sent):
    dst, src, comp = cl(1, 2), cl(3, 4), cl(0, 0)
    assert F.eft_accumulate_scaled(dst, src, scale, comp) is comp
    assert fake_lib.calls == [("eft_accumulate_scaled",
                               [address(dst), address(comp), address(src), ("c_float", sent),
                                ("c_int", 2)])]


def test_accumulation_into_a_saved_tensor_is_caught_by_autograd(fake_lib):
    weight = torch.ones(3, requires_grad=True)
    dst = cuda_like(torch.ones(3))
    loss = (weight * dst).sum()  # saves dst for the gradient of weight
    F.eft_accumulate(dst, cl(1, 1, 1))
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


# ---- eft_sum ------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: torch.arange(6.0).view(2, 3),
    lambda: cuda_like(torch.arange(6.0, dtype=torch.float64)),
    lambda: cuda_like(torch.arange(6, dtype=torch.int32)),
    lambda: cuda_like(torch.arange(6.0, requires_grad=True)),
], ids=["cpu", "float64", "int32", "records-grad"])
def test_sum_fallback_is_pytorchs_sum(fake_lib, make):
    tensor = make()
    result = F.eft_sum(tensor)
    assert fake_lib.calls == [] and fake_lib.get_lib_calls == 0
    expected = tensor.sum()
    assert result.shape == () and result.dtype == expected.dtype and result.item() == 15


def test_sum_without_library(no_library):
    assert F.eft_sum(cl(1.0, 2.0)).shape == ()


def test_sum_with_grad_keeps_its_history(fake_lib):
    leaf = torch.arange(4.0, requires_grad=True)
    tensor = cuda_like(leaf)
    F.eft_sum(tensor).backward()
    assert leaf.grad.tolist() == [1.0] * 4
    with torch.no_grad():
        F.eft_sum(tensor)
    assert fake_lib.names() == ["eft_reduce_sum"]


@pytest.mark.parametrize("tensor", [
    cuda_like(torch.arange(6.0).view(2, 3).t()),
    cuda_like(torch.arange(24.0).view(2, 3, 4)),
    cuda_like(torch.tensor(5.0)),
    cuda_like(torch.zeros(0)),
], ids=["transposed", "three-dimensional", "no-dimensions", "empty"])
def test_sum_hands_a_flat_run_and_two_zeroed_outputs(fake_lib, tensor):
    fake_lib.sum_result = (1.5, 0.25)
    result = F.eft_sum(tensor)
    (name, args, values), = fake_lib.calls
    assert name == "eft_reduce_sum"
    assert args[3] == ("c_int", tensor.numel())
    assert values == tensor.contiguous().view(-1).tolist()
    assert len({args[0], args[1], args[2]}) == 3
    assert result.shape == (1,) and result.dtype == torch.float32
    assert result.item() == 1.75


def test_sum_counts_beyond_32_bits_take_the_fallback(fake_lib):
    largest = cuda_like(torch.empty(INT32_MAX, device="meta"))
    F.eft_sum(largest)
    assert fake_lib.calls == [("eft_reduce_sum", [0, 0, 0, ("c_int", INT32_MAX)], [])]
    fake_lib.calls.clear()
    assert F.eft_sum(cuda_like(torch.empty(INT32_MAX + 1, device="meta"))).shape == ()
    assert fake_lib.calls == []


# ---- eft_dot, eft_mean, eft_var ---------------------------------------------------------


def test_dot_sums_the_product_natively(fake_lib):
    fake_lib.sum_result = (32.0, 0.0)
    result = F.eft_dot(cl(1, 2, 3), cl(4, 5, 6))
    assert result.shape == (1,)
    assert [call[2] for call in fake_lib.calls] == [[4.0, 10.0, 18.0]]


def test_dot_of_mixed_precision_takes_the_fallback(fake_lib):
    result = F.eft_dot(cl(1, 2, 3), cl(4, 5, 6, dtype=torch.float64))
    assert fake_lib.calls == [] and result.shape == () and result.item() == 32.0


def test_mean_divides_the_native_sum_by_the_count(fake_lib):
    fake_lib.sum_result = (6.0, 0.0)
    result = F.eft_mean(cl(1, 2, 3, 4))
    assert result.shape == (1,) and result.item() == 1.5


@pytest.mark.parametrize("values, kwargs, expected", [
    ([1.0, 2.0, 4.0], {}, 14 / 9 * 3 / 2),
    ([1.0, 2.0, 4.0], {"unbiased": False}, 14 / 9),
    ([1.0, 2.0, 4.0], {"unbiased": 0}, 14 / 9),
    ([3.0], {}, float("nan")),
    ([3.0], {"unbiased": False}, 0.0),
    ([], {}, float("nan")),
    ([], {"unbiased": False}, float("nan")),
], ids=["unbiased", "biased", "biased-by-zero", "one-unbiased", "one-biased", "empty",
        "empty-biased"])
def test_var_fallback(no_library, values, kwargs, expected):
    result = F.eft_var(torch.tensor(values, dtype=torch.float64), **kwargs)
    assert result.shape == ()
    np.testing.assert_allclose(result.item(), expected, rtol=1e-15)


def test_var_makes_two_native_sums_and_divides_by_count_minus_one(fake_lib):
    fake_lib.sum_result = (6.0, 0.0)  # the sum of 1, 2, 3, then their squared deviations
    result = F.eft_var(cl(1, 2, 3))
    assert fake_lib.names() == ["eft_reduce_sum"] * 2
    assert fake_lib.calls[1][2] == [1.0, 0.0, 1.0]  # squared deviations from 6 / 3
    assert result.shape == (1,) and result.item() == 3.0


def test_var_of_nothing_is_nan_on_the_native_path(fake_lib):
    result = F.eft_var(cuda_like(torch.zeros(0)))
    assert result.shape == (1,) and result.isnan().all()


# ---- eft_matmul -----------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: (torch.ones(2, 3), cl(1, 1, 1).view(3, 1)),
    lambda: (cuda_like(torch.ones(2, 3)), torch.ones(3, 1)),
    lambda: (cuda_like(torch.ones(2, 3, dtype=torch.float64)),
             cl(1, 1, 1, dtype=torch.float64).view(3, 1)),
    lambda: (cuda_like(torch.ones(2, 3)), cuda_like(torch.ones(3, 1, dtype=torch.float16))),
    lambda: (cuda_like(torch.ones(2, 3, requires_grad=True)), cl(1, 1, 1).view(3, 1)),
    lambda: (cuda_like(torch.ones(2, 3)), cuda_like(torch.ones(3, 1, requires_grad=True))),
], ids=["a-cpu", "b-cpu", "a-float64", "b-float16", "a-records-grad", "b-records-grad"])
def test_matmul_fallback_is_torch_mm(fake_lib, make):
    a, b = make()
    if b.dtype == torch.float16:
        with pytest.raises(RuntimeError):
            F.eft_matmul(a, b)  # torch.mm's own refusal of mixed dtypes
    else:
        result = F.eft_matmul(a, b)
        assert result.tolist() == [[3.0], [3.0]]
        assert (result.grad_fn is not None) == (a.requires_grad or b.requires_grad)
    assert fake_lib.calls == [] and fake_lib.get_lib_calls == 0


def test_matmul_without_library_leaves_shape_errors_to_torch_mm(no_library):
    with pytest.raises(RuntimeError):
        F.eft_matmul(cuda_like(torch.ones(2, 3, 4)), cuda_like(torch.ones(4, 5)))


@pytest.mark.parametrize("a_shape, b_shape, message", [
    ((3,), (3, 2), "eft_matmul requires 2D tensors"),
    ((2, 3), (3,), "eft_matmul requires 2D tensors"),
    ((2, 3, 1), (3, 2), "eft_matmul requires 2D tensors"),
    ((2, 3), (4, 5), "Matrix dimensions don't match: torch.Size([2, 3]) @ torch.Size([4, 5])"),
], ids=["a-1d", "b-1d", "a-3d", "inner-sizes"])
def test_matmul_value_errors(fake_lib, a_shape, b_shape, message):
    with pytest.raises(ValueError) as raised:
        F.eft_matmul(cuda_like(torch.ones(a_shape)), cuda_like(torch.ones(b_shape)))
    assert str(raised.value) == message
    assert fake_lib.calls == []


@pytest.mark.parametrize("a_t, b_t", [(False, False), (True, False), (False, True)],
                         ids=["contiguous", "a-transposed", "b-transposed"])
@pytest.mark.parametrize("m, k, n", [(2, 3, 4), (3, 0, 2), (0, 3, 2)], ids=["2x3x4", "K0", "M0"])
def test_matmul_hands_row_major_operands_and_a_new_result(fake_lib, a_t, b_t, m, k, n):
    a = torch.arange(float(m * k)).view(m, k)
    b = torch.arange(float(k * n)).view(k, n) + 100
    a = cuda_like(a.t().contiguous().t() if a_t else a)
    b = cuda_like(b.t().contiguous().t() if b_t else b)
    a_before, b_before = a.clone(), b.clone()
    c = F.eft_matmul(a, b)
    (name, args, a_read, b_read), = fake_lib.calls
    assert name == "eft_matmul" and args[3:] == [m, k, n]
    assert a_read == a.reshape(-1).tolist() and b_read == b.reshape(-1).tolist()
    if m * k * n:
        # A contiguous operand goes as it is, a transposed one as its row-major copy.
        assert (args[0] == address(a)) == (not a_t) and (args[1] == address(b)) == (not b_t)
        assert args[2] == address(c)
    assert c.shape == (m, n) and c.dtype == torch.float32
    assert c.reshape(-1).tolist() == list(range(m * n))  # exactly what the library wrote
    assert torch.equal(a, a_before) and torch.equal(b, b_before)


@pytest.mark.parametrize("a_shape, b_shape, native", [
    ((65535, 32768), (32768, 1), True),
    ((65536, 32768), (32768, 1), False),
    ((1, 32768), (32768, 65536), False),
    ((65536, 1), (1, 32768), False),
    ((INT32_MAX, 1), (1, 1), True),
    ((INT32_MAX + 1, 0), (0, 1), False),
], ids=["M*K-largest", "M*K-2^31", "K*N-2^31", "M*N-2^31", "M-largest", "M-2^31"])
def test_matmul_sizes_beyond_32_bits_take_the_fallback(fake_lib, a_shape, b_shape, native):
    a = cuda_like(torch.empty(a_shape, device="meta"))
    b = cuda_like(torch.empty(b_shape, device="meta"))
    F.eft_matmul(a, b)
    assert fake_lib.names() == (["eft_matmul"] if native else [])


def test_matmul_operands_on_two_devices_take_the_fallback(fake_lib):
    a = cuda_like(torch.ones(2, 3))
    b = cuda_like(torch.ones(3, 2, device="meta"))
    F.eft_matmul(a, b)
    assert fake_lib.calls == []


# ---- failing native calls ---------------------------------------------------------------

FAILING_CALLS = {
    "eft_accumulate": lambda: F.eft_accumulate(cl(1, 2), cl(3, 4)),
    "eft_accumulate_scaled": lambda: F.eft_accumulate_scaled(cl(1, 2), cl(3, 4), 0.5),
    "eft_reduce_sum": lambda: F.eft_sum(cl(1, 2)),
    "eft_matmul": lambda: F.eft_matmul(cl(1, 2).view(1, 2), cl(3, 4).view(2, 1)),
}


@pytest.mark.parametrize("function", list(FAILING_CALLS))
@pytest.mark.parametrize("code, text", [
    (209, "cudaErrorNoKernelImageForDevice (209)"),
    (719, "cudaErrorLaunchFailure (719)"),
    (12345, "CUDA error 12345"),
], ids=["no-kernel-image", "launch-failure", "unknown"])
def test_a_nonzero_code_raises_naming_the_function(named_fake_lib, function, code, text):
    named_fake_lib.code = code
    with pytest.raises(RuntimeError) as raised:
        FAILING_CALLS[function]()
    assert str(raised.value) == f"{function} failed: {text}"
    assert named_fake_lib.names() == [function]


def test_a_failed_accumulation_still_marks_dst_changed(named_fake_lib):
    named_fake_lib.code = 719
    dst = cl(1, 2)
    with pytest.raises(RuntimeError):
        F.eft_accumulate(dst, cl(3, 4))
    assert dst._version == 1
