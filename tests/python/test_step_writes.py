"""A step writes its parameters (and state tensors) as an in-place operation does:
autograd sees the write, and so does every other writer of the same parameter."""

import pytest
import torch

from kestravine.torch import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

from conftest import cuda_parameter

CLASSES = {
    "SGD": lambda params: SGD(params, lr=0.01),
    "Adam": lambda params: Adam(params, lr=0.01),
    "AdamW": lambda params: AdamW(params, lr=0.01),
    "CompactAdam": lambda params: CompactAdam(params, lr=0.01),
    "CompactAdam-no-ef": lambda params: CompactAdam(params, lr=0.01, use_error_feedback=False),
    "CompactEFTAdam": lambda params: CompactEFTAdam(params, lr=0.01),
}
PATHS = {
    "native": lambda values: cuda_parameter(torch.tensor(values)),
    "fallback": lambda values: torch.nn.Parameter(torch.tensor(values)),
}


@pytest.fixture(params=list(PATHS))
def make_param(request):
    if request.param == "native":
        request.getfixturevalue("host_libs")
    return PATHS[request.param]


@pytest.mark.parametrize("cls", list(CLASSES))
def test_backward_through_a_graph_saved_before_the_step_raises(make_param, cls):
    # The step-before-backward bug: the graph holds the old weights, and back-propagating
    # through the new ones would be silently wrong.
    p = make_param([1.0, 2.0])
    optimizer = CLASSES[cls]([p])
    loss = (p * p).sum()
    p.grad = torch.ones(2)
    optimizer.step()
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


def test_a_native_adam_step_moves_every_written_counter(host_libs):
    p = cuda_parameter(torch.randn(5))
    optimizer = Adam([p], lr=0.01)
    p.grad = torch.randn(5)
    optimizer.step()
    state = optimizer.state[p]
    before = [t._version for t in [p, *state.values()] if isinstance(t, torch.Tensor)]
    optimizer.step()
    after = [t._version for t in [p, *state.values()] if isinstance(t, torch.Tensor)]
    assert len(after) == 6 and all(a > b for a, b in zip(after, before))


# Two optimizers over one parameter: each must start from the other's update.
PAIRS = [
    ("CompactAdam", "CompactAdam"),
    ("CompactAdam", "CompactEFTAdam"),
    ("CompactEFTAdam", "CompactEFTAdam"),
    ("Adam", "CompactAdam"),
    ("CompactEFTAdam", "AdamW"),
    ("SGD", "CompactAdam-no-ef"),
]


def _movement_of_two_writers(make_first, make_second, make_param):
    p = make_param([1.0] * 32)
    optimizers = [make_first([p]), make_second([p])]
    for _ in range(10):
        for optimizer in optimizers:
            p.grad = torch.ones(32)
            optimizer.step()
    return (1.0 - p.detach()).min().item()


@pytest.mark.parametrize("first, second", PAIRS, ids=["+".join(pair) for pair in PAIRS])
def test_two_optimizers_over_one_parameter_both_count(host_libs, first, second):
    # Beside torch.optim, whose in-place update every writer sees, as the measure.
    expected = _movement_of_two_writers(lambda ps: torch.optim.SGD(ps, lr=0.01) if first == "SGD"
                                        else torch.optim.Adam(ps, lr=0.01),
                                        CLASSES[second], PATHS["native"])
    moved = _movement_of_two_writers(CLASSES[first], CLASSES[second], PATHS["native"])
    assert expected > 0.17
    assert moved == pytest.approx(expected, abs=0.01)
