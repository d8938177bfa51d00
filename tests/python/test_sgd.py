"""SGD: its constructor and state, the PyTorch fallback, and the native EFT step,
through a recording stand-in of the library and through its host build."""

import ctypes

import pytest
import torch

from kestravine.torch.optim import SGD

from conftest import cuda_parameter
from recording_eft_lib import FLOAT_P, address, fake_lib, no_library  # noqa: F401 (fixtures)


def parameter(*values):
    return torch.nn.Parameter(torch.tensor(values, dtype=torch.float32))


# ---- constructor ------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, message", [
    (dict(lr=-1), "Invalid learning rate: -1.0"),
    (dict(lr=-1, momentum=-1, weight_decay=-1, nesterov=True), "Invalid learning rate: -1.0"),
    (dict(momentum=-0.5, weight_decay=-1), "Invalid momentum value: -0.5"),
    (dict(weight_decay=-2, nesterov=True), "Invalid weight_decay value: -2.0"),
    (dict(nesterov=True), "Nesterov momentum requires a momentum and zero dampening"),
    (dict(nesterov=1, momentum=0.9, dampening=0.1),
     "Nesterov momentum requires a momentum and zero dampening"),
    (dict(nesterov=True, momentum=0.9, dampening=float("nan")),
     "Nesterov momentum requires a momentum and zero dampening"),
], ids=["lr", "lr-first", "momentum-before-decay", "decay-before-nesterov", "nesterov-no-momentum",
        "nesterov-dampening", "nesterov-nan-dampening"])
def test_constructor_rejects_bad_values_in_order(no_library, kwargs, message):
    # The checks come before the base constructor, which would refuse the empty list.
    with pytest.raises(ValueError) as raised:
        SGD([], **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs", [
    dict(lr=0), dict(lr=float("nan")), dict(momentum=float("nan")),
    dict(weight_decay=float("nan")), dict(momentum=0.9, nesterov=True), dict(dampening=-3),
], ids=["lr-zero", "lr-nan", "momentum-nan", "decay-nan", "nesterov", "negative-dampening"])
def test_constructor_accepts(no_library, kwargs):
    SGD([parameter(1.0)], **kwargs)


