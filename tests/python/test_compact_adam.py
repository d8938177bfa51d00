"""CompactAdam: its surface, what Python hands the EFT kernel library's compact Adam,
the PyTorch fallback, and native training on the host build of kestravine_eft."""

import ctypes
import fractions
import gc
import types

import numpy as np
import pytest
import torch

import kestravine.torch.utils as utils
from kestravine.torch.optim import CompactAdam

from conftest import cuda_parameter

FLOAT_P = ctypes.POINTER(ctypes.c_float)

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


def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value


class FakeEftLib:
    """Stands in for the EFT kernel library's compact Adam: records every call and the
    gradient values that a step could read through its pointer."""

    # Beyond 32 bits, so that a handle cut to an int would show.
    FIRST_HANDLE = 0x7F3A_0000_1000

    def __init__(self):
        self.calls = []
        self.step_result = 0
        self.refusal = None  # what create returns instead of a handle, when refusing
        self.refuse = False
        self.destroy_errors = []
        self._sizes = {}

    def compact_adam_create(self, count, use_ef):
        self.calls.append(("create", count, use_ef))
        if self.refuse:
            return self.refusal
        handle = self.FIRST_HANDLE + 0x100 * len(self._sizes)
        self._sizes[handle] = count.value
        return handle

    def compact_adam_step(self, *args):
        n = self._sizes[args[0]]
        grad = np.ctypeslib.as_array(args[2], shape=(n,)).copy() if n else None
        self.calls.append(("step", args, grad))
        return self.step_result

    def compact_adam_destroy(self, handle):
        self.calls.append(("destroy", handle))
        if self.destroy_errors:
            raise self.destroy_errors.pop(0)

    def of(self, kind):
        return [call[1:] for call in self.calls if call[0] == kind]


def handle_number(k):
    return FakeEftLib.FIRST_HANDLE + 0x100 * k


@pytest.fixture
def fake_lib(monkeypatch):
    lib = FakeEftLib()
    monkeypatch.setattr(utils, "get_lib", lambda: lib)
    return lib


def _unavailable():
    raise OSError("kestravine: the EFT kernel library is not available")


@pytest.fixture
def no_library(monkeypatch):
    monkeypatch.setattr(utils, "get_lib", _unavailable)


def plain_parameter(*shape):
    return torch.nn.Parameter(torch.randn(*shape))


# ---- surface ------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(lr=-1), ValueError, "Invalid learning rate: -1.0"),
    (dict(lr=-1, eps=-1), ValueError, "Invalid learning rate: -1.0"),
    (dict(eps=-1e-3, betas=(2, 2)), ValueError, "Invalid epsilon value: -0.001"),
    (dict(betas=(1, 0.999)), ValueError, "Invalid beta parameter at index 0: 1"),
    (dict(betas=(float("nan"), 0.999)), ValueError, "Invalid beta parameter at index 0: nan"),
    (dict(betas=(0.9, 1.0), weight_decay=-1), ValueError, "Invalid beta parameter at index 1: 1.0"),
    (dict(betas=(0.9, fractions.Fraction(3, 2))), ValueError,
     "Invalid beta parameter at index 1: 3/2"),
    (dict(weight_decay=-1), ValueError, "Invalid weight_decay value: -1.0"),
    (dict(betas=(0.9,)), IndexError, "tuple index out of range"),
    (dict(betas=[0.9, 0.999], lr=-1), TypeError,
     "Argument 'betas' has incorrect type (expected tuple, got list)"),
    (dict(betas=None), TypeError, "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
    (dict(lr="0.1"), TypeError, "must be real number, not str"),
    (dict(weight_decay=None, betas=None), TypeError, "must be real number, not NoneType"),
], ids=["lr", "lr-first", "eps-before-betas", "beta0-int", "beta0-nan", "beta1-before-decay",
        "beta1-fraction", "weight_decay", "one-beta", "betas-type-before-values", "betas-none", "lr-str",
        "floats-before-betas"])
def test_constructor_checks_in_order(no_library, kwargs, error, message):
    with pytest.raises(error) as raised:
        CompactAdam([plain_parameter(2)], **kwargs)
    assert str(raised.value) == message


