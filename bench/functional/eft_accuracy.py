"""Prints the accuracy of eft_sum, eft_dot and eft_matmul against exact results on
ill-conditioned float32 inputs, beside torch.sum, torch.dot and torch.mm in float32
and float64, by condition number; then the host build's throughput.

The operations run on the host build of the EFT kernel library (the GPU arithmetic on
the CPU), reached as the tests reach it: tensors that report is_cuda.
Usage: .venv/bin/python bench/functional/eft_accuracy.py [seconds per throughput figure]
(KESTRAVINE_HOST_LIB_DIR names the host builds' directory, as for the tests).
"""

import math
import sys
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import kestravine.torch.functional as F  # noqa: E402
from conftest import cuda_like, load_host_libraries  # noqa: E402
from ill_conditioned import (dot_vectors, exact_dot, exact_matmul, exact_sum,  # noqa: E402
                             sum_condition, sum_values)

CONDITIONS = [1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e14, 1e16]
SUM_SIZE = 2000
DOT_SIZE = 1000
MATMUL_K = 256


def use_host_build():
    try:
        libs = load_host_libraries()
    except BaseException as error:  # pytest's skip when a host build is missing
        sys.exit(f"host builds not found: {error}")
    F.get_lib = lambda: libs.eft
    F.is_available = lambda: True


def on_device(values):
    return cuda_like(torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32)))


def relative(computed, exact):
    return abs(float(computed) - exact) / abs(exact) if exact else abs(float(computed))


def row(cells):
    return "  ".join(f"{cell:>13}" for cell in cells)


def fmt(value):
    return f"{value:.1e}"


def print_sums():
    print(f"sum of {SUM_SIZE} float32 values: relative error |computed - exact| / |exact|")
    print(row(["cond", "eft_sum", "torch.sum f32", "torch.sum f64"]))
    for cond in CONDITIONS:
        values = sum_values(SUM_SIZE, cond, np.random.default_rng(1))
        exact = exact_sum(values)
        plain = torch.from_numpy(values)
        print(row([fmt(sum_condition(values)), fmt(relative(F.eft_sum(on_device(values)), exact)),
                   fmt(relative(plain.sum(), exact)), fmt(relative(plain.double().sum(), exact))]))


def print_dots():
    print(f"\ndot product of two float32 vectors of {DOT_SIZE}: relative error")
    print(row(["cond", "eft_dot", "eft_matmul", "torch.dot f32", "torch.dot f64"]))
    for cond in CONDITIONS:
        x, y = dot_vectors(DOT_SIZE, cond, np.random.default_rng(2))
        exact = exact_dot(x, y)
        actual = 2 * exact_dot(np.abs(x), np.abs(y)) / abs(exact)
        tx, ty = torch.from_numpy(x), torch.from_numpy(y)
        as_product = F.eft_matmul(on_device(x[None, :]), on_device(y[:, None]))
        print(row([fmt(actual), fmt(relative(F.eft_dot(on_device(x), on_device(y)), exact)),
                   fmt(relative(as_product, exact)), fmt(relative(torch.dot(tx, ty), exact)),
                   fmt(relative(torch.dot(tx.double(), ty.double()), exact))]))


def print_matmuls():
    print(f"\nmatrix product [4, {MATMUL_K}] @ [{MATMUL_K}, 4] whose diagonal holds four "
          "ill-conditioned dot products: largest relative error on the diagonal")
    print(row(["cond", "eft_matmul", "torch.mm f32", "torch.mm f64"]))
    for cond in CONDITIONS:
        rng = np.random.default_rng(3)
        pairs = [dot_vectors(MATMUL_K, cond, rng) for _ in range(4)]
        a = np.stack([x for x, _ in pairs])
        b = np.stack([y for _, y in pairs], axis=1)
        exact = np.diag(exact_matmul(a, b))
        conds = [2 * exact_dot(np.abs(x), np.abs(y)) / abs(e) for (x, y), e in zip(pairs, exact)]

        def worst(c):
            diagonal = np.diag(np.asarray(c, dtype=np.float64))
            return max(relative(v, e) for v, e in zip(diagonal, exact))

        ta, tb = torch.from_numpy(a), torch.from_numpy(b)
        print(row([fmt(min(conds)), fmt(worst(F.eft_matmul(on_device(a), on_device(b)).numpy())),
                   fmt(worst(torch.mm(ta, tb).numpy())),
                   fmt(worst(torch.mm(ta.double(), tb.double()).numpy()))]))


def seconds_per_call(call, budget):
    calls, start = 0, time.perf_counter()
    while True:
        call()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= budget:
            return elapsed / calls


def print_throughput(budget):
    print(f"\nhost build throughput (the GPU code on the CPU, lanes of a warp as fibers; "
          f"{budget:g} s per figure)")
    rng = np.random.default_rng(4)
    for n in (1 << 16, 1 << 20):
        tensor = on_device(rng.standard_normal(n))
        per = seconds_per_call(lambda: F.eft_sum(tensor), budget)
        print(f"  eft_sum, n = {n:>8}:                 {n / per / 1e6:8.2f} M elements/s")
    for n in (1 << 16, 1 << 20):
        dst, src, comp = (on_device(rng.standard_normal(n)) for _ in range(3))
        per = seconds_per_call(lambda: F.eft_accumulate(dst, src, comp), budget)
        print(f"  eft_accumulate, n = {n:>8}:          {n / per / 1e6:8.2f} M elements/s")
    for size in (64, 128, 256):
        a, b = (on_device(rng.standard_normal((size, size))) for _ in range(2))
        per = seconds_per_call(lambda: F.eft_matmul(a, b), budget)
        gflops = 2 * size ** 3 / per / 1e9
        print(f"  eft_matmul, {size} x {size} x {size}:      {gflops:8.3f} GFLOP/s")


def main():
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    use_host_build()
    with torch.no_grad():
        print_sums()
        print_dots()
        print_matmuls()
        print_throughput(budget)


if __name__ == "__main__":
    main()
