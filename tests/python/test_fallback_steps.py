"""The PyTorch fallback steps of every optimizer: pinned bit for bit, and free of
tensor-sized temporaries once the first step has run.

The fallbacks compute into reused buffers instead of fresh temporaries; that must not
move a single rounding. The digests below were taken from the fallbacks as they were
when every temporary was still allocated afresh: a change of one ulp in any element of
a weight or a state tensor changes its digest. They hold for the PyTorch build and CPU
kernels they were taken with (a different vector width or PyTorch release may round
the tails of a loop differently), so elsewhere that test is skipped.

The case mixes what the buffers must serve: several sizes in turn (small parameters
after one large enough to be split between threads), a complex parameter (updated as
real pairs), float64 and bfloat16 parameters, and a non-contiguous one.
"""

import hashlib

import pytest
import torch
from torch.profiler import ProfilerActivity, profile

from kestravine.torch.optim import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

PINNED_ON = ("2.13.0", "AVX2")
STEPS = 4
GRADIENT_SCALES = (1.0, 0.25, 2.0, 0.5)  # a falling second moment gives amsgrad work


def _spread(k, a, b):
    # Multiples of 2^-23 in [-1, 1), scattered by a multiplicative hash: every bit of a
    # float32 significand in use, so that roundings matter; exact in float32 and
    # float64, made without libm.
    return ((k * (2654435761 + 2 * a) + 977 * b) % 2**24 - 2**23).to(torch.float64) / 2**23


def _exact(n, dtype, a, b, scale=1.0):
    k = torch.arange(n, dtype=torch.int64)
    values = _spread(k, a, b) * scale
    if dtype.is_complex:
        return torch.complex(values, _spread(k, b, a) * scale).to(dtype)
    return values.to(dtype)


def _parameters():
    transposed = _exact(12, torch.float32, 5, 3).reshape(3, 4).t()
    return [
        torch.nn.Parameter(_exact(50_021, torch.float32, 29, 5)),
        torch.nn.Parameter(_exact(37, torch.float32, 11, 7)),
        torch.nn.Parameter(_exact(3, torch.complex64, 13, 2)),
        torch.nn.Parameter(_exact(5, torch.float64, 17, 9)),
        torch.nn.Parameter(transposed),
        torch.nn.Parameter(_exact(6, torch.bfloat16, 19, 4)),
    ]


def _gradient(p, index, step):
    values = _exact(p.numel(), p.dtype, 23 + 2 * index, 31 * step + index,
                    GRADIENT_SCALES[step])
    # The non-contiguous parameter gets a gradient of its own layout.
    return values.reshape(p.t().shape).t() if not p.is_contiguous() else values.reshape(p.shape)


def _bits(tensor):
    if tensor.is_complex():
        tensor = torch.view_as_real(tensor)
    return tensor.detach().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def fallback_digests(cls, kwargs):
    """Per weight and state key, the first 16 hex digits of the sha256 of its bits
    over every parameter, after STEPS fallback steps of plain CPU parameters."""
    params = _parameters()
    optimizer = cls(params, **kwargs)
    for step in range(STEPS):
        for index, p in enumerate(params):
            p.grad = _gradient(p, index, step)
        optimizer.step()
    parts = {"weight": [_bits(p) for p in params]}
    for p in params:
        for key, value in sorted(optimizer.state[p].items()):
            if isinstance(value, torch.Tensor):
                parts.setdefault(key, []).append(_bits(value))
    return {key: hashlib.sha256(b"".join(chunks)).hexdigest()[:16]
            for key, chunks in parts.items()}


# The digest of an all-zero state tensor (the compensations, which only native steps
# write).
ZEROS = "46fa8d2596642d3e"
ADAM_COMPENSATIONS = {"exp_avg_comp": ZEROS, "exp_avg_sq_comp": ZEROS, "weight_comp": ZEROS}
SGD_MOMENTUM_COMPENSATIONS = {"momentum_comp": ZEROS, "weight_comp": ZEROS}
SGD_COMPENSATIONS = {"weight_comp": ZEROS}