def test_a_tuple_subclass_is_refused(no_library):
    class Betas(tuple):
        pass

    with pytest.raises(TypeError) as raised:
        CompactAdam([plain_parameter(2)], betas=Betas((0.9, 0.999)))
    assert str(raised.value).startswith(
        "Argument 'betas' has incorrect type (expected tuple, got Betas). ")


@pytest.mark.parametrize("kwargs", [dict(lr=float("nan")), dict(eps=float("nan")),
                                    dict(weight_decay=float("nan")), dict(betas=(0.0, 0.0))],
                         ids=["lr-nan", "eps-nan", "decay-nan", "betas-zero"])
def test_constructor_accepts(no_library, kwargs):
    CompactAdam([plain_parameter(2)], **kwargs)


def test_constructor_state(no_library):
    betas = (0.5, 0)
    optimizer = CompactAdam([plain_parameter(2)], lr=1, betas=betas, eps=0, weight_decay=0)
    group = optimizer.param_groups[0]
    assert list(group) == ["params", "lr", "betas", "eps", "weight_decay"]
    assert [(group[k], type(group[k])) for k in ("lr", "eps", "weight_decay")] == [
        (1.0, float), (0.0, float), (0.0, float)]
    assert group["betas"] is betas
    attributes = list(vars(optimizer))
    ours = attributes[attributes.index("_use_ef"):]
    assert ours[:5] == ["_use_ef", "_handles", "_step_count", "_lib", "_use_compact"]
    assert (optimizer._use_ef, optimizer._handles, optimizer._step_count, optimizer._lib,
            optimizer._use_compact) == (1, {}, 0, None, False)
    assert "use_error_feedback" not in optimizer.defaults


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


class RaisingOnLookup:
    def __getattr__(self, name):
        raise RuntimeError(f"cannot look up {name}")


@pytest.mark.parametrize("get_lib", [
    _unavailable, lambda: None, lambda: types.SimpleNamespace(compact_adam_step=None),
    RaisingOnLookup, "missing",
], ids=["raises", "returns-none", "without-create", "lookup-raises", "not-in-utils"])
def test_probe_failures_leave_every_parameter_on_the_fallback(monkeypatch, get_lib):
    if get_lib == "missing":
        monkeypatch.delattr(utils, "get_lib")
    else:
        monkeypatch.setattr(utils, "get_lib", get_lib)
    cuda_like, cpu, idle = cuda_parameter(torch.randn(4)), plain_parameter(3), plain_parameter(2)
    optimizer = CompactAdam([cuda_like, cpu, idle])
    assert optimizer._lib is None and optimizer._use_compact is False
    cuda_like.grad, cpu.grad = torch.randn(4), torch.randn(3)
    optimizer.step()
    assert optimizer._handles == {id(cuda_like): None, id(cpu): None}
    assert optimizer.state[cuda_like]["step"] == optimizer.state[cpu]["step"] == 1


