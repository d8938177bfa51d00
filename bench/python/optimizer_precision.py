"""How far float32 training drifts from exact arithmetic: SGD, Adam, AdamW and the
compact Adam optimizers (CompactAdam with and without error feedback, CompactEFTAdam)
of kestravine, natively (the host builds of the kernel libraries, whose kernels are
the GPU builds') and through their PyTorch fallbacks, and torch.optim in float32, each
against a float64 replay of torch.optim on the same gradients (torch.optim.Adam for
the compact optimizers).

The problem makes rounding matter: weights near 1 (an ulp is 1.19e-7 there), lr
1e-5 and small noisy gradients, so that SGD's updates fall below half an ulp and
the weight decay of AdamW shrinks a weight by about one ulp per step.

The native path takes its hyper-parameters as float32 values, and neither 1e-5 nor
the default betas are float32 numbers: what separates its compensated weights from
the float64 replay is mostly that difference of the mathematics, not rounding.

The compact optimizers' native steps run the GPU code on the CPU at about half a
millisecond a step, so they stop after --compact-steps (10,000 by default).

    .venv/bin/python bench/python/optimizer_precision.py [--steps 100000] [--n 256]
        [--compact-steps 10000] [--plot PATH]

--plot writes a log-log PNG of the distance from the float64 replay against the step
count (needs matplotlib). The host builds come from KESTRAVINE_HOST_LIB_DIR, by
default build/dev/native/host.
"""

import argparse
import math
import sys
import time
from pathlib import Path

import torch

# The host builds and the tensors that report is_cuda, shared with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

import kestravine.torch.optim as optim  # noqa: E402
from host_native import CudaLikeParameter, load_host_libraries, loader_handing_out  # noqa: E402

ADAM_KWARGS = dict(lr=1e-5)


def compact_adam(use_error_feedback):
    def make(params, **kwargs):
        return optim.CompactAdam(params, use_error_feedback=use_error_feedback, **kwargs)
    return make


# name: (kestravine optimizer, torch.optim optimizer, arguments, compact)
CASES = {
    "SGD": (optim.SGD, torch.optim.SGD, dict(lr=1e-5), False),
    "Adam": (optim.Adam, torch.optim.Adam, ADAM_KWARGS, False),
    "AdamW": (optim.AdamW, torch.optim.AdamW, dict(lr=1e-5, weight_decay=0.01), False),
    "CompactAdam": (compact_adam(True), torch.optim.Adam, ADAM_KWARGS, True),
    "CompactAdam (no EF)": (compact_adam(False), torch.optim.Adam, ADAM_KWARGS, True),
    "CompactEFTAdam": (optim.CompactEFTAdam, torch.optim.Adam, ADAM_KWARGS, True),
}

# The rows of an optimizer: every one has its native weights and its fallback; SGD,
# Adam and AdamW also their compensated weights and torch.optim in float32.
NATIVE = "native (weight)"
COMPENSATED = "native (weight + weight_comp)"
FALLBACK = "fallback"
TORCH = "torch.optim float32"


def make_runs(name, start, host_libs):
    ours_cls, torch_cls, kwargs, compact = CASES[name]
    runs = {}
    with loader_handing_out(host_libs.eft, host_libs.compact_eft):
        p = CudaLikeParameter(start.clone())
        runs["native"] = (p, ours_cls([p], **kwargs))
    with loader_handing_out(None, None):
        p = torch.nn.Parameter(start.clone())
        runs[FALLBACK] = (p, ours_cls([p], **kwargs))
    if not compact:
        p = torch.nn.Parameter(start.clone())
        runs[TORCH] = (p, torch_cls([p], foreach=False, **kwargs))
    p = torch.nn.Parameter(start.double())
    runs["float64"] = (p, torch_cls([p], foreach=False, **kwargs))
    return runs


def distances(runs):
    exact = runs["float64"][0].detach()

    def distance(weights):
        return (weights.detach().double() - exact).abs().max().item()

    native_p, native_opt = runs["native"]
    result = {NATIVE: distance(native_p)}
    comp = native_opt.state[native_p].get("weight_comp")
    if comp is not None:
        result[COMPENSATED] = distance(native_p.detach().double() + comp.double())
    for key in (FALLBACK, TORCH):
        if key in runs:
            result[key] = distance(runs[key][0])
    return result


def run(name, steps, n, checkpoints, host_libs):
    generator = torch.Generator().manual_seed(1)
    start = 1.0 + 0.01 * torch.rand(n, generator=generator)
    mean = 0.005 * (2 * torch.rand(n, generator=generator) - 1)
    runs = make_runs(name, start, host_libs)
    table = {}
    for step in range(1, steps + 1):
        grad = mean + 0.005 * torch.randn(n, generator=generator)
        for p, optimizer in runs.values():
            p.grad = grad.to(p.dtype)
            optimizer.step()
        if step in checkpoints:
            table[step] = distances(runs)
    return table


