"""Prints the accuracy of eft_sum, eft_dot and eft_matmul against exact results on
ill-conditioned float32 inputs, beside torch.sum, torch.dot and torch.mm in float32
and float64, by condition number; then the host build's throughput.

The operations run on the host build of the EFT kernel library (the GPU arithmetic on
the CPU), reached as the tests reach it: tensors that report is_cuda.
Usage: .venv/bin/python bench/python/eft_accuracy.py [seconds per throughput figure]
[--plot PATH] (KESTRAVINE_HOST_LIB_DIR names the host builds' directory, as for the
tests). --plot writes a log-log PNG of the relative errors against the condition
number, one panel each for the sum, the dot product and the matrix product (needs
matplotlib).
"""

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import kestravine.torch.functional as F  # noqa: E402
from host_native import cuda_like, load_host_libraries, native_paths  # noqa: E402
from ill_conditioned import (dot_vectors, exact_dot, exact_matmul, exact_sum,  # noqa: E402
                             sum_condition, sum_values)

CONDITIONS = [1.0, 1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e14, 1e16]
SUM_SIZE = 2000
DOT_SIZE = 1000
MATMUL_K = 256


def host_build():
    """While active, the operations run on the host build of the EFT kernel library."""
    try:
        libs = load_host_libraries()
    except FileNotFoundError as error:
        sys.exit(str(error))
    return native_paths(libs)


def on_device(values):
    return cuda_like(torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32)))


def relative(computed, exact):
    return abs(float(computed) - exact) / abs(exact) if exact else abs(float(computed))


def row(cells):
    return "  ".join(f"{cell:>13}" for cell in cells)


def fmt(value):
    return f"{value:.1e}"


def print_sums():
    """Prints the sum table; returns its columns as {name: [(cond, error), ...]}."""
    series = {}
    print(f"sum of {SUM_SIZE} float32 values: relative error |computed - exact| / |exact|")
    print(row(["cond", "eft_sum", "torch.sum f32", "torch.sum f64"]))
    for cond in CONDITIONS:
        values = sum_values(SUM_SIZE, cond, np.random.default_rng(1))
        exact = exact_sum(values)
        plain = torch.from_numpy(values)
        print(row(collect(series, sum_condition(values), {
            "eft_sum": relative(F.eft_sum(on_device(values)), exact),
            "torch.sum f32": relative(plain.sum(), exact),
            "torch.sum f64": relative(plain.double().sum(), exact)})))
    return series


def print_dots():
    """Prints the dot product table; returns its columns as {name: [(cond, error), ...]}."""
    series = {}
    print(f"\ndot product of two float32 vectors of {DOT_SIZE}: relative error")
    print(row(["cond", "eft_dot", "eft_matmul", "torch.dot f32", "torch.dot f64"]))
    for cond in CONDITIONS:
        x, y = dot_vectors(DOT_SIZE, cond, np.random.default_rng(2))
        exact = exact_dot(x, y)
        actual = 2 * exact_dot(np.abs(x), np.abs(y)) / abs(exact)
        tx, ty = torch.from_numpy(x), torch.from_numpy(y)
        as_product = F.eft_matmul(on_device(x[None, :]), on_device(y[:, None]))
        print(row(collect(series, actual, {
            "eft_dot": relative(F.eft_dot(on_device(x), on_device(y)), exact),
            "eft_matmul": relative(as_product, exact),
            "torch.dot f32": relative(torch.dot(tx, ty), exact),
            "torch.dot f64": relative(torch.dot(tx.double(), ty.double()), exact)})))
    return series


def print_matmuls():
    """Prints the matrix product table; returns its columns as {name: [(cond, error), ...]}."""
    series = {}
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
        print(row(collect(series, min(conds), {
            "eft_matmul": worst(F.eft_matmul(on_device(a), on_device(b)).numpy()),
            "torch.mm f32": worst(torch.mm(ta, tb).numpy()),
            "torch.mm f64": worst(torch.mm(ta.double(), tb.double()).numpy())})))
    return series


def collect(series, cond, errors):
    """Adds a row of relative errors to `series`; returns the row's printed cells."""
    for name, error in errors.items():
        series.setdefault(name, []).append((cond, error))
    return [fmt(cond)] + [fmt(error) for error in errors.values()]


def plot(panels, path):
    """Relative error against condition number, a log-log panel per operation."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    u = 2.0 ** -24
    styles = {"eft_": dict(linestyle="-", marker="o"), "f32": dict(linestyle="--", marker="s"),
              "f64": dict(linestyle=":", marker="^")}
    # One color per way of computing, the same in every panel.
    colors = {"eft_sum": "tab:blue", "eft_dot": "tab:blue", "eft_matmul": "tab:purple",
              "f32": "tab:orange", "f64": "tab:green"}
    figure, axes = plt.subplots(1, len(panels), figsize=(13, 4.6), sharey=True)
    for axis, (title, series) in zip(axes, panels):
        for name, points in series.items():
            conds = [cond for cond, _ in points]
            # An exact result (error 0) has no place on a log axis.
            errors = [error or math.nan for _, error in points]
            style = next(s for key, s in styles.items() if key in name)
            color = next(c for key, c in colors.items() if key in name)
            axis.plot(conds, errors, label=name, markersize=4, color=color, **style)
        on_the_right = axis.get_yaxis_transform()  # x in axes fractions, y in data
        for level, text in ((u, "$u = 2^{-24}$"), (u * u, "$u^2$")):
            axis.axhline(level, color="gray", linewidth=0.8)
            axis.text(0.98, level * 2, text, color="gray", fontsize=9, ha="right", va="bottom",
                      transform=on_the_right)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(title, fontsize=10)
        axis.set_xlabel("condition number")
        axis.grid(True, which="major", alpha=0.3)
        axis.legend(fontsize=8, loc="upper left")
        axis.tick_params(labelleft=True)
    axes[0].set_ylabel("relative error |computed - exact| / |exact|")
    figure.suptitle("Relative error vs condition number: EFT operations (host build) "
                    "beside PyTorch float32 and float64", fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seconds", nargs="?", type=float, default=1.0,
                        help="seconds per throughput figure")
    parser.add_argument("--plot", metavar="PATH", help="write a log-log PNG of the errors")
    args = parser.parse_args()
    with host_build(), torch.no_grad():
        panels = [(f"sum of {SUM_SIZE} values", print_sums()),
                  (f"dot product of {DOT_SIZE}-vectors", print_dots()),
                  (f"matrix product [4, {MATMUL_K}] @ [{MATMUL_K}, 4]", print_matmuls())]
        print_throughput(args.seconds)
    if args.plot:
        plot(panels, args.plot)
        print(f"\nplot written to {args.plot}")


if __name__ == "__main__":
    main()
