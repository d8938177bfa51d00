"""Adam and AdamW: constructors, state, the PyTorch fallbacks against torch.optim, and
the native EFT steps through a recording stand-in of the library and its host build."""

import copy
import ctypes
import fractions

import pytest
import torch

from kestravine.torch.optim import Adam, AdamW

from conftest import cuda_parameter
from recording_eft_lib import FLOAT_P, address, fake_lib, no_library  # noqa: F401 (fixtures)

ADAMS = [Adam, AdamW]
STATE_KEYS = ["step", "exp_avg", "exp_avg_sq", "weight_comp", "exp_avg_comp", "exp_avg_sq_comp"]
NATIVE_TENSORS = ["weight_comp", "exp_avg", "exp_avg_sq", "exp_avg_comp", "exp_avg_sq_comp"]
NATIVE_NAME = {Adam: "eft_adam_step", AdamW: "eft_adamw_step"}
TORCH_CLASS = {Adam: torch.optim.Adam, AdamW: torch.optim.AdamW}


def parameter(*values):
    return torch.nn.Parameter(torch.tensor(values, dtype=torch.float32))


class TupleSubclass(tuple):
    pass


# ---- constructor ------------------------------------------------------------------------


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(lr=-1), ValueError, "Invalid learning rate: -1.0"),
    (dict(lr=-1e-3, eps=-1), ValueError, "Invalid learning rate: -0.001"),
    (dict(eps=-1, betas=(2, 2)), ValueError, "Invalid epsilon value: -1.0"),
    (dict(betas=(1.0, 0.999)), ValueError, "Invalid beta parameter at index 0: 1.0"),
    (dict(betas=(float("nan"), 0.999)), ValueError, "Invalid beta parameter at index 0: nan"),
    (dict(betas=(0.9, 1), weight_decay=-1), ValueError, "Invalid beta parameter at index 1: 1"),
    (dict(betas=(0.9, fractions.Fraction(3, 2))), ValueError,
     "Invalid beta parameter at index 1: 3/2"),
    (dict(weight_decay=-1), ValueError, "Invalid weight_decay value: -1.0"),
    (dict(betas=[0.9, 0.999]), TypeError,
     "Argument 'betas' has incorrect type (expected tuple, got list)"),
    (dict(betas=None, lr=-1), TypeError,
     "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
    (dict(betas=TupleSubclass((0.9, 0.999))), TypeError,
     "Argument 'betas' has incorrect type (expected tuple, got TupleSubclass). "),
    (dict(eps="small", betas=None), TypeError, "must be real number, not str"),
], ids=["lr", "lr-first", "eps-before-betas", "beta0", "beta0-nan", "beta1-int-before-decay",
        "beta1-fraction", "weight_decay", "betas-list", "betas-type-before-value",
        "betas-subclass", "floats-before-betas"])
def test_constructor_errors_in_order(no_library, cls, kwargs, error, message):
    with pytest.raises(error) as raised:
        cls([], **kwargs)
    assert str(raised.value).startswith(message)
    if not message.endswith(". "):
        assert str(raised.value) == message


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_constructor_accepts_nan_and_zero(no_library, cls):
    for kwargs in (dict(lr=float("nan")), dict(eps=float("nan")),
                   dict(weight_decay=float("nan")), dict(betas=(0, 0), lr=0, eps=0)):
        cls([parameter(1.0)], **kwargs)


@pytest.mark.parametrize("cls, weight_decay", [(Adam, 0.0), (AdamW, 0.01)],
                         ids=["Adam", "AdamW"])
def test_group_defaults_and_attributes(no_library, cls, weight_decay):
    betas, amsgrad = (0.5, 0.25), []
    optimizer = cls([parameter(1.0)], lr=1, betas=betas, amsgrad=amsgrad)
    group = optimizer.param_groups[0]
    assert list(group) == ["params", "lr", "betas", "eps", "weight_decay", "amsgrad"]
    assert [(group[k], type(group[k])) for k in ("lr", "eps", "weight_decay")] == [
        (1.0, float), (1e-08, float), (weight_decay, float)]
    assert group["betas"] is betas and group["amsgrad"] is amsgrad
    assert optimizer._use_eft is False and not hasattr(optimizer, "_lib")
    assert len(optimizer.state) == 0


