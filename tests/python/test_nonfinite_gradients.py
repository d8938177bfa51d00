"""Gradients with an element that is NaN or infinite, or finite but so large that its
square overflows float32: what the native path of each optimizer (the host builds,
through the host_libs fixture) and its PyTorch fallback do with that element.

The native paths do not apply such an element's gradient: its weight stays as it was
and the rest of the tensor steps. The fallbacks propagate a NaN or infinite gradient
into the weight as torch.optim does. A finite gradient far larger than the rest of its
quantisation group is the compact optimizers' concern alone: it must not throw the
other weights of the group about."""

import pytest
import torch

from kestravine.torch.optim import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

from conftest import cuda_parameter

N = 32  # two quantisation groups of the compact optimizers
BAD = 3  # the element whose gradient is not finite
LR = 0.01

# The torch.optim class whose update each fallback is.
TORCH_REFERENCE = {SGD: torch.optim.SGD, Adam: torch.optim.Adam, AdamW: torch.optim.AdamW,
                   CompactAdam: torch.optim.Adam, CompactEFTAdam: torch.optim.Adam}

# How far a skipped element's weight may move on the native path: not at all where it
# is a float32 with a compensation; with the compact optimizers, which code every
# weight again in their group formats at each step, by a small part of one step.
SKIPPED_MOVES_AT_MOST = {SGD: 0.0, Adam: 0.0, AdamW: 0.0, CompactAdam: 1e-4, CompactEFTAdam: 1e-4}


def _start():
    return torch.linspace(0.5, 1.5, N)


def _gradient(bad_value=0.5):
    g = torch.full((N,), 0.5)
    g[BAD] = bad_value
    return g


def _step(p, optimizer, grad):
    p.grad = grad
    optimizer.step()


def _state_tensors(optimizer, p):
    return {key: value.clone() for key, value in optimizer.state[p].items()
            if isinstance(value, torch.Tensor)}


@pytest.mark.parametrize("bad", [float("nan"), float("inf")], ids=["nan", "inf"])
@pytest.mark.parametrize("path", ["native", "fallback"])
@pytest.mark.parametrize("cls", list(TORCH_REFERENCE), ids=lambda c: c.__name__)
def test_a_non_finite_gradient_element(request, cls, path, bad):
    native = path == "native"
    if native:
        request.getfixturevalue("host_libs")
    p = cuda_parameter(_start()) if native else torch.nn.Parameter(_start())
    optimizer = cls([p], lr=LR)
    _step(p, optimizer, _gradient())  # an ordinary step first: the moments are not zero
    before, state_before = p.detach().clone(), _state_tensors(optimizer, p)

    _step(p, optimizer, _gradient(bad))

    after = p.detach()
    if native:
        if cls in (CompactAdam, CompactEFTAdam):
            assert optimizer._handles[id(p)] is not None
        assert torch.isfinite(after).all()
        assert (after[BAD] - before[BAD]).abs().item() <= SKIPPED_MOVES_AT_MOST[cls]
        others = torch.arange(N) != BAD
        assert ((after - before)[others].abs() > LR / 4).all()
        # The state of the element stays as it was, bit for bit.
        for key, value in _state_tensors(optimizer, p).items():
            assert value[BAD].item() == state_before[key][BAD].item(), key
    else:
        reference = torch.nn.Parameter(_start())
        reference_optimizer = TORCH_REFERENCE[cls]([reference], lr=LR)
        for grad in (_gradient(), _gradient(bad)):
            _step(reference, reference_optimizer, grad)
        assert not torch.isfinite(after[BAD])
        torch.testing.assert_close(after, reference.detach(), equal_nan=True)


@pytest.mark.parametrize("grad", [1.9e19, 1e30, 3e38, -3e38], ids=["1.9e19", "1e30", "3e38", "-3e38"])
@pytest.mark.parametrize("cls", [Adam, AdamW], ids=lambda c: c.__name__)
def test_a_gradient_whose_square_overflows_leaves_the_native_weight_finite(host_libs, cls, grad):
    p = cuda_parameter(_start())
    optimizer = cls([p], lr=LR)
    for step, bad_value in enumerate([grad, grad, 0.5, 0.5]):
        before = p.detach().clone()
        _step(p, optimizer, _gradient(bad_value))
        assert torch.isfinite(p).all(), f"step {step}"
        for key, value in _state_tensors(optimizer, p).items():
            assert torch.isfinite(value).all(), f"step {step}: {key}"
        if bad_value == grad:
            assert p[BAD].item() == before[BAD].item(), f"step {step}: not skipped"
        else:
            assert p[BAD].item() < before[BAD].item(), f"step {step}: the element stays frozen"


# One element's gradient, from ordinary to the largest finite float32, in a group whose
# other 15 weights see gradient 1. The group's moments are coded against that element;
# the other weights must still take no step larger than Adam's (about lr here, 10 lr is
# far above it) and never reach the end of the FP16 range.
DOMINANT_GRADIENTS = [1e1, 1e5, 1e10, 1e15, 3e18, 5e18, 1e19, 1.8e19, 1e20, 1e30, 3.4e38]
COMPACT_KINDS = [(CompactAdam, {}), (CompactAdam, dict(use_error_feedback=False)), (CompactEFTAdam, {})]


@pytest.mark.parametrize("grad", DOMINANT_GRADIENTS, ids=lambda g: f"{g:g}")
@pytest.mark.parametrize("cls, kwargs", COMPACT_KINDS,
                         ids=["CompactAdam", "CompactAdam-no-error-feedback", "CompactEFTAdam"])
def test_one_large_finite_gradient_leaves_the_rest_of_its_group_alone(host_libs, cls, kwargs, grad):
    lr = 1e-3
    p = cuda_parameter(torch.ones(16))
    optimizer = cls([p], lr=lr, **kwargs)
    g = torch.ones(16)
    g[0] = grad
    for step in range(1, 9):
        before = p.detach().clone()
        _step(p, optimizer, g.clone())
        assert optimizer._handles[id(p)] is not None
        others = p.detach()[1:]
        moved = (others - before[1:]).abs().max().item()
        assert moved <= 10 * lr, f"step {step}: a weight of the group moved by {moved}"
        assert (others.abs() < 65504).all(), f"step {step}: {others.tolist()}"
