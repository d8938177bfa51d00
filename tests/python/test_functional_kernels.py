"""The functional operations on the host build of the EFT kernel library (the GPU
arithmetic, run on the CPU) against exact results."""

import math

import numpy as np
import pytest
import torch

import kestravine.torch.functional as F

from conftest import cuda_like
from ill_conditioned import (U, cancelling_values, dot_error_bound, dot_vectors, exact_matmul,
                             exact_sum, sum_condition, sum_error_bound, sum_values)

CONDITIONS = [1.0, 1e2, 1e4, 1e8, 1e12, 1e16]
COND_IDS = ["cond-1", "cond-1e2", "cond-1e4", "cond-1e8", "cond-1e12", "cond-1e16"]


def on_device(values):
    return cuda_like(torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32)))


def eft_sum_of(values):
    result = F.eft_sum(on_device(values))
    assert result.shape == (1,) and result.dtype == torch.float32
    return float(result)


# ---- eft_sum --------------------------------------------------------------------------------


@pytest.mark.parametrize("cond", CONDITIONS, ids=COND_IDS)
def test_ill_conditioned_sums_have_twice_single_precision(host_libs, cond):
    rng = np.random.default_rng(int(math.log10(cond)))
    values = sum_values(1000, cond, rng)
    exact = exact_sum(values)
    bound = sum_error_bound(values, exact)
    assert abs(eft_sum_of(values) - exact) <= bound
    if sum_condition(values) >= 1e4:
        assert abs(float(torch.from_numpy(values).sum()) - exact) > bound  # plain float32 fails


@pytest.mark.parametrize("n", [1, 2, 31, 32, 33, 255, 256, 257, 1023, 4097, 65537, 10**6])
def test_sums_of_odd_sizes(host_libs, n):
    rng = np.random.default_rng(n)
    values = (rng.standard_normal(n) * 2.0 ** rng.integers(-20, 20, n)).astype(np.float32)
    exact = exact_sum(values)
    assert abs(eft_sum_of(values) - exact) <= sum_error_bound(values, exact)


def test_large_values_cancelling_by_a_trillion(host_libs):
    values = cancelling_values(30_000, np.random.default_rng(6), scale=1e10)
    assert sum_condition(values) > 1e12
    exact = exact_sum(values)
    bound = sum_error_bound(values, exact)
    assert abs(eft_sum_of(values) - exact) <= bound
    assert abs(float(torch.from_numpy(values).sum()) - exact) > bound


def test_the_sum_is_the_same_bits_every_run(host_libs):
    tensor = on_device(cancelling_values(300_001, np.random.default_rng(7), scale=1e6))
    results = {F.eft_sum(tensor).numpy().tobytes() for _ in range(4)}
    assert len(results) == 1


@pytest.mark.parametrize("values, expected", [
    ([], 0.0),
    ([1.0, math.inf, 2.0], math.inf),
    ([1.0, -math.inf], -math.inf),
    ([math.inf, -math.inf], math.nan),
    ([1.0, math.nan, 2.0], math.nan),
    ([3e38, 3e38, 1.0], math.inf),
], ids=["empty", "inf", "minus-inf", "inf-minus-inf", "nan", "overflow"])
def test_sums_without_finite_result_come_out_as_a_plain_sum(host_libs, values, expected):
    result = eft_sum_of(np.array(values, dtype=np.float32))
    if math.isnan(expected):
        assert math.isnan(result)
    else:
        assert result == expected


# ---- eft_matmul -----------------------------------------------------------------------------


class PoisonedEmpty:
    """Stands in for the module's `torch`: new tensors from `empty` hold NaN, so an
    element of the product that the library leaves unwritten shows."""

    def __getattr__(self, name):
        return getattr(torch, name)

    @staticmethod
    def empty(*size, **kwargs):
        return torch.full(size, math.nan, **kwargs)


@pytest.fixture
def poisoned_empty(monkeypatch):
    monkeypatch.setattr(F, "torch", PoisonedEmpty())


def check_product(a, b):
    """eft_matmul of float32 matrices against the exact product, element by element."""
    c = F.eft_matmul(on_device(a), on_device(b))
    assert c.shape == (a.shape[0], b.shape[1]) and c.dtype == torch.float32
    exact = exact_matmul(a, b)
    got = c.numpy().astype(np.float64)
    for i, j in np.ndindex(*exact.shape):
        assert abs(got[i, j] - exact[i, j]) <= dot_error_bound(a[i], b[:, j], exact[i, j]), (i, j)
    return exact


@pytest.mark.parametrize("cond", CONDITIONS, ids=COND_IDS)
def test_ill_conditioned_products_have_twice_single_precision(host_libs, poisoned_empty, cond):
    # Rows of A and columns of B from three ill-conditioned dot products: the
    # diagonal of A @ B holds them, the rest mixes their wildly scaled terms.
    rng = np.random.default_rng(10 + int(math.log10(cond)))
    pairs = [dot_vectors(101, cond, rng) for _ in range(3)]
    a = np.stack([x for x, _ in pairs])
    b = np.stack([y for _, y in pairs], axis=1)
    exact = check_product(a, b)
    if cond >= 1e4:
        plain = torch.mm(torch.from_numpy(a), torch.from_numpy(b)).numpy()
        assert any(abs(plain[i, i] - exact[i, i]) > dot_error_bound(a[i], b[:, i], exact[i, i])
                   for i in range(3))


