"""CompactAdam alone: its documentation and call signatures, its error-feedback switch,
and what error feedback buys and costs on the host build of kestravine_eft. What it
shares with CompactEFTAdam is tested for both in test_compact_optimizers.py."""

import ctypes

import pytest
import torch

from kestravine.torch.optim import CompactAdam

from conftest import cuda_parameter
from test_compact_optimizers import ADAM, fake_lib, no_library  # noqa: F401 (fixtures)

CLASS_DOC = """
    Memory-efficient Adam optimizer with compressed state storage.

    Uses FP16+FP4 split weights and FP4+INT2 compressed optimizer states
    for ~1.7x memory savings vs standard FP32 Adam, while maintaining
    training quality through error feedback.

    Memory budget per parameter:
    - Standard FP32 Adam: 16 bytes/param
    - CompactAdam (no EF): 9.25 bytes/param (1.7x savings)
    - CompactAdam (with EF): 10.75 bytes/param (1.5x savings)

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate (default: 1e-3)
        betas: Coefficients for computing running averages (default: (0.9, 0.999))
        eps: Term added to denominator for numerical stability (default: 1e-8)
        weight_decay: Weight decay (L2 penalty) (default: 0)
        use_error_feedback: Enable error feedback for better precision (default: True)

    Example:
        >>> from kestravine.torch import CompactAdam
        >>> optimizer = CompactAdam(model.parameters(), lr=1e-3)
        >>> # For maximum memory savings (slight precision tradeoff):
        >>> optimizer = CompactAdam(model.parameters(), lr=1e-3, use_error_feedback=False)
    """


@pytest.fixture
def compact():
    """The shared fakes and fixtures serve CompactAdam here."""
    return ADAM


# ---- surface ------------------------------------------------------------------------------


@pytest.mark.parametrize("flag, use_ef", [
    (True, 1), (False, 0), (None, 0), ("no", 1), ("", 0), ([], 0), ([0], 1), (2, 1),
], ids=["true", "false", "none", "string", "empty-string", "empty-list", "list", "int"])
def test_use_error_feedback_is_taken_by_truth(fake_lib, flag, use_ef):
    param = cuda_parameter(torch.randn(3))
    param.grad = torch.randn(3)
    optimizer = CompactAdam([param], use_error_feedback=flag)
    optimizer.step()
    assert type(optimizer._use_ef) is int and optimizer._use_ef == use_ef
    (_, ef), = fake_lib.of("create")
    assert type(ef) is ctypes.c_int and ef.value == use_ef
    assert optimizer.memory_savings()["compact_bytes"] == (10.75 if use_ef else 9.25) * 3
    assert "use_error_feedback" not in optimizer.defaults


@pytest.mark.parametrize("method, doc", [
    ("_get_handle", "Get or create compact adam handle for parameter."),
    ("step", "Performs a single optimization step."),
    ("_standard_step", "Standard PyTorch Adam step (fallback for CPU or non-float32)."),
    ("__del__", "Clean up handles on deletion."),
    ("memory_savings", "Report memory savings vs standard FP32 Adam."),
    ("__init__", None),
])
def test_docstrings(method, doc):
    assert CompactAdam.__doc__ == CLASS_DOC
    assert getattr(CompactAdam, method).__doc__ == doc


P = torch.nn.Parameter(torch.zeros(3))


def _optimizer():
    return CompactAdam([P])


@pytest.mark.parametrize("call, message", [
    (lambda: CompactAdam(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: CompactAdam([P], 1e-3, (0.9, 0.99), 1e-8, 0.0, True, 1),
     "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: CompactAdam([P], amsgrad=True), "__init__() got an unexpected keyword argument 'amsgrad'"),
    (lambda: CompactAdam([P], 1e-3, lr=1e-3), "__init__() got multiple values for keyword argument 'lr'"),
    (lambda: _optimizer().step(None, None), "step() takes at most 2 positional arguments (3 given)"),
    (lambda: _optimizer()._get_handle(), "_get_handle() takes exactly 2 positional arguments (1 given)"),
    (lambda: _optimizer()._standard_step(P, P),
     "_standard_step() takes exactly 4 positional arguments (3 given)"),
    (lambda: _optimizer().__del__(None), "__del__() takes exactly 1 positional argument (2 given)"),
    (lambda: _optimizer().memory_savings(None),
     "memory_savings() takes exactly 1 positional argument (2 given)"),
], ids=["init-1", "init-8", "init-kw", "init-twice", "step-3", "handle-1", "standard-3", "del-2",
        "savings-2"])
def test_argument_errors(no_library, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---- what error feedback buys and costs on the host build -----------------------------------


def _small_update_error(use_ef):
    """Mean distance to float64 Adam after 300 updates of about 1e-5 on weights in
    [1, 2), where FP16 steps by about 1e-3."""
    generator = torch.Generator().manual_seed(3)
    start = 1 + torch.rand(256, generator=generator)
    param = cuda_parameter(start.clone())
    reference_param = torch.nn.Parameter(start.double())
    optimizer = CompactAdam([param], lr=1e-5, use_error_feedback=use_ef)
    reference = torch.optim.Adam([reference_param], lr=1e-5)
    for _ in range(300):
        grad = torch.randn(256, generator=generator) + 0.5
        param.grad, reference_param.grad = grad.clone(), grad.double()
        optimizer.step()
        reference.step()
    moved = (reference_param.detach() - start.double()).abs().mean().item()
    error = (param.detach().double() - reference_param.detach()).abs().mean().item()
    return error, moved


def test_error_feedback_keeps_updates_below_the_weights_resolution(host_libs):
    with_ef, moved = _small_update_error(True)
    without_ef, _ = _small_update_error(False)
    # Without the carried error most small updates are lost.
    assert without_ef > 0.5 * moved
    assert with_ef < 0.25 * without_ef


@pytest.mark.parametrize("use_ef, per_element", [(True, 6.75), (False, 5.25)], ids=["ef", "no-ef"])
def test_state_bytes_per_element(host_libs, use_ef, per_element):
    params = [cuda_parameter(torch.randn(1024)), cuda_parameter(torch.randn(32, 16))]
    optimizer = CompactAdam(params, use_error_feedback=use_ef)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    for p in params:
        handle = optimizer._handles[id(p)]
        assert host_libs.eft.compact_adam_state_bytes(handle) == per_element * p.numel()