def test_adamw_passes_keywords_to_adam(no_library, monkeypatch):
    seen = {}

    def recording_init(self, params, lr=None, betas=None, eps=None, weight_decay=None,
                       amsgrad=None):
        seen.update(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay, amsgrad=amsgrad)

    monkeypatch.setattr(Adam, "__init__", recording_init)
    AdamW([parameter(1.0)], 2, (0.5, 0.5), 3, 4, "yes")
    assert seen == dict(lr=2.0, betas=(0.5, 0.5), eps=3.0, weight_decay=4.0, amsgrad="yes")


def test_docstrings():
    assert Adam.__doc__ == (
        "\n    EFT-powered Adam optimizer.\n\n"
        "    Drop-in replacement for torch.optim.Adam with precise moment accumulation.\n\n"
        "    The key insight: Adam's moment estimates (m and v) accumulate small updates\n"
        "    over millions of steps. Standard FP32 loses precision. EFT tracks the\n"
        "    exact error, ensuring stable training.\n\n"
        "    Args:\n"
        "        params: Iterable of parameters to optimize\n"
        "        lr: Learning rate (default: 1e-3)\n"
        "        betas: Coefficients for computing running averages (default: (0.9, 0.999))\n"
        "        eps: Term added to denominator for numerical stability (default: 1e-8)\n"
        "        weight_decay: Weight decay (L2 penalty) (default: 0)\n"
        "        amsgrad: Whether to use AMSGrad variant (default: False)\n\n"
        "    Example:\n"
        "        >>> from kestravine.torch import Adam\n"
        "        >>> optimizer = Adam(model.parameters(), lr=1e-3)\n    ")
    assert AdamW.__doc__ == (
        "\n    EFT-powered AdamW optimizer (Adam with decoupled weight decay).\n\n"
        "    Same as Adam but with proper weight decay (not L2 regularization).\n\n"
        "    Example:\n        >>> from kestravine.torch import AdamW\n"
        "        >>> optimizer = AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)\n    ")
    assert Adam._init_state.__doc__ == "Initialize state for a parameter."
    assert Adam._standard_step.__doc__ == "Standard PyTorch Adam step (fallback)."
    assert AdamW._standard_step.__doc__ == "AdamW step - weight decay applied directly to weights."
    assert AdamW.step is Adam.step and AdamW._init_state is Adam._init_state