CASES = [
    ("sgd", SGD, dict(lr=0.1),
     {"weight": "42f25394c4dca9e3", **SGD_COMPENSATIONS}),
    ("sgd-weight-decay", SGD, dict(lr=0.1, weight_decay=0.05),
     {"weight": "4a9862556d236f56", **SGD_COMPENSATIONS}),
    ("sgd-momentum-dampening", SGD, dict(lr=0.1, momentum=0.9, dampening=0.25, weight_decay=0.05),
     {"weight": "eba477f714e1c187", "momentum_buffer": "c4b0b612d19f6e90",
      **SGD_MOMENTUM_COMPENSATIONS}),
    ("sgd-nesterov", SGD, dict(lr=0.1, momentum=0.9, nesterov=True, weight_decay=0.05),
     {"weight": "2fd0743217a09d5d", "momentum_buffer": "cfbc376537e097dd",
      **SGD_MOMENTUM_COMPENSATIONS}),
    ("adam", Adam, dict(lr=0.01),
     {"weight": "bf64bd1580d82037", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703", **ADAM_COMPENSATIONS}),
    ("adam-weight-decay", Adam, dict(lr=0.01, weight_decay=0.1),
     {"weight": "dbec4d299c209c55", "exp_avg": "f353415f15c9ad19",
      "exp_avg_sq": "28dad2384b753cec", **ADAM_COMPENSATIONS}),
    ("adam-amsgrad", Adam, dict(lr=0.01, amsgrad=True),
     {"weight": "2eebfd51f8356f07", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703", "max_exp_avg_sq": "eb8d29f390a827f4",
      **ADAM_COMPENSATIONS}),
    ("adam-amsgrad-weight-decay", Adam, dict(lr=0.01, amsgrad=True, weight_decay=0.1),
     {"weight": "8ced6320cacfcf68", "exp_avg": "c4565039806ce8d5",
      "exp_avg_sq": "8ccfeef9b443d60c", "max_exp_avg_sq": "ffbf237869941452",
      **ADAM_COMPENSATIONS}),
    ("adam-betas-eps", Adam, dict(lr=0.01, betas=(0.5, 0.75), eps=0.001),
     {"weight": "daf8577ff2bc32a2", "exp_avg": "e051261884fcec84",
      "exp_avg_sq": "13e54a24f54f3fcf", **ADAM_COMPENSATIONS}),
    ("adamw", AdamW, dict(lr=0.01, weight_decay=0.1),
     {"weight": "c9ea63d6f9a0548f", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703", **ADAM_COMPENSATIONS}),
    ("adamw-no-decay", AdamW, dict(lr=0.01, weight_decay=0.0),
     {"weight": "bf64bd1580d82037", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703", **ADAM_COMPENSATIONS}),
    ("adamw-amsgrad", AdamW, dict(lr=0.01, amsgrad=True, weight_decay=0.1),
     {"weight": "69dc071f933a45c0", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703", "max_exp_avg_sq": "eb8d29f390a827f4",
      **ADAM_COMPENSATIONS}),
    ("compact-adam", CompactAdam, dict(lr=0.01),
     {"weight": "bf64bd1580d82037", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703"}),
    ("compact-adam-weight-decay", CompactAdam, dict(lr=0.01, weight_decay=0.1),
     {"weight": "dbec4d299c209c55", "exp_avg": "f353415f15c9ad19",
      "exp_avg_sq": "28dad2384b753cec"}),
    ("compact-eft-adam", CompactEFTAdam, dict(lr=0.01),
     {"weight": "bf64bd1580d82037", "exp_avg": "2448f17a4c0bb0f0",
      "exp_avg_sq": "db6eadb365e07703"}),
    ("compact-eft-adam-weight-decay", CompactEFTAdam, dict(lr=0.01, weight_decay=0.1),
     {"weight": "dbec4d299c209c55", "exp_avg": "f353415f15c9ad19",
      "exp_avg_sq": "28dad2384b753cec"}),
]


@pytest.mark.skipif((torch.__version__.split("+")[0], torch.backends.cpu.get_cpu_capability())
                    != PINNED_ON, reason=f"digests taken with PyTorch {PINNED_ON[0]}, "
                                         f"{PINNED_ON[1]} kernels")
@pytest.mark.parametrize("cls, kwargs, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_fallback_step_keeps_its_bits(cls, kwargs, expected):
    assert fallback_digests(cls, kwargs) == expected


# What a step allocates afresh for each parameter is memory the CPU allocator may take
# from the system and fault in again at every step.
ALLOCATION_CASES = [
    ("sgd-nesterov", SGD, dict(lr=0.1, momentum=0.9, nesterov=True, weight_decay=0.1)),
    ("adam-weight-decay", Adam, dict(weight_decay=0.1)),
    ("adam-amsgrad", Adam, dict(amsgrad=True)),
    ("adamw", AdamW, dict()),
    ("compact-adam-weight-decay", CompactAdam, dict(weight_decay=0.1)),
    ("compact-eft-adam-weight-decay", CompactEFTAdam, dict(weight_decay=0.1)),
]


@pytest.mark.parametrize("cls, kwargs", [case[1:] for case in ALLOCATION_CASES],
                         ids=[case[0] for case in ALLOCATION_CASES])
def test_a_fallback_step_allocates_no_tensor_sized_temporaries(cls, kwargs):
    params = [torch.nn.Parameter(torch.randn(4096)),
              torch.nn.Parameter(torch.randn(1024, dtype=torch.complex64)),
              torch.nn.Parameter(torch.randn(4, 8, 8, 16).to(memory_format=torch.channels_last))]
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer = cls(params, **kwargs)
    optimizer.step()  # makes the state, and the scratch it computes in
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as profiled:
        optimizer.step()
    allocations = [(event.name, event.cpu_memory_usage) for event in profiled.events()
                   if event.cpu_memory_usage > 0]
    # Every parameter holds 8 KiB or more; what remains are 0-dim numbers.
    assert [a for a in allocations if a[1] >= 1024] == []

if __name__ == "__main__":
    # Prints the digests of the fallbacks as they are now.
    for name, cls, kwargs, _ in CASES:
        print(name, fallback_digests(cls, kwargs))
