#!/usr/bin/env python3
"""Where each optimizer stands: kestravine's optimizers (native path through the host
builds, and PyTorch fallback) beside the optimizers users would otherwise pick,
trained from the same starting weights on the same batches.

Measured for each optimizer:
  - bytes per parameter element actually held: parameter, gradient, every optimizer
    state tensor and every buffer of the native compact records (one 2^20-element
    tensor after one step, and the transformer's parameters after training), beside
    the nominal figure of `memory_savings()`;
  - final train and held-out losses on an MLP over scikit-learn's digits and on a
    small character-level transformer over the Python reference text that the
    standard library ships;
  - distance from a float64 replay of the same algorithm (Adam, or SGD for SGD);
  - the excess loss left by the small-update probe (weights near 1, lr 1e-5);
  - the share of sub-ulp updates kept (a quarter of the float32 ulp per step);
  - the drift of weights whose gradient is always exactly zero.

Prints the tables and writes a PNG plot. Usage:
    .venv/bin/python bench/python/compare_optimizers.py [--plot PATH] [--only NAMES]
Peers come from the optional `bench` extra: pip install '.[bench]'.
"""

import argparse
import sys
import time
import warnings
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent
# The host builds and the tensors that report is_cuda, shared with the tests.
TEST_SUPPORT = HERE.parents[1] / "tests" / "python"
DEFAULT_PLOT = HERE.parents[1] / "docs" / "images" / "optimizer_comparison.png"
MEMORY_ELEMENTS = 1 << 20


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", type=Path, default=DEFAULT_PLOT,
                        help=f"PNG file to write (default: {DEFAULT_PLOT})")
    parser.add_argument("--only", default=None,
                        help="comma-separated parts of optimizer names to run (default: all)")
    parser.add_argument("--problems", default=None,
                        help="comma-separated problem names: digits, transformer, "
                             "small-update, sub-ulp, zero-grad (default: all)")
    parser.add_argument("--steps-scale", type=float, default=1.0,
                        help="multiply every problem's step count (a quick look: 0.1)")
    parser.add_argument("--host-lib-dir", default=None,
                        help="directory of the host builds (default: KESTRAVINE_HOST_LIB_DIR "
                             "or build/dev/native/host)")
    return parser.parse_args(argv)


def log(message):
    print(message, file=sys.stderr, flush=True)