@pytest.mark.parametrize("call, message", [
    (lambda: Adam([parameter(1.0)])._init_state(), "_init_state() takes exactly 2 positional "
                                                   "arguments (1 given)"),
    (lambda: AdamW([parameter(1.0)])._standard_step(1, 2, 3),
     "_standard_step() takes exactly 5 positional arguments (4 given)"),
    (lambda: Adam([parameter(1.0)]).step(closure=None, fn=None),
     "step() got an unexpected keyword argument 'fn'"),
    (lambda: Adam(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: AdamW([parameter(1.0)], 1e-3, lr=1e-3),
     "__init__() got multiple values for keyword argument 'lr'"),
], ids=["init-state-1", "adamw-standard-4", "step-kw", "init-1", "init-twice"])
def test_argument_errors(no_library, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("betas, message", [
    ((0.9, 0.999, 0.5), "too many values to unpack (expected 2)"),
    ((0.9,), "need more than 1 value to unpack"),
], ids=["three", "one"])
def test_group_betas_are_unpacked_at_the_step(no_library, cls, betas, message):
    p = parameter(1.0)
    optimizer = cls([{"params": [p], "betas": betas}])
    with pytest.raises(ValueError) as raised:
        optimizer.step()  # even without any gradient
    assert str(raised.value) == message


# ---- state and step ----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_state_is_made_at_the_first_step_with_a_gradient(no_library, cls):
    p, idle = parameter(1.0, 2.0), parameter(3.0)
    optimizer = cls([p, idle])
    p.grad = torch.tensor([0.5, 0.5])
    optimizer.step()
    assert list(optimizer.state[p]) == STATE_KEYS
    assert optimizer.state[p]["step"] == 1
    assert idle not in optimizer.state
    for key in ("weight_comp", "exp_avg_comp", "exp_avg_sq_comp"):
        assert not optimizer.state[p][key].any()


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_sparse_gradient_stops_the_step_at_that_parameter(no_library, cls):
    first, sparse = parameter(1.0), parameter(1.0, 2.0)
    optimizer = cls([first, sparse], lr=0.1, weight_decay=0)
    first.grad = torch.tensor([1.0])
    sparse.grad = torch.tensor([1.0, 0.0]).to_sparse()
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == "Adam does not support sparse gradients"
    assert first.item() == pytest.approx(0.9, abs=1e-6)
    assert sparse not in optimizer.state


def test_closure_runs_with_grad_enabled(no_library):
    p = parameter(1.0)
    optimizer = Adam([p])

    def closure():
        assert torch.is_grad_enabled()
        p.grad = torch.tensor([1.0])
        return 42

    assert optimizer.step(closure) == 42
    assert optimizer.step() is None


# ---- fallback -----------------------------------------------------------------------------------


def test_fallback_first_update_worked_numbers(no_library):
    g = torch.tensor([0.5, -2.0, 1e-3])
    p = torch.nn.Parameter(torch.tensor([1.0, 1.0, 1.0]))
    optimizer = Adam([p], lr=0.01)
    p.grad = g
    optimizer.step()
    state = optimizer.state[p]
    torch.testing.assert_close(state["exp_avg"], 0.1 * g)
    torch.testing.assert_close(state["exp_avg_sq"], 0.001 * g * g)
    torch.testing.assert_close(p.detach(), 1.0 - 0.01 * g / (g.abs() + 1e-8))


@pytest.mark.parametrize("cls, expected", [(AdamW, 0.899), (Adam, 0.9)], ids=["AdamW", "Adam"])
def test_fallback_decay_forms(no_library, cls, expected):
    p = parameter(1.0)
    optimizer = cls([p], lr=0.1, weight_decay=0.01)
    grad = torch.tensor([0.5])
    p.grad = grad
    optimizer.step()
    assert p.item() == pytest.approx(expected, abs=2e-4)
    assert grad.item() == 0.5


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_fallback_amsgrad_keeps_the_maximum(no_library, cls):
    p = parameter(1.0, -1.0)
    optimizer = cls([p], amsgrad=True)
    p.grad = torch.tensor([2.0, 0.5])
    optimizer.step()
    state = optimizer.state[p]
    assert torch.equal(state["max_exp_avg_sq"], state["exp_avg_sq"])
    first = state["max_exp_avg_sq"].clone()
    p.grad = torch.tensor([0.0, 0.0])
    optimizer.step()
    assert torch.equal(state["max_exp_avg_sq"], first)
    assert (state["exp_avg_sq"] < first).all()


# torch.optim's Adam moves exp_avg with lerp_, ours with mul_ and add_: the same
# mathematics, rounded differently in the last bit.
@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(weight_decay=0.1),
    dict(amsgrad=True, weight_decay=0.05),
    dict(betas=(0.5, 0.75), eps=1e-3),
], ids=["defaults", "weight-decay", "amsgrad", "betas-eps"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.complex64], ids=["real", "complex"])
def test_fallback_matches_torch_optim(no_library, cls, kwargs, dtype):
    generator = torch.Generator().manual_seed(3)
    start = torch.randn(4, 3, dtype=dtype, generator=generator)
    ours, theirs = torch.nn.Parameter(start.clone()), torch.nn.Parameter(start.clone())
    optimizer = cls([ours], lr=0.01, **kwargs)
    # Both default to the same weight decay: 0 for Adam, 0.01 for AdamW.
    reference = TORCH_CLASS[cls]([theirs], lr=0.01, foreach=False, **kwargs)
    for _ in range(8):
        grad = torch.randn(4, 3, dtype=dtype, generator=generator)
        ours.grad, theirs.grad = grad.clone(), grad.clone()
        optimizer.step()
        reference.step()
    torch.testing.assert_close(ours.detach(), theirs.detach(), rtol=2e-6, atol=2e-7)
    torch.testing.assert_close(optimizer.state[ours]["exp_avg_sq"],
                               reference.state[theirs]["exp_avg_sq"], rtol=2e-6, atol=1e-12)