@pytest.mark.parametrize("m, k, n", [
    (1, 1, 1), (1, 37, 1), (7, 13, 5), (17, 33, 31), (32, 32, 32), (33, 65, 31), (64, 100, 3),
    (3, 257, 65),
])
def test_products_of_odd_shapes(host_libs, poisoned_empty, m, k, n):
    rng = np.random.default_rng(m * 10000 + k * 100 + n)
    a = (rng.standard_normal((m, k)) * 2.0 ** rng.integers(-8, 8, (m, k))).astype(np.float32)
    b = (rng.standard_normal((k, n)) * 2.0 ** rng.integers(-8, 8, (k, n))).astype(np.float32)
    check_product(a, b)


@pytest.mark.parametrize("m, k, n", [(5, 0, 3), (0, 4, 3), (3, 4, 0), (0, 0, 0)],
                         ids=["K0", "M0", "N0", "all-0"])
def test_empty_products(host_libs, poisoned_empty, m, k, n):
    c = F.eft_matmul(on_device(np.ones((m, k))), on_device(np.ones((k, n))))
    assert c.shape == (m, n)
    assert c.tolist() == torch.zeros(m, n).tolist()


def test_transposed_operands_give_the_same_product(host_libs):
    rng = np.random.default_rng(3)
    a = on_device(rng.standard_normal((9, 21)))
    b = on_device(rng.standard_normal((21, 11)))
    direct = F.eft_matmul(a, b)
    through_copies = F.eft_matmul(a.t().contiguous().t(), b.t().contiguous().t())
    assert torch.equal(direct, through_copies)


# ---- accumulation -------------------------------------------------------------------------


def accumulation_bound(terms, exact):
    """Twice float32 precision over a run of additions: u^2 times the count of terms
    times the sum of their magnitudes, beside the rounding of the exact value."""
    magnitude = np.abs(np.asarray(terms, dtype=np.float64)).sum(axis=0)
    return U * U * (abs(exact) + len(terms) * magnitude)


@pytest.mark.parametrize("scale", [None, 0.1, -3.0], ids=["plain", "scaled-0.1", "scaled-minus-3"])
def test_accumulation_carries_the_sum_to_twice_single_precision(host_libs, scale):
    rng = np.random.default_rng(11)
    n, calls = 1001, 300
    start = (rng.standard_normal(n) * 1e3).astype(np.float32)
    sources = (rng.standard_normal((calls, n)) * 2.0 ** rng.integers(-30, 0, (calls, n))).astype(
        np.float32)
    factor = 1.0 if scale is None else float(np.float32(scale))
    terms = [start.astype(np.float64)] + [s.astype(np.float64) * factor for s in sources]

    dst = on_device(start)
    comp = None
    plain = torch.from_numpy(start.copy())
    for source in sources:
        src = on_device(source)
        if scale is None:
            comp = F.eft_accumulate(dst, src, comp)
            plain += torch.from_numpy(source)
        else:
            comp = F.eft_accumulate_scaled(dst, src, scale, comp)
            plain += torch.from_numpy(source) * np.float32(scale)

    value = dst.numpy().astype(np.float64) + comp.numpy().astype(np.float64)
    exact = np.array([math.fsum(column) for column in np.stack(terms, axis=1)])
    bound = accumulation_bound(terms, exact)
    assert np.all(np.abs(value - exact) <= bound)
    assert np.any(np.abs(plain.numpy() - exact) > bound)  # plain float32 fails


@pytest.mark.parametrize("accumulate", [
    lambda dst, src, comp: F.eft_accumulate(dst, src, comp),
    lambda dst, src, comp: F.eft_accumulate_scaled(dst, src, 1.0, comp),
], ids=["plain", "scaled"])
def test_accumulation_of_non_finite_values_comes_out_as_a_plain_sum(host_libs, accumulate):
    dst = on_device(np.array([1.0, 1.0, math.inf, 3e38, 5.0], dtype=np.float32))
    src = on_device(np.array([math.inf, math.nan, -math.inf, 3e38, 0.0], dtype=np.float32))
    comp = accumulate(dst, src, None)
    np.testing.assert_array_equal(dst.numpy(), [math.inf, math.nan, math.nan, math.inf, 5.0])
    assert comp.tolist() == [0.0] * 5


# ---- a launch the runtime refuses -----------------------------------------------------------

REFUSED_LAUNCHES = {
    "eft_accumulate": lambda: F.eft_accumulate(on_device(np.ones(40)), on_device(np.ones(40))),
    "eft_accumulate_scaled": lambda: F.eft_accumulate_scaled(on_device(np.ones(40)),
                                                             on_device(np.ones(40)), 2.0),
    "eft_reduce_sum": lambda: F.eft_sum(on_device(np.ones(40))),
    "eft_matmul": lambda: F.eft_matmul(on_device(np.ones((4, 5))), on_device(np.ones((5, 6)))),
}


@pytest.mark.parametrize("function", list(REFUSED_LAUNCHES))
def test_a_refused_launch_raises_naming_the_function_and_the_error(host_libs, function):
    host_libs.runtime.host_runtime_fail_nth_launch(1, 209)
    try:
        with pytest.raises(RuntimeError) as raised:
            REFUSED_LAUNCHES[function]()
    finally:
        host_libs.runtime.host_runtime_fail_nth_launch(0, 0)
    assert str(raised.value) == f"{function} failed: cudaErrorNoKernelImageForDevice (209)"