@pytest.mark.parametrize("call, message", [
    (lambda: SGD(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: SGD([parameter(1.0)], 1, 0, 0, 0, False, 1),
     "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: SGD([parameter(1.0)], betas=(0.9, 0.9)),
     "__init__() got an unexpected keyword argument 'betas'"),
    (lambda: SGD([parameter(1.0)], 0.1, lr=0.1),
     "__init__() got multiple values for keyword argument 'lr'"),
    (lambda: SGD([parameter(1.0)]).step(None, None),
     "step() takes at most 2 positional arguments (3 given)"),
    (lambda: SGD([parameter(1.0)])._standard_step(None, None, None),
     "_standard_step() takes exactly 5 positional arguments (4 given)"),
    (lambda: SGD([parameter(1.0)], lr="fast"), "must be real number, not str"),
], ids=["init-1", "init-8", "init-kw", "init-twice", "step-3", "standard-4", "lr-str"])
def test_argument_errors(no_library, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_defaults_group_and_docstrings(no_library):
    nesterov = [1]
    optimizer = SGD([parameter(1.0)], lr=1, momentum=1, dampening=0, weight_decay=0,
                    nesterov=nesterov)
    group = optimizer.param_groups[0]
    assert list(group) == ["params", "lr", "momentum", "dampening", "weight_decay", "nesterov"]
    assert [type(group[k]) for k in ("lr", "momentum", "dampening", "weight_decay")] == [float] * 4
    assert group["lr"] == 1.0 and group["nesterov"] is nesterov
    assert SGD.__doc__ == (
        "\n    EFT-powered Stochastic Gradient Descent.\n\n"
        "    Drop-in replacement for torch.optim.SGD with precise gradient accumulation.\n\n"
        "    Args:\n"
        "        params: Iterable of parameters to optimize\n"
        "        lr: Learning rate\n"
        "        momentum: Momentum factor (default: 0)\n"
        "        dampening: Dampening for momentum (default: 0)\n"
        "        weight_decay: Weight decay (L2 penalty) (default: 0)\n"
        "        nesterov: Enables Nesterov momentum (default: False)\n\n"
        "    Example:\n"
        "        >>> from kestravine.torch import SGD\n"
        "        >>> optimizer = SGD(model.parameters(), lr=0.01, momentum=0.9)\n    ")
    assert SGD.step.__doc__ == "Performs a single optimization step."
    assert SGD._standard_step.__doc__ == "Standard PyTorch SGD step (fallback)."


def test_without_library_there_is_no_lib_attribute(no_library):
    optimizer = SGD([parameter(1.0)])
    assert optimizer._use_eft is False and not hasattr(optimizer, "_lib")


@pytest.mark.parametrize("momentum, keys", [
    (0.0, ["weight_comp"]),
    (0.9, ["weight_comp", "momentum_buffer", "momentum_comp"]),
    (float("nan"), ["weight_comp", "momentum_buffer", "momentum_comp"]),
], ids=["no-momentum", "momentum", "nan-momentum"])
def test_state_is_made_at_construction(no_library, momentum, keys):
    p, q = parameter(1.0, 2.0), torch.nn.Parameter(torch.ones(2, 3, dtype=torch.float64))
    # The constructor's momentum decides, whatever a group sets for itself.
    optimizer = SGD([{"params": [p]}, {"params": [q], "momentum": 0.5}], momentum=momentum)
    for param in (p, q):
        state = optimizer.state[param]
        assert list(state) == keys
        for tensor in state.values():
            assert tensor.shape == param.shape and tensor.dtype == param.dtype
            assert not tensor.any()


# ---- fallback -----------------------------------------------------------------------------


def test_fallback_momentum_worked_numbers(no_library):
    # With the constructor's zero buffer the first step makes the buffer (1 - dampening)
    # times the gradient; a parameter without a buffer copies the gradient.
    with_buffer, added = parameter(1.0), parameter(1.0)
    optimizer = SGD([with_buffer], lr=0.1, momentum=0.9, dampening=0.5)
    optimizer.add_param_group({"params": [added]})
    with_buffer.grad, added.grad = torch.tensor([2.0]), torch.tensor([2.0])
    optimizer.step()
    assert optimizer.state[with_buffer]["momentum_buffer"].item() == pytest.approx(1.0)
    assert with_buffer.item() == pytest.approx(0.9)
    assert optimizer.state[added]["momentum_buffer"].item() == pytest.approx(2.0)
    assert added.item() == pytest.approx(0.8)


def test_fallback_nesterov_and_weight_decay(no_library):
    p = parameter(1.0, -2.0)
    optimizer = SGD([p], lr=0.1, momentum=0.5, weight_decay=0.25, nesterov=True)
    grad = torch.tensor([0.5, 1.0])
    p.grad = grad
    optimizer.step()
    decayed = torch.tensor([0.5 + 0.25, 1.0 - 0.5])
    buf = decayed  # zero buffer * 0.5 + decayed gradient
    torch.testing.assert_close(optimizer.state[p]["momentum_buffer"], buf)
    torch.testing.assert_close(p.detach(), torch.tensor([1.0, -2.0]) - 0.1 * (decayed + 0.5 * buf))
    assert p.grad is grad and grad.tolist() == [0.5, 1.0]


@pytest.mark.parametrize("kwargs", [
    dict(lr=0.05),
    dict(lr=0.05, weight_decay=0.1),
    dict(lr=0.05, momentum=0.9),
    dict(lr=0.05, momentum=0.9, nesterov=True, weight_decay=0.01),
    # The one case that differs by design: with dampening, torch.optim.SGD's first step
    # copies the gradient into the buffer, ours damps it into the constructor's zero
    # buffer. A group that sets its momentum itself has no buffer and matches.
    dict(lr=0.05, dampening=0.3, group_momentum=0.9),
], ids=["plain", "weight-decay", "momentum", "nesterov", "dampening-group-momentum"])
def test_fallback_matches_torch_sgd(no_library, kwargs):
    kwargs = dict(kwargs)
    group_momentum = kwargs.pop("group_momentum", None)
    start = torch.randn(5, 3, generator=torch.Generator().manual_seed(1))
    ours, theirs = torch.nn.Parameter(start.clone()), torch.nn.Parameter(start.clone())
    groups = [{"params": [ours]}] if group_momentum is None else [
        {"params": [ours], "momentum": group_momentum}]
    theirs_kwargs = dict(kwargs, momentum=group_momentum or kwargs.get("momentum", 0))
    optimizer = SGD(groups, **kwargs)
    reference = torch.optim.SGD([theirs], foreach=False, **theirs_kwargs)
    generator = torch.Generator().manual_seed(2)
    for _ in range(6):
        grad = torch.randn(5, 3, generator=generator)
        ours.grad, theirs.grad = grad.clone(), grad.clone()
        optimizer.step()
        reference.step()
    torch.testing.assert_close(ours.detach(), theirs.detach(), rtol=1e-6, atol=1e-7)


def test_fallback_dampening_differs_from_torch_at_the_first_step(no_library):
    ours, theirs = parameter(1.0), parameter(1.0)
    optimizer = SGD([ours], lr=0.1, momentum=0.9, dampening=0.5)
    reference = torch.optim.SGD([theirs], lr=0.1, momentum=0.9, dampening=0.5, foreach=False)
    ours.grad, theirs.grad = torch.tensor([2.0]), torch.tensor([2.0])
    optimizer.step()
    reference.step()
    assert (ours.item(), theirs.item()) == pytest.approx((0.9, 0.8))


def test_step_with_closure_and_skipped_parameters(no_library):
    p, idle = parameter(1.0), parameter(3.0)
    optimizer = SGD([p, idle], lr=0.5)
    seen = []

    def closure():
        seen.append((torch.is_grad_enabled(), p.item()))
        p.grad = torch.tensor([1.0])
        return "loss"

    assert optimizer.step(closure) == "loss"
    assert seen == [(True, 1.0)]
    assert p.item() == 0.5 and idle.item() == 3.0
    assert optimizer.step() is None


# ---- native path: what crosses ---------------------------------------------------------------


def test_native_step_arguments(fake_lib):
    p = cuda_parameter(torch.tensor([1.0, 2.0, 3.0]))
    optimizer = SGD([p], lr=0.25, weight_decay=0.125)
    assert optimizer._lib is fake_lib and optimizer._use_eft is True
    p.grad = torch.tensor([0.5, -0.5, 1.5])
    optimizer.step()
    (call,) = fake_lib.calls
    assert call.name == "eft_sgd_step"
    assert [type(a) for a in call.args] == [FLOAT_P] * 3 + [ctypes.c_float] * 2 + [ctypes.c_int]
    weight_comp = optimizer.state[p]["weight_comp"]
    assert [address(a) for a in call.args[:3]] == [
        p.data.data_ptr(), weight_comp.data_ptr(), p.grad.data_ptr()]
    assert call.scalars() == [0.25, 0.125, 3]
    assert call.values[2].tolist() == [0.5, -0.5, 1.5]
    # The library, not Python, updates the parameter.
    assert p.tolist() == [1.0, 2.0, 3.0]


GRAD = [[0.5, 0.25], [0.0, -1.0]]


@pytest.mark.parametrize("make", [
    lambda: torch.tensor(GRAD).to_sparse(),
    lambda: torch.tensor(GRAD).t().contiguous().t(),
    lambda: torch.tensor(GRAD, dtype=torch.float64),
], ids=["sparse", "non-contiguous", "float64"])
def test_gradient_reaches_the_library_dense_contiguous_float32(fake_lib, make):
    p = cuda_parameter(torch.ones(2, 2))
    p.grad_dtype = None  # lets a gradient of another dtype be assigned
    optimizer = SGD([p])
    p.grad = make()
    optimizer.step()
    (call,) = fake_lib.calls
    assert call.values[2].tolist() == [0.5, 0.25, 0.0, -1.0]


@pytest.mark.parametrize("setup", [
    lambda p, opt: opt.param_groups[0].update(momentum=0.9),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(4, dtype=torch.float64)),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(2, 2)),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(8)[::2]),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(4, device="meta")),
    lambda p, opt: setattr(p, "data", torch.zeros(8)[::2]),
], ids=["momentum", "comp-float64", "comp-shape", "comp-non-contiguous", "comp-device",
        "param-non-contiguous"])