@pytest.mark.parametrize("compact", ["CompactAdam", "CompactEFTAdam"])
def test_compact_fallbacks_treat_complex_as_real_pairs(monkeypatch, compact):
    import kestravine.torch.optim as optim
    import kestravine.torch.utils as utils

    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: None)
    monkeypatch.setattr(utils, "get_lib", lambda: None)
    start = torch.randn(6, dtype=torch.complex64, generator=torch.Generator().manual_seed(9))
    ours, theirs = torch.nn.Parameter(start.clone()), torch.nn.Parameter(start.clone())
    optimizer = getattr(optim, compact)([ours], lr=0.01, weight_decay=0.1)
    reference = torch.optim.Adam([theirs], lr=0.01, weight_decay=0.1, foreach=False)
    for k in range(5):
        grad = torch.full((6,), complex(0.0, 1.0 + k), dtype=torch.complex64)
        ours.grad, theirs.grad = grad.clone(), grad.clone()
        optimizer.step()
        reference.step()
    # A purely imaginary gradient moves the imaginary parts.
    assert (ours.detach().imag < start.imag - 0.04).all()
    torch.testing.assert_close(ours.detach(), theirs.detach(), rtol=2e-6, atol=2e-7)


# ---- checkpoints of torch.optim ---------------------------------------------------------------------


def _torch_checkpoint(cls, start, grads):
    theirs = torch.nn.Parameter(start.clone())
    reference = TORCH_CLASS[cls]([theirs], lr=0.01, weight_decay=0.1)
    for grad in grads:
        theirs.grad = grad.clone()
        reference.step()
    return theirs, reference


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("native", [False, True], ids=["fallback", "native"])
def test_state_of_torch_optim_is_taken_on_both_paths(request, cls, native):
    request.getfixturevalue("host_libs" if native else "no_library")
    generator = torch.Generator().manual_seed(4)
    start = torch.randn(32, generator=generator)
    grads = [torch.randn(32, generator=generator) for _ in range(6)]
    theirs, reference = _torch_checkpoint(cls, start, grads[:3])
    assert torch.is_tensor(reference.state[theirs]["step"])

    ours = (cuda_parameter if native else torch.nn.Parameter)(theirs.detach().clone())
    optimizer = cls([ours], lr=0.01, weight_decay=0.1)
    # A copy, as from a file: a state_dict shares its tensors with the optimizer.
    optimizer.load_state_dict(copy.deepcopy(reference.state_dict()))
    for grad in grads[3:]:
        ours.grad, theirs.grad = grad.clone(), grad.clone()
        optimizer.step()
        reference.step()
    state = optimizer.state[ours]
    assert state["step"] == 6 and type(state["step"]) is int
    assert set(state) == set(STATE_KEYS)
    assert state["weight_comp"].any() == native
    torch.testing.assert_close(ours.detach(), theirs.detach(), rtol=1e-6, atol=1e-7)


# ---- native path: what crosses -------------------------------------------------------------------


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_native_step_arguments(fake_lib, cls):
    p = cuda_parameter(torch.tensor([1.0, 2.0, 3.0]))
    optimizer = cls([p], lr=0.25, betas=(0.5, 0.75), eps=0.125, weight_decay=0.0625)
    assert optimizer._lib is fake_lib
    p.grad = torch.tensor([0.5, -0.5, 1.5])
    optimizer.step()
    optimizer.step()
    first, second = fake_lib.calls
    assert first.name == second.name == NATIVE_NAME[cls]
    assert [type(a) for a in first.args] == [FLOAT_P] * 7 + [ctypes.c_float] * 5 + [ctypes.c_int] * 2
    state = optimizer.state[p]
    assert [address(a) for a in first.args[:7]] == [
        p.data.data_ptr(), state["weight_comp"].data_ptr(), p.grad.data_ptr(),
        state["exp_avg"].data_ptr(), state["exp_avg_sq"].data_ptr(),
        state["exp_avg_comp"].data_ptr(), state["exp_avg_sq_comp"].data_ptr()]
    # The weight decay goes as given; the gradient carries no L2 term.
    assert first.scalars() == [0.25, 0.5, 0.75, 0.125, 0.0625, 1, 3]
    assert second.scalars()[-2:] == [2, 3]
    assert first.values[2].tolist() == [0.5, -0.5, 1.5]
    assert p.tolist() == [1.0, 2.0, 3.0]


