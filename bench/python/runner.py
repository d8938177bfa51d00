"""Training runs: one optimizer on one problem, and the float64 replay it is measured
against.

Distance from the replay at a step: the 2-norm of the difference of all weights,
divided by how far the replay's weights have moved from their start by then, so 1
means an error as large as the whole training displacement.
"""

import contextlib
import time
from dataclasses import dataclass, field
from typing import Optional

import torch

from host_native import CudaLikeParameter, native_paths
from memory_use import MemoryUse, measure_memory, nominal_bytes_per_element


@dataclass
class Replay:
    start: list
    final: list
    checkpoints: dict  # step -> flat float64 weights
    figures: dict


@dataclass
class RunResult:
    candidate: object
    problem: str
    status: str = "ok"  # "ok", "not implemented" or "failed: ..."
    figures: dict = field(default_factory=dict)
    distance: list = field(default_factory=list)  # (step, distance)
    memory: Optional[MemoryUse] = None
    nominal: Optional[float] = None
    native_launches: Optional[int] = None
    runtime_bytes: Optional[int] = None
    seconds: float = 0.0


def _flat(weights):
    return torch.cat([w.detach().reshape(-1).to(torch.float64) for w in weights])


def _train(problem, params, optimizer, compute_dtype, checkpoints, on_checkpoint):
    for step in range(problem.steps):
        for p in params:
            p.grad = None
        weights = [p if p.dtype == compute_dtype else p.to(compute_dtype) for p in params]
        problem.loss(weights, step).backward()
        optimizer.step()
        if step + 1 in checkpoints:
            on_checkpoint(step + 1, params)


_replays = {}


def replay(problem, family):
    """The float64 trajectory of torch.optim's Adam or SGD on `problem`, from the
    same float32 starting weights; cached per problem and family."""
    key = (problem.name, family)
    if key not in _replays:
        start = [w.to(torch.float64) for w in problem.initial()]
        params = [torch.nn.Parameter(w.clone()) for w in start]
        lr = problem.lr[family]
        if family == "adam":
            optimizer = torch.optim.Adam(params, lr=lr, foreach=False)
        else:
            optimizer = torch.optim.SGD(params, lr=lr, foreach=False)
        checkpoints = {}
        _train(problem, params, optimizer, torch.float64, set(problem.checkpoints()),
               lambda step, ps: checkpoints.__setitem__(step, _flat(ps)))
        final = [p.detach().clone() for p in params]
        _replays[key] = Replay(start, final, checkpoints,
                               problem.figures(final, start, final, start))
    return _replays[key]


def _make_params(candidate, start):
    if candidate.native:
        return [CudaLikeParameter(w.clone()) for w in start]
    return [torch.nn.Parameter(w.clone().to(candidate.param_dtype)) for w in start]


def _host_counters(libs):
    """(kernel launches so far, device bytes allocated now) of the host runtime."""
    runtime = libs.runtime
    return runtime.host_runtime_launch_count(), runtime.host_runtime_bytes_allocated()


def run(candidate, problem, libs=None, keep_optimizer=False):
    """Trains `candidate` on `problem` from the problem's starting weights; the
    native candidates through the host builds in `libs`."""
    result = RunResult(candidate, problem.name)
    reference = replay(problem, candidate.family)
    start = problem.initial()
    params = _make_params(candidate, start)
    own_start = [p.detach().clone() for p in params]
    context = native_paths(libs) if candidate.native else contextlib.nullcontext()
    began = time.perf_counter()
    with context:
        before = _host_counters(libs) if candidate.native else None
        try:
            optimizer = candidate.build(params, problem.lr[candidate.family])

            def checkpoint(step, ps):
                gap = torch.linalg.vector_norm(_flat(ps) - reference.checkpoints[step])
                moved = torch.linalg.vector_norm(reference.checkpoints[step] - _flat(reference.start))
                result.distance.append((step, (gap / moved).item()))

            _train(problem, params, optimizer, torch.float32, set(problem.checkpoints()), checkpoint)
        except NotImplementedError:
            result.status = "not implemented"
            return result
        except Exception as error:
            result.status = f"failed: {type(error).__name__}: {error}"
            return result
        finally:
            result.seconds = time.perf_counter() - began
        result.memory = measure_memory(optimizer, params, libs)
        result.nominal = nominal_bytes_per_element(optimizer)
        if before is not None:
            after = _host_counters(libs)
            result.native_launches = after[0] - before[0]
            result.runtime_bytes = after[1] - before[1]
        final = [p.detach().to(torch.float32) for p in params]
        result.figures = problem.figures(final, own_start, reference.final, reference.start)
        if keep_optimizer:
            result.optimizer = optimizer
        del optimizer
    return result


def single_step_memory(candidate, elements, libs=None):
    """MemoryUse of `candidate` after one step on one parameter of `elements`
    elements, and the host runtime's own count of the bytes its native records took
    (None off the native path)."""
    g = torch.Generator().manual_seed(8)
    start = torch.randn(elements, generator=g)
    params = _make_params(candidate, [start])
    context = native_paths(libs) if candidate.native else contextlib.nullcontext()
    with context:
        before = _host_counters(libs) if candidate.native else None
        try:
            optimizer = candidate.build(params, 1e-3)
            params[0].grad = torch.randn(elements, generator=g).to(params[0].dtype)
            optimizer.step()
        except NotImplementedError:
            return None, None, None
        memory = measure_memory(optimizer, params, libs)
        nominal = nominal_bytes_per_element(optimizer)
        runtime_bytes = None
        if before is not None:
            runtime_bytes = _host_counters(libs)[1] - before[1]
        del optimizer
    return memory, nominal, runtime_bytes