def test_contract_breaches_take_the_fallback(fake_lib, setup):
    p = cuda_parameter(torch.zeros(4))
    optimizer = SGD([p], lr=1.0)
    p.grad = torch.ones(4)
    setup(p, optimizer)
    optimizer.step()
    assert p.tolist() == [-1.0] * 4
    assert fake_lib.calls == []


def test_element_count_beyond_32_bits_takes_the_fallback(fake_lib):
    p = cuda_parameter(torch.empty(2**31, device="meta"))
    optimizer = SGD([p])
    p.grad = torch.empty(2**31, device="meta")
    optimizer.step()
    assert fake_lib.calls == []


def test_a_parameter_added_later_gets_weight_comp_at_its_first_native_step(fake_lib):
    first, added = cuda_parameter(torch.ones(2)), cuda_parameter(torch.ones(3))
    optimizer = SGD([first])
    optimizer.add_param_group({"params": [added]})
    assert len(optimizer.state[added]) == 0
    added.grad = torch.ones(3)
    optimizer.step()
    weight_comp = optimizer.state[added]["weight_comp"]
    assert weight_comp.tolist() == [0.0, 0.0, 0.0]
    (call,) = fake_lib.calls
    assert address(call.args[1]) == weight_comp.data_ptr()


@pytest.mark.parametrize("code, text", [
    (719, "eft_sgd_step failed: cudaErrorLaunchFailure (719)"),
    (2, "eft_sgd_step failed: cudaErrorMemoryAllocation (2)"),
])
def test_failing_native_step_raises(fake_lib, code, text):
    p = cuda_parameter(torch.ones(2))
    optimizer = SGD([p])
    p.grad = torch.ones(2)
    fake_lib.result = code
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == text