def log_spaced(last):
    """10, 30, 100, 300, ... up to `last`, and `last` itself."""
    counts = [m * 10 ** e for e in range(1, 9) for m in (1, 3) if m * 10 ** e <= last]
    return sorted(set(counts + [last]))


LEGEND_NAMES = {NATIVE: "native w", COMPENSATED: "native w + weight_comp", FALLBACK: "fallback"}


def plot(results, n, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plain = [name for name in CASES if not CASES[name][3]]
    compact = [name for name in CASES if CASES[name][3]]
    panels = [(f"SGD, Adam, AdamW: {max(results[plain[0]]):,} steps", plain),
              (f"compact Adam: {max(results[compact[0]]):,} steps "
               "(reference: float64 torch.optim.Adam)", compact)]
    styles = {NATIVE: dict(linestyle="-"), COMPENSATED: dict(linestyle="-.", linewidth=1.2),
              FALLBACK: dict(linestyle="--")}
    markers = ["o", "s", "^"]
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    figure, axes = plt.subplots(1, 2, figsize=(11, 6), sharex=True, sharey=True)
    for axis, (title, names), columns in zip(axes, panels, (2, 1)):
        drawn = {}  # values of the lines drawn: a line on top of another names it
        for index, name in enumerate(names):
            table = results[name]
            steps = sorted(table)
            for path_name in table[steps[0]]:
                # A distance of exactly zero has no place on a log axis.
                values = [table[s][path_name] or math.nan for s in steps]
                if path_name == TORCH:
                    label = f"torch.optim.{name} float32"
                    style = dict(color="black", linestyle=":", marker=markers[index], markersize=4)
                else:
                    label = f"{name} {LEGEND_NAMES[path_name]}"
                    style = dict(color=colors[index], **styles[path_name])
                same = drawn.get((tuple(steps), tuple(values)))
                drawn.setdefault((tuple(steps), tuple(values)), label)
                axis.plot(steps, values, label=label + (f" (= {same})" if same else ""), **style)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(title, fontsize=10)
        axis.set_xlabel("steps")
        axis.grid(True, which="major", alpha=0.3)
        axis.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=columns,
                    handlelength=3, columnspacing=1)
    axes[0].set_ylabel("max |w - w_float64|")
    for axis in axes:
        axis.tick_params(labelleft=True, labelbottom=True)
    figure.suptitle(f"Distance from the float64 replay vs steps: {n} weights near 1, lr 1e-5 "
                    "(native solid, fallback dashed, torch.optim black)", fontsize=10)
    figure.subplots_adjust(left=0.07, right=0.98, top=0.9, bottom=0.30, wspace=0.12)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--compact-steps", type=int, default=10_000,
                        help="steps of the compact optimizers (their native steps are slow)")
    parser.add_argument("--n", type=int, default=256, help="elements of the parameter")
    parser.add_argument("--plot", metavar="PATH", help="write a log-log PNG of the distances")
    args = parser.parse_args()
    torch.set_num_threads(1)
    host_libs = load_host_libraries()
    columns = [s for s in (1_000, 10_000, 100_000) if s <= args.steps] or [args.steps]
    compact_steps = min(args.compact_steps, args.steps)

    print(f"max |w - w_float64| over {args.n} weights near 1 (ulp 1.19e-07), lr 1e-5, "
          f"AdamW weight decay 0.01")
    print("compact optimizers against float64 torch.optim.Adam" + (
        f", run for {compact_steps:,} steps only (their native steps take ~0.5 ms on the "
        "host build)" if compact_steps < args.steps else ""))
    header = (f"{'optimizer':<20} {'path':<30}"
              + "".join(f"{f'{s:,} steps':>15}" for s in columns))
    print(header)
    print("-" * len(header))
    results = {}
    for name, (_, _, _, compact) in CASES.items():
        steps = compact_steps if compact else args.steps
        checkpoints = log_spaced(steps) + [s for s in columns if s <= steps]
        began = time.perf_counter()
        table = run(name, steps, args.n, set(checkpoints), host_libs)
        results[name] = table
        for path in table[steps]:
            cells = [f"{table[s][path]:>15.3e}" if s in table else f"{'-':>15}" for s in columns]
            print(f"{name:<20} {path:<30}" + "".join(cells))
        print(f"{'':<20} ({time.perf_counter() - began:.0f} s)")
    if args.plot:
        plot(results, args.n, args.plot)
        print(f"\nplot written to {args.plot}")


if __name__ == "__main__":
    main()
