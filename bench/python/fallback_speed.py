"""Time of one PyTorch fallback step of each optimizer beside torch.optim's own
single-tensor step (`foreach=False`) on the same parameters and gradients.

Every parameter is a plain CPU tensor, so every step takes the fallback whether or not
a GPU library is present. Per size and thread count it prints the median milliseconds
of a step over several steps after a warm-up, their ratio, and the minor page faults a
step costs (memory that the step's temporaries take fresh from the system).

    .venv/bin/python bench/python/fallback_speed.py [--threads 1 8] [--rounds 12] [--keep-heap]

Whether torch.optim's fresh temporaries are faulted in again at every step depends on
what the process allocated before (glibc hands large freed blocks back to the system
by thresholds that move with the history). --keep-heap has glibc keep freed memory,
which shows torch.optim at its best.
"""

import argparse
import ctypes
import gc
import resource
import statistics
import time

import torch

import kestravine.torch.optim as optim

# Elements in all, split evenly over the tensors.
SIZES = [(10_000_000, 20), (1_000_000, 20)]

SGD_MOMENTUM = dict(lr=0.01, momentum=0.9, nesterov=True, weight_decay=1e-4)
ADAM_L2 = dict(lr=1e-3, weight_decay=0.01)

# (label, kestravine optimizer, torch.optim optimizer, keyword arguments of both)
PAIRS = [
    ("SGD", optim.SGD, torch.optim.SGD, dict(lr=0.01)),
    ("SGD, nesterov, weight decay", optim.SGD, torch.optim.SGD, SGD_MOMENTUM),
    ("Adam", optim.Adam, torch.optim.Adam, dict(lr=1e-3)),
    ("Adam, weight decay", optim.Adam, torch.optim.Adam, ADAM_L2),
    ("Adam, amsgrad", optim.Adam, torch.optim.Adam, dict(lr=1e-3, amsgrad=True)),
    ("AdamW", optim.AdamW, torch.optim.AdamW, dict(lr=1e-3, weight_decay=0.01)),
    ("CompactAdam", optim.CompactAdam, torch.optim.Adam, dict(lr=1e-3)),
    ("CompactEFTAdam", optim.CompactEFTAdam, torch.optim.Adam, dict(lr=1e-3)),
]


def make_parameters(total, count, seed):
    # The steps change only the weights: an Adam step moves a weight by about lr.
    generator = torch.Generator().manual_seed(seed)
    params = []
    for _ in range(count):
        p = torch.nn.Parameter(torch.randn(total // count, generator=generator))
        p.grad = torch.randn(total // count, generator=generator)
        params.append(p)
    return params


def timed_step(optimizer):
    """Milliseconds and minor page faults of one step."""
    before_faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    optimizer.step()
    elapsed = (time.perf_counter() - start) * 1e3
    return elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before_faults


def compare(ours_class, theirs_class, kwargs, total, count, warmup, steps, rounds):
    """Median ms and page faults per step of both optimizers, over the same parameters
    and gradients (each keeps its own state): tensors of equal size can still differ in
    speed by where they lie in memory. Each runs in turns of `warmup` and then `steps`
    steps, alternately, so a change of the machine's load falls on both, while each turn
    sees the memory that the optimizer's own steps leave, as in a training run."""
    params = make_parameters(total, count, seed=1)
    ours = ours_class(params, **kwargs)
    theirs = theirs_class(params, foreach=False, **kwargs)
    results = {ours: [], theirs: []}
    for turn in range(2 * rounds):
        optimizer = (ours, theirs)[turn % 2]
        for _ in range(warmup):
            optimizer.step()
        results[optimizer].extend(timed_step(optimizer) for _ in range(steps))
    handles = getattr(ours, "_handles", None)
    if handles is not None and any(h is not None for h in handles.values()):
        raise RuntimeError(f"{ours_class.__name__} made a native record for a CPU tensor")
    return [tuple(statistics.median(column) for column in zip(*results[optimizer]))
            for optimizer in (ours, theirs)]


def keep_freed_memory():
    """glibc serves large blocks from the heap and never trims it, so freed memory stays
    mapped for the next allocation."""
    libc = ctypes.CDLL(None)
    m_trim_threshold, m_mmap_threshold = -1, -3
    if not (libc.mallopt(m_mmap_threshold, 32 << 20) and libc.mallopt(m_trim_threshold, 1 << 30)):
        raise RuntimeError("mallopt refused the thresholds")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--steps", type=int, default=2, help="timed steps per turn")
    parser.add_argument("--warmup", type=int, default=1, help="untimed steps before each turn")
    parser.add_argument("--rounds", type=int, default=12, help="turns of each optimizer")
    parser.add_argument("--keep-heap", action="store_true",
                        help="have glibc keep freed memory (torch.optim at its best)")
    args = parser.parse_args()
    if args.keep_heap:
        keep_freed_memory()

    print(f"PyTorch {torch.__version__}, {torch.backends.cpu.get_cpu_capability()} kernels; "
          f"median of {args.steps * args.rounds} steps per optimizer, torch.optim with "
          f"foreach=False{'; freed memory kept' if args.keep_heap else ''}")
    for total, count in SIZES:
        for threads in args.threads:
            torch.set_num_threads(threads)
            print(f"\n{total:,} parameters in {count} tensors, {threads} "
                  f"thread{'' if threads == 1 else 's'}")
            print(f"{'step':<30}{'kestravine ms':>14}{'torch.optim ms':>16}{'ratio':>8}"
                  f"{'faults/step':>13}{'torch.optim':>13}")
            for label, ours_class, theirs_class, kwargs in PAIRS:
                (ours_ms, ours_faults), (theirs_ms, theirs_faults) = compare(
                    ours_class, theirs_class, kwargs, total, count, args.warmup, args.steps,
                    args.rounds)
                gc.collect()
                print(f"{label:<30}{ours_ms:>14.2f}{theirs_ms:>16.2f}"
                      f"{ours_ms / theirs_ms:>8.2f}{ours_faults:>13,.0f}{theirs_faults:>13,.0f}",
                      flush=True)


if __name__ == "__main__":
    main()