# ---- native path: the host build ----------------------------------------------------------------


def test_native_sgd_tracks_float64_where_float32_stalls(host_libs):
    # Updates of about 1e-8 on weights near 1: below half an ulp, so float32 SGD never
    # moves; the compensated weight follows the exact sum.
    generator = torch.Generator().manual_seed(5)
    start = 1.0 + 0.01 * torch.rand(256, generator=generator)
    grads = [torch.rand(256, generator=generator) for _ in range(400)]
    p, plain = cuda_parameter(start.clone()), torch.nn.Parameter(start.clone())
    exact = torch.nn.Parameter(start.double())
    optimizer = SGD([p], lr=1e-8)
    plain_opt = torch.optim.SGD([plain], lr=1e-8, foreach=False)
    exact_opt = torch.optim.SGD([exact], lr=1e-8, foreach=False)
    for grad in grads:
        p.grad, plain.grad, exact.grad = grad.clone(), grad.clone(), grad.double()
        for opt in (optimizer, plain_opt, exact_opt):
            opt.step()
    ours = p.detach().double() + optimizer.state[p]["weight_comp"].double()
    err_ours = (ours - exact.detach()).abs().max().item()
    err_plain = (plain.detach().double() - exact.detach()).abs().max().item()
    assert torch.equal(plain.detach(), start)
    assert err_ours < 1e-12
    assert err_plain > 1e4 * err_ours


def test_a_refused_launch_raises_and_changes_nothing(host_libs):
    p = cuda_parameter(torch.ones(64))
    optimizer = SGD([p], lr=0.5)
    p.grad = torch.ones(64)
    host_libs.runtime.host_runtime_fail_nth_launch(1, 9)
    with pytest.raises(RuntimeError, match=r"^eft_sgd_step failed: cudaErrorInvalidConfiguration \(9\)$"):
        optimizer.step()
    assert p.tolist() == [1.0] * 64
    optimizer.step()
    assert p.tolist() == [0.5] * 64