def main(argv=None):
    args = parse_args(argv)
    sys.path[:0] = [str(HERE), str(TEST_SUPPORT)]
    from candidates import kestravine_candidates, peer_candidates, select
    from host_native import load_host_libraries
    from problems import all_problems
    from report import PROBE_COLUMNS, TRAINING_COLUMNS, memory_table, plot, results_table, table
    from runner import replay, run, single_step_memory

    warnings.filterwarnings("ignore")
    torch.manual_seed(0)
    # Small models: one thread is as fast, and leaves the cores to the host runtime's
    # workers that run the native kernels.
    torch.set_num_threads(1)
    began = time.perf_counter()

    try:
        libs = load_host_libraries(args.host_lib_dir)
        native_note = f"native paths through the host builds in {libs.directory}"
    except (FileNotFoundError, OSError) as error:
        libs = None
        native_note = f"native paths skipped: {error}"

    peers, skipped, versions = peer_candidates()
    candidates = select(kestravine_candidates(libs is not None) + peers, args.only)
    problems = all_problems()
    if args.problems:
        wanted = {p.strip() for p in args.problems.split(",")}
        problems = [p for p in problems if p.name in wanted]
    for problem in problems:
        problem.steps = max(1, int(round(problem.steps * args.steps_scale)))

    import kestravine

    print("# Optimizer comparison")
    print(f"torch {torch.__version__}, kestravine {kestravine.__version__}; {native_note}")
    print("peers: " + (", ".join(f"{d} {v}" for d, v in versions.items()) or "none"))
    for label, reason in skipped:
        print(f"skipped {label}: {reason}")
    print("Adam family: lr as below, betas (0.9, 0.999), eps 1e-8, no weight decay "
          "(AdamW's decay off, so every one follows Adam); SGD without momentum.")
    for problem in problems:
        print(f"  {problem.title}: {problem.steps} steps, lr Adam {problem.lr['adam']:g}, "
              f"SGD {problem.lr['sgd']:g}")
    print()

    results = {}
    for problem in problems:
        for family in sorted({c.family for c in candidates}):
            t = time.perf_counter()
            replay(problem, family)
            log(f"[{problem.name}] float64 {family} replay: {time.perf_counter() - t:.1f} s")
        for candidate in candidates:
            result = run(candidate, problem, libs)
            results[(candidate.name, problem.name)] = result
            log(f"[{problem.name}] {candidate.name}: {result.status}, {result.seconds:.1f} s")

    memory_rows = []
    for candidate in candidates:
        large, nominal, runtime_bytes = single_step_memory(candidate, MEMORY_ELEMENTS, libs)
        model = results.get((candidate.name, "transformer"))
        memory_rows.append((candidate.name, large, nominal, runtime_bytes,
                            model.memory if model is not None and model.status == "ok" else None))
        log(f"[memory] {candidate.name}")

    names = [c.name for c in candidates]
    replay_rows = []
    for family, label in (("adam", "float64 Adam replay"), ("sgd", "float64 SGD replay")):
        if any(c.family == family for c in candidates):
            def lookup(problem_name, figure, family=family):
                problem = next((p for p in problems if p.name == problem_name), None)
                if problem is None:
                    return None
                if figure == "distance":
                    return 0.0
                return replay(problem, family).figures.get(figure)
            replay_rows.append((label, lookup))

    print("## Memory per parameter element (bytes)")
    print("Measured: parameter + gradient + optimizer state tensors + native records, "
          "each storage once. Native records: compact Adam by compact_adam_state_bytes; "
          "compact EFT Adam has no size query, so by the host runtime's count of what "
          "creating a record of the same size allocates. 'host runtime count' is the host "
          "runtime's own tally of device bytes allocated meanwhile. Nominal: memory_savings() "
          "(its float32 Adam figure is 16).")
    print(memory_table(memory_rows))
    print()
    print("## Training: final losses and distance from the float64 replay")
    print("Distance: |w - w_replay| / |w_replay - w_start| over all weights at the last step.")
    print(results_table(names, results, TRAINING_COLUMNS, replay_rows))
    print()
    print("## Probes")
    print("small-update: excess loss left = final / initial excess loss (weights near 1, "
          "lr 1e-5); sub-ulp kept: displacement along the float64 replay's, per step a quarter "
          "of the float32 ulp; zero-grad drift: weights whose gradient is always 0 "
          "(lr 1e-3).")
    print(results_table(names, results, PROBE_COLUMNS, replay_rows))
    print()

    checks = []
    for candidate in candidates:
        runs = [results.get((candidate.name, p.name)) for p in problems]
        runs = [r for r in runs if r is not None]
        statuses = sorted({r.status for r in runs})
        launches = [r.native_launches for r in runs if r.native_launches is not None]
        checks.append([candidate.name, ", ".join(statuses),
                       str(sum(launches)) if candidate.native else "-",
                       f"{sum(r.seconds for r in runs):.1f}"])
    print("## Runs")
    print(table(["optimizer", "status", "native kernel launches", "seconds"], checks))
    not_implemented = [c[0] for c in checks if "not implemented" in c[1]]
    if not_implemented:
        print("not implemented yet (step raises NotImplementedError): " + ", ".join(not_implemented))

    titles = {p.name: p.title for p in problems}
    args.plot.parent.mkdir(parents=True, exist_ok=True)
    # The float64 Adam replays are cached from the runs above.
    references = ({p.name: replay(p, "adam").figures for p in problems}
                  if any(c.family == "adam" for c in candidates) else {})
    plot(args.plot, candidates, results, memory_rows, titles, references)
    print(f"\nplot: {args.plot}")
    print(f"total time: {time.perf_counter() - began:.0f} s")


if __name__ == "__main__":
    main()