def _adam_with_gradient(cls, values=4):
    p = cuda_parameter(torch.ones(values))
    optimizer = cls([p], lr=0.5)
    p.grad = torch.ones(values)
    return p, optimizer


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("setup", [
    lambda p, opt: opt.param_groups[0].update(amsgrad=True),
    lambda p, opt: opt.param_groups[0].update(betas=(0.99999999, 0.999)),
    lambda p, opt: opt.param_groups[0].update(betas=(0.9, 1 - 1e-9)),
    lambda p, opt: opt.state[p].update(exp_avg=torch.zeros(4, dtype=torch.float64)),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(1, 4)),
    lambda p, opt: opt.state[p].update(exp_avg_comp=torch.zeros(8)[::2]),
    lambda p, opt: opt.state[p].update(weight_comp=torch.zeros(4).to_sparse()),
    lambda p, opt: opt.state[p].update(exp_avg_sq_comp=torch.zeros(4, device="meta")),
    lambda p, opt: setattr(p, "data", torch.ones(8)[::2]),
], ids=["amsgrad", "beta1-rounds-to-one", "beta2-rounds-to-one", "state-float64", "state-shape",
        "state-non-contiguous", "state-sparse", "state-device", "param-non-contiguous"])
def test_contract_breaches_take_the_fallback(fake_lib, cls, setup):
    p, optimizer = _adam_with_gradient(cls)
    optimizer._init_state(p)
    setup(p, optimizer)
    optimizer.step()
    assert fake_lib.calls == []
    assert optimizer.state[p]["step"] == 1
    assert (p.detach() < 1.0).all()


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_element_count_beyond_32_bits_takes_the_fallback(fake_lib, cls):
    p = cuda_parameter(torch.empty(2**31, device="meta"))
    optimizer = cls([p])
    p.grad = torch.empty(2**31, device="meta")
    optimizer.step()
    assert fake_lib.calls == [] and optimizer.state[p]["step"] == 1


def test_non_contiguous_gradient_reaches_the_library_contiguous(fake_lib):
    p = cuda_parameter(torch.ones(2, 2))
    optimizer = AdamW([p])
    p.grad = torch.tensor([[0.5, 0.25], [0.0, -1.0]]).t().contiguous().t()
    optimizer.step()
    (call,) = fake_lib.calls
    assert call.values[2].tolist() == [0.5, 0.25, 0.0, -1.0]


def test_step_number_beyond_32_bits_is_clamped(fake_lib):
    p, optimizer = _adam_with_gradient(Adam)
    optimizer._init_state(p)["step"] = 2**31 + 5
    optimizer.step()
    (call,) = fake_lib.calls
    assert call.scalars()[-2:] == [2**31 - 1, 4]
    assert optimizer.state[p]["step"] == 2**31 + 6


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("step_before", [0, torch.tensor(7.0)], ids=["new", "checkpoint"])
def test_failing_native_step_raises_and_keeps_the_step_count(fake_lib, cls, step_before):
    p, optimizer = _adam_with_gradient(cls)
    optimizer._init_state(p)["step"] = step_before
    fake_lib.result = 719
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == f"{NATIVE_NAME[cls]} failed: cudaErrorLaunchFailure (719)"
    assert optimizer.state[p]["step"] is step_before


# ---- native path: the host build -------------------------------------------------------------------


# Values that float32 holds exactly, so that the native step and the float64 replay
# compute the same mathematics; 1 - lr * weight_decay is exact too.
LR, BETAS, EPS, WEIGHT_DECAY = 2**-12, (0.875, 1 - 2**-10), 2**-27, 2**-5