def test_probe_lets_a_base_exception_through(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(utils, "get_lib", interrupted)
    with pytest.raises(KeyboardInterrupt):
        CompactAdam([plain_parameter(2)])


def test_a_library_with_compact_adam_turns_the_native_path_on(fake_lib):
    optimizer = CompactAdam([plain_parameter(2)])
    assert optimizer._lib is fake_lib and optimizer._use_compact is True


# ---- native path as Python drives it --------------------------------------------------------


@pytest.mark.parametrize("use_ef", [True, False], ids=["ef", "no-ef"])
def test_native_call_arguments(fake_lib, use_ef):
    param = cuda_parameter(torch.randn(5))
    optimizer = CompactAdam([param], lr=0.01, betas=(0.8, 0.95), eps=1e-6, use_error_feedback=use_ef)
    grads = []
    for _ in range(2):
        param.grad = torch.randn(5)
        grads.append(param.grad)
        optimizer.step()

    (count, ef), = fake_lib.of("create")
    assert [type(count), type(ef)] == [ctypes.c_int] * 2
    assert (count.value, ef.value) == (5, int(use_ef))
    steps = fake_lib.of("step")
    assert len(steps) == 2
    for number, ((handle, weights, grad, *floats, step), seen) in enumerate(steps, 1):
        assert handle == FakeEftLib.FIRST_HANDLE
        assert type(weights) is FLOAT_P and address(weights) == param.data.data_ptr()
        assert type(grad) is FLOAT_P and address(grad) == grads[number - 1].data_ptr()
        assert [type(f) for f in floats] == [ctypes.c_float] * 4
        assert [f.value for f in floats] == [ctypes.c_float(v).value for v in (0.01, 0.8, 0.95, 1e-6)]
        assert type(step) is ctypes.c_int and step.value == number
        np.testing.assert_array_equal(seen, grads[number - 1].numpy())
    assert optimizer._handles == {id(param): FakeEftLib.FIRST_HANDLE}
    assert len(optimizer.state) == 0


def test_step_numbers_are_the_optimizers(fake_lib):
    late, early = cuda_parameter(torch.randn(3)), cuda_parameter(torch.randn(3))
    optimizer = CompactAdam([late, early])
    for call in range(1, 6):
        if call == 2:
            early.grad = torch.randn(3)
        if call == 5:
            late.grad = torch.randn(3)
        assert optimizer.step() is None and optimizer._step_count == call
    numbers = [(args[0], args[-1].value) for args, _ in fake_lib.of("step")]
    assert numbers == [(handle_number(0), 2), (handle_number(0), 3), (handle_number(0), 4),
                       (handle_number(1), 5), (handle_number(0), 5)]
    assert optimizer._handles == {id(early): handle_number(0), id(late): handle_number(1)}


@pytest.mark.parametrize("weight_decay", [0.01, 0, 0.0], ids=["decay", "int-zero", "float-zero"])
def test_l2_term_reaches_the_library_as_a_new_tensor(fake_lib, weight_decay):
    param = cuda_parameter(torch.randn(6))
    grad = torch.randn(6)
    param.grad = grad.clone()
    own = param.grad.data_ptr()
    CompactAdam([param], weight_decay=weight_decay).step()
    (args, seen), = fake_lib.of("step")
    assert (address(args[2]) == own) == (weight_decay == 0)
    np.testing.assert_array_equal(seen, grad.add(param.data, alpha=weight_decay).numpy())
    assert torch.equal(param.grad, grad)


@pytest.mark.parametrize("make_grad", [
    lambda: torch.randn(2, 3).t(),
    lambda: torch.randn(3, 2, dtype=torch.float64),
], ids=["non-contiguous", "float64"])
def test_gradient_reaches_the_library_as_dense_float32(fake_lib, make_grad):
    param = cuda_parameter(torch.randn(3, 2))
    param.grad = torch.zeros(3, 2)
    grad = make_grad()
    param.grad.data = grad
    CompactAdam([param]).step()
    (args, seen), = fake_lib.of("step")
    np.testing.assert_array_equal(seen, grad.float().contiguous().numpy().ravel())
    assert param.grad.data_ptr() == grad.data_ptr() and param.grad.dtype == grad.dtype


@pytest.mark.parametrize("code, text", [
    (209, "cudaErrorNoKernelImageForDevice (209)"),
    (1, "cudaErrorInvalidValue (1)"),
    (12345, "CUDA error 12345"),
], ids=["no-kernel-image", "invalid-value", "unknown"])
def test_failing_native_step_raises(fake_lib, runtime_error_names, code, text):
    fake_lib.step_result = code
    param = cuda_parameter(torch.randn(4))
    param.grad = torch.randn(4)
    with pytest.raises(RuntimeError) as raised:
        CompactAdam([param]).step()
    assert str(raised.value) == f"compact_adam_step failed: {text}"


class DuckParameter:
    """Only what the eligibility test looks at; no memory behind it."""

    def __init__(self, numel, is_cuda=True, dtype=torch.float32, contiguous=True):
        self._numel, self.is_cuda, self.dtype = numel, is_cuda, dtype
        self.data = types.SimpleNamespace(is_contiguous=lambda: contiguous)

    def numel(self):
        return self._numel


@pytest.mark.parametrize("kwargs, creates", [
    (dict(numel=8), True),
    (dict(numel=0), True),
    (dict(numel=2**31 - 2), True),
    (dict(numel=2**31 - 1), False),
    (dict(numel=2**32 + 8), False),
    (dict(numel=8, contiguous=False), False),
    (dict(numel=8, is_cuda=False), False),
    (dict(numel=8, dtype=torch.float64), False),
], ids=["plain", "empty", "largest", "int-max", "wraps-to-8", "non-contiguous", "cpu", "float64"])
def test_which_parameters_get_a_handle(fake_lib, kwargs, creates):
    optimizer = CompactAdam([plain_parameter(1)])
    param = DuckParameter(**kwargs)
    handle = optimizer._get_handle(param)
    assert optimizer._handles == {id(param): handle}
    assert (handle is not None) == creates
    assert [count.value for count, _ in fake_lib.of("create")] == ([param.numel()] if creates else [])


@pytest.mark.parametrize("refusal", [None, 0, ctypes.c_void_p()], ids=["none", "zero", "null"])
def test_a_decision_is_never_retried(fake_lib, refusal):
    optimizer = CompactAdam([plain_parameter(1)])
    cpu = DuckParameter(8, is_cuda=False)
    assert optimizer._get_handle(cpu) is None
    cpu.is_cuda = True
    assert optimizer._get_handle(cpu) is None
    refused = DuckParameter(8)
    fake_lib.refuse, fake_lib.refusal = True, refusal
    assert optimizer._get_handle(refused) is None
    fake_lib.refuse = False
    assert optimizer._get_handle(refused) is None
    assert len(fake_lib.of("create")) == 1
    assert optimizer._handles == {id(cpu): None, id(refused): None}


def test_an_empty_parameter_keeps_its_handle_and_makes_no_call(fake_lib):
    param = cuda_parameter(torch.zeros(0))
    param.grad = torch.zeros(0)
    optimizer = CompactAdam([param], weight_decay=0.1)
    optimizer.step()
    assert optimizer._handles[id(param)] == FakeEftLib.FIRST_HANDLE
    assert fake_lib.of("step") == [] and len(optimizer.state) == 0


# ---- a parameter that no longer fits its record ------------------------------------------------


@pytest.mark.parametrize("new_data", [
    lambda: torch.randn(7),
    lambda: torch.randn(4, 2).t(),
    lambda: torch.randn(8, dtype=torch.float64),
], ids=["resized", "non-contiguous", "float64"])
def test_a_record_the_parameter_no_longer_fits_is_retired(fake_lib, new_data):
    param = cuda_parameter(torch.randn(8))
    optimizer = CompactAdam([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = new_data()
    for _ in range(2):
        param.grad = torch.randn_like(param.data)
        before = param.data.clone()
        optimizer.step()
        assert not torch.equal(param.data, before)
    assert fake_lib.of("destroy") == [(FakeEftLib.FIRST_HANDLE,)]
    assert optimizer._handles == {id(param): None} and optimizer.state[param]["step"] == 2
    optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 1


def test_data_that_fits_again_does_not_bring_the_stale_record_back(fake_lib):
    param = cuda_parameter(torch.randn(8))
    optimizer = CompactAdam([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = param.data.double()
    param.grad = torch.randn(8, dtype=torch.float64)
    optimizer.step()
    param.data = param.data.float()
    for _ in range(2):
        param.grad = torch.randn(8)
        before = param.data.clone()
        optimizer.step()
        assert not torch.equal(param.data, before)
    assert len(fake_lib.of("step")) == 1 and optimizer.state[param]["step"] == 3
    assert fake_lib.of("destroy") == [(FakeEftLib.FIRST_HANDLE,)]


def test_a_new_parameter_with_a_reused_id_never_reaches_the_old_record(fake_lib):
    old = cuda_parameter(torch.randn(4))
    optimizer = CompactAdam([old])
    old.grad = torch.randn(4)
    optimizer.step()
    # What the interpreter may do once `old` is gone: hand its id to a new object of
    # the same size, which then finds the old object's entries under its own id.
    new = cuda_parameter(torch.randn(4))
    for table in (optimizer._handles, optimizer._records):
        table[id(new)] = table.pop(id(old))
    optimizer.param_groups[0]["params"] = [new]
    del old
    gc.collect()
    new.grad = torch.randn(4)
    optimizer.step()
    assert len(fake_lib.of("step")) == 1
    assert fake_lib.of("destroy") == [(FakeEftLib.FIRST_HANDLE,)]
    assert optimizer._handles == {id(new): None} and optimizer.state[new]["step"] == 1


# ---- __del__ ----------------------------------------------------------------------------------


def _stepped():
    params = [cuda_parameter(torch.randn(3)), plain_parameter(2), cuda_parameter(torch.randn(3))]
    optimizer = CompactAdam(params)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert list(optimizer._handles.values()) == [handle_number(0), None, handle_number(1)]
    return optimizer, params


@pytest.mark.parametrize("errors, destroyed", [
    ([], 2),
    ([RuntimeError("driver shutting down")], 2),
    ([OSError("first"), ValueError("second")], 2),
], ids=["plain", "first-raises", "both-raise"])
def test_del_destroys_each_handle_once_in_order(fake_lib, errors, destroyed):
    optimizer, _ = _stepped()
    fake_lib.destroy_errors = list(errors)
    optimizer.__del__()
    optimizer.__del__()
    del optimizer
    gc.collect()
    assert fake_lib.of("destroy") == [(handle_number(0),), (handle_number(1),)]


def test_del_lets_a_base_exception_end_the_loop(fake_lib):
    optimizer, _ = _stepped()
    fake_lib.destroy_errors = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        optimizer.__del__()
    assert fake_lib.of("destroy") == [(handle_number(0),)]
    optimizer.__del__()
    assert fake_lib.of("destroy") == [(handle_number(0),), (handle_number(1),)]


def test_no_step_uses_a_destroyed_handle(fake_lib):
    optimizer, params = _stepped()
    optimizer.__del__()
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert len(fake_lib.of("step")) == 2
    assert [optimizer.state[p]["step"] for p in params] == [1, 2, 1]


def test_del_without_library_or_attributes_does_nothing(no_library):
    CompactAdam.__new__(CompactAdam).__del__()
    optimizer = CompactAdam([plain_parameter(2)])
    optimizer._handles[12345] = 0x1000  # never reached: _lib is None
    optimizer.__del__()


# ---- step -------------------------------------------------------------------------------------


def test_closure_runs_with_grad_and_the_body_without(no_library):
    seen = []

    class Recording(CompactAdam):
        def _standard_step(self, p, grad, group):
            seen.append(("update", torch.is_grad_enabled()))
            super()._standard_step(p, grad, group)

    param = plain_parameter(3)
    param.grad = torch.randn(3)
    optimizer = Recording([param])

    def closure():
        seen.append(("closure", torch.is_grad_enabled()))
        return 42.0

    assert optimizer.step(closure) == 42.0
    assert seen == [("closure", True), ("update", False)]
    assert optimizer._step_count == 1


def test_a_raising_closure_leaves_everything_untouched(no_library):
    param = plain_parameter(3)
    param.grad = torch.randn(3)
    optimizer = CompactAdam([param])

    def closure():
        raise ArithmeticError("loss")

    with pytest.raises(ArithmeticError):
        optimizer.step(closure)
    assert optimizer._step_count == 0 and len(optimizer.state) == 0


def test_sparse_gradient_stops_the_step_at_that_parameter(no_library):
    dense, sparse = plain_parameter(3), plain_parameter(3)
    dense.grad, sparse.grad = torch.randn(3), torch.randn(3).to_sparse()
    before = [dense.detach().clone(), sparse.detach().clone()]
    optimizer = CompactAdam([dense, sparse])
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == "CompactAdam does not support sparse gradients"
    assert optimizer._step_count == 1
    assert not torch.equal(dense, before[0]) and torch.equal(sparse, before[1])


def test_three_betas_fail_at_each_step(fake_lib):
    param = cuda_parameter(torch.randn(3))
    param.grad = torch.randn(3)
    optimizer = CompactAdam([param], betas=(0.9, 0.999, 0.5))
    for count in (1, 2):
        with pytest.raises(ValueError) as raised:
            optimizer.step()
        assert str(raised.value) == "too many values to unpack (expected 2)"
        assert optimizer._step_count == count
    assert fake_lib.calls == []


# ---- fallback --------------------------------------------------------------------------------


def test_fallback_first_update(no_library):
    grad = torch.tensor([3.0, -0.25, 1e-3, -40.0, 0.0])
    param = plain_parameter(5)
    before = param.detach().clone()
    param.grad = grad.clone()
    optimizer = CompactAdam([param], lr=0.05)
    optimizer.step()
    state = optimizer.state[param]
    assert list(state) == ["step", "exp_avg", "exp_avg_sq"]
    assert state["step"] == 1
    torch.testing.assert_close(state["exp_avg"], (1 - 0.9) * grad)
    torch.testing.assert_close(state["exp_avg_sq"], (1 - 0.999) * grad * grad)
    torch.testing.assert_close(param.detach() - before, -0.05 * grad / (grad.abs() + 1e-8),
                               rtol=1e-5, atol=1e-7)
    param.grad = grad.clone()
    optimizer.step()
    assert state["step"] == 2


def test_fallback_is_adam_with_l2_decay(no_library):
    """Against torch's own Adam (same L2 form), in float64, over groups whose values change."""
    torch.manual_seed(3)
    start = [torch.randn(4, 3, dtype=torch.float64), torch.randn(5, dtype=torch.float64)]
    ours = [torch.nn.Parameter(t.clone()) for t in start]
    theirs = [torch.nn.Parameter(t.clone()) for t in start]
    optimizer = CompactAdam([{"params": [ours[0]], "weight_decay": 0.05}, {"params": [ours[1]]}],
                            lr=0.01, betas=(0.85, 0.98), eps=1e-7)
    reference = torch.optim.Adam([{"params": [theirs[0]], "weight_decay": 0.05},
                                  {"params": [theirs[1]]}],
                                 lr=0.01, betas=(0.85, 0.98), eps=1e-7, foreach=False)
    for step in range(20):
        if step == 10:
            for opt in (optimizer, reference):
                opt.param_groups[1]["lr"] = 0.003
        for a, b in zip(ours, theirs):
            g = torch.randn_like(a)
            a.grad, b.grad = g.clone(), g.clone()
        optimizer.step()
        reference.step()
    for a, b in zip(ours, theirs):
        torch.testing.assert_close(a, b, rtol=1e-12, atol=1e-12)


# ---- memory report ----------------------------------------------------------------------------


@pytest.mark.parametrize("use_ef, expected", [
    (True, [("total_params", 1000), ("fp32_bytes", 16000), ("compact_bytes", 10750.0),
            ("savings_ratio", 1.4883720930232558), ("savings_percent", 32.8125)]),
    (False, [("total_params", 1000), ("fp32_bytes", 16000), ("compact_bytes", 9250.0),
             ("savings_ratio", 1.7297297297297298), ("savings_percent", 42.1875)]),
], ids=["ef", "no-ef"])
def test_memory_savings_counts_every_parameter(no_library, use_ef, expected):
    groups = [{"params": [cuda_parameter(torch.zeros(600))]},
              {"params": [plain_parameter(20, 20), torch.nn.Parameter(torch.zeros(0))]}]
    report = CompactAdam(groups, use_error_feedback=use_ef).memory_savings()
    assert list(report.items()) == expected
    assert [type(v) for v in report.values()] == [int, int, float, float, float]


def test_memory_savings_without_elements_divides_by_zero(no_library):
    with pytest.raises(ZeroDivisionError):
        CompactAdam([torch.nn.Parameter(torch.zeros(0))]).memory_savings()


# ---- the host build of kestravine_eft -------------------------------------------------------


def _least_squares_loss(params, inputs, targets):
    weight, bias = params
    return ((inputs @ weight + bias - targets) ** 2).mean()


@pytest.mark.parametrize("use_ef", [True, False], ids=["ef", "no-ef"])
def test_native_training_follows_float64_adam(host_libs, use_ef):
    """Linear regression on fixed random minibatches: one optimum, so the parameters of
    both runs must meet there."""
    generator = torch.Generator().manual_seed(7)
    inputs = torch.randn(256, 12, generator=generator)
    targets = (inputs @ torch.randn(12, 1, generator=generator) + 0.3
               + 0.05 * torch.randn(256, 1, generator=generator))
    batches = torch.randint(0, 256, (400, 32), generator=generator)
    start = [torch.zeros(12, 1), torch.zeros(1)]

    params = [cuda_parameter(t.clone()) for t in start]
    optimizer = CompactAdam(params, lr=0.02, use_error_feedback=use_ef)
    reference_params = [torch.nn.Parameter(t.double()) for t in start]
    reference = torch.optim.Adam(reference_params, lr=0.02)
    initial = _least_squares_loss(reference_params, inputs.double(), targets.double()).item()

    for batch in batches:
        optimizer.zero_grad()
        _least_squares_loss(params, inputs[batch], targets[batch]).backward()
        optimizer.step()
        reference.zero_grad()
        _least_squares_loss(reference_params, inputs[batch].double(),
                            targets[batch].double()).backward()
        reference.step()

    assert len(optimizer._handles) == 2 and None not in optimizer._handles.values()
    assert len(optimizer.state) == 0
    final = _least_squares_loss(params, inputs, targets).item()
    expected = _least_squares_loss(reference_params, inputs.double(), targets.double()).item()
    assert expected < 1e-3 * initial
    assert abs(final - expected) <= 0.02 * expected
    for ours, theirs in zip(params, reference_params):
        torch.testing.assert_close(ours.detach().double(), theirs.detach(), rtol=0, atol=5e-3)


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


def test_a_refused_launch_raises_and_the_next_step_recovers(host_libs):
    generator = torch.Generator().manual_seed(2)
    start = torch.randn(20, generator=generator)
    param = cuda_parameter(start.clone())
    optimizer = CompactAdam([param], lr=1e-2)
    param.grad = torch.randn(20, generator=generator)
    host_libs.runtime.host_runtime_fail_nth_launch(1, 209)
    try:
        with pytest.raises(RuntimeError) as raised:
            optimizer.step()
    finally:
        host_libs.runtime.host_runtime_fail_nth_launch(0, 0)
    assert str(raised.value) == "compact_adam_step failed: cudaErrorNoKernelImageForDevice (209)"
    assert torch.equal(param.detach(), start)
    optimizer.step()
    assert not torch.equal(param.detach(), start)


@pytest.mark.parametrize("use_ef, buffers", [(True, 12), (False, 11)], ids=["ef", "no-ef"])
def test_states_are_freed_once_when_the_optimizer_goes(host_libs, use_ef, buffers):
    gc.collect()
    live = host_libs.runtime.host_runtime_live_allocations()
    params = [cuda_parameter(torch.randn(40)), cuda_parameter(torch.randn(3))]
    optimizer = CompactAdam(params, use_error_feedback=use_ef)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert host_libs.runtime.host_runtime_live_allocations() == live + 2 * buffers
    optimizer.__del__()
    assert host_libs.runtime.host_runtime_live_allocations() == live
    del optimizer
    gc.collect()
    assert host_libs.runtime.host_runtime_live_allocations() == live


def test_a_retired_state_is_freed(host_libs):
    gc.collect()
    live = host_libs.runtime.host_runtime_live_allocations()
    param = cuda_parameter(torch.randn(40))
    optimizer = CompactAdam([param])
    param.grad = torch.randn(40)
    optimizer.step()
    param.data = torch.randn(41)
    param.grad = torch.randn(41)
    optimizer.step()
    assert host_libs.runtime.host_runtime_live_allocations() == live
    assert optimizer._handles == {id(param): None}