def _trajectories(cls, runs, steps=300, seed=11):
    """The same gradients through each (parameter, optimizer) pair of `runs`."""
    generator = torch.Generator().manual_seed(seed)
    for _ in range(steps):
        grad = 0.1 * torch.randn(runs[0][0].shape, generator=generator) + 0.05
        for p, optimizer in runs:
            p.grad = grad.to(p.dtype)
            optimizer.step()


def _start(n=400, seed=1):
    return torch.rand(n, generator=torch.Generator().manual_seed(seed)) + 0.5


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_native_steps_track_float64_far_closer_than_float32(host_libs, cls):
    start = _start()
    kwargs = dict(lr=LR, betas=BETAS, eps=EPS, weight_decay=WEIGHT_DECAY)
    ours = cuda_parameter(start.clone())
    optimizer = cls([ours], **kwargs)
    plain, exact = torch.nn.Parameter(start.clone()), torch.nn.Parameter(start.double())
    _trajectories(cls, [(ours, optimizer), (plain, TORCH_CLASS[cls]([plain], **kwargs)),
                        (exact, TORCH_CLASS[cls]([exact], **kwargs))])
    compensated = ours.detach().double() + optimizer.state[ours]["weight_comp"].double()
    err_ours = (compensated - exact.detach()).abs().max().item()
    err_plain = (plain.detach().double() - exact.detach()).abs().max().item()
    assert err_ours < 1e-11
    assert err_plain > 1e4 * err_ours


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_native_and_fallback_trajectories_agree_to_rounding(host_libs, monkeypatch, cls):
    kwargs = dict(lr=1e-2, weight_decay=0.5)
    native = cuda_parameter(_start(64))
    native_opt = cls([native], **kwargs)
    fallback = torch.nn.Parameter(_start(64))
    fallback_opt = cls([fallback], **kwargs)
    _trajectories(cls, [(native, native_opt), (fallback, fallback_opt)], steps=100)
    assert native_opt.state[native]["weight_comp"].any()
    assert not fallback_opt.state[fallback]["weight_comp"].any()
    torch.testing.assert_close(native.detach(), fallback.detach(), rtol=1e-5, atol=1e-6)


def test_the_two_native_paths_differ_by_the_form_of_the_decay(host_libs):
    # With strong weight decay, L2 and decoupled decay end far apart: Adam's native path
    # still adds the L2 term, AdamW's shrinks the weight.
    kwargs = dict(lr=1e-2, weight_decay=0.5)
    runs = {cls: cuda_parameter(_start(64)) for cls in ADAMS}
    references = {cls: torch.nn.Parameter(_start(64).double()) for cls in ADAMS}
    _trajectories(Adam, [(p, cls([p], **kwargs)) for cls, p in runs.items()]
                  + [(p, TORCH_CLASS[cls]([p], **kwargs)) for cls, p in references.items()],
                  steps=100)
    apart = (references[Adam] - references[AdamW]).abs().max().item()
    assert apart > 0.05
    for cls in ADAMS:
        torch.testing.assert_close(runs[cls].detach().double(), references[cls].detach(),
                                   rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("cls", ADAMS, ids=lambda c: c.__name__)
def test_a_refused_launch_raises_and_changes_nothing(host_libs, cls):
    p, optimizer = _adam_with_gradient(cls, values=64)
    host_libs.runtime.host_runtime_fail_nth_launch(1, 9)
    with pytest.raises(RuntimeError, match=rf"^{NATIVE_NAME[cls]} failed: "
                                           r"cudaErrorInvalidConfiguration \(9\)$"):
        optimizer.step()
    assert optimizer.state[p]["step"] == 0
    assert p.tolist() == [1.0] * 64
    optimizer.step()
    assert optimizer.state[p]["step"] == 1
    assert (p.detach() < 1.0).all()


def test_an_empty_parameter_launches_nothing(host_libs):
    p = cuda_parameter(torch.empty(0))
    optimizer = AdamW([p])
    p.grad = torch.empty(0)
    launches = host_libs.runtime.host_runtime_launch_count()
    optimizer.step()
    assert host_libs.runtime.host_runtime_launch_count() == launches
    assert optimizer.state[p]["step"] == 1
