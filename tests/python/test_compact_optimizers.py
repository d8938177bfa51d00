"""What CompactAdam and CompactEFTAdam do alike: their constructor, the probe for their
library, what Python hands the library and when, the handle map, `__del__`, the PyTorch
fallback, the memory report, and native training on the host builds. Each test runs for
both classes from one table; the fakes of both libraries live here too."""

import ctypes
import dataclasses
import fractions
import gc
import types

import numpy as np
import pytest
import torch

import kestravine.torch.utils as utils
from kestravine.torch.optim import CompactAdam, CompactEFTAdam

from conftest import cuda_parameter

FLOAT_P = ctypes.POINTER(ctypes.c_float)

# Beyond 32 bits, so that a handle cut to an int would show.
FIRST_HANDLE = 0x7F3A_0000_1000


def handle_number(k):
    return FIRST_HANDLE + 0x100 * k


def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value


def plain_parameter(*shape):
    return torch.nn.Parameter(torch.randn(*shape))


@dataclasses.dataclass(frozen=True)
class Compact:
    """What tells the two compact optimizers apart, as far as these tests go."""

    cls: type
    loader: str  # the loader function in utils that hands the class its library
    prefix: str  # of the library's <prefix>_create / _step / _destroy
    native_flag: str  # attribute that says the library was found
    own_attributes: dict  # the attributes the constructor adds, in order, as it sets them
    max_numel: int  # the largest parameter a record serves

    @property
    def name(self):
        return self.cls.__name__


ADAM = Compact(
    cls=CompactAdam, loader="get_lib", prefix="compact_adam", native_flag="_use_compact",
    own_attributes=dict(_use_ef=1, _handles={}, _step_count=0, _lib=None, _use_compact=False),
    max_numel=2**31 - 2)

EFT = Compact(
    cls=CompactEFTAdam, loader="_load_compact_eft_lib", prefix="compact_eft_adam",
    native_flag="_use_compact_eft",
    own_attributes=dict(_handles={}, _step_count=0, _lib=None, _use_compact_eft=False),
    max_numel=2**31 - 256)

CLASSES = [pytest.param(ADAM, id="CompactAdam"), pytest.param(EFT, id="CompactEFTAdam")]


def for_each_class(*rows, **only):
    """Each row (a pytest.param) for both classes, followed by the rows in
    only[<class name>] for that class alone; the class leads every row and every id."""
    return [pytest.param(compact, *row.values, marks=row.marks, id=f"{compact.name}-{row.id}")
            for compact in (ADAM, EFT) for row in rows + tuple(only.get(compact.name, ()))]


# ---- the libraries' fakes ---------------------------------------------------------------


class FakeCompactLib:
    """Stands in for a compact optimizer's library: records every call and the gradient
    values that a step could read through its pointer."""

    def __init__(self, prefix):
        self.calls = []
        self.step_result = 0
        self.refuse = False
        self.refusal = None  # what create returns instead of a handle, when refusing
        self.destroy_errors = []
        self._sizes = {}
        setattr(self, prefix + "_create", self._create)
        setattr(self, prefix + "_step", self._step)
        setattr(self, prefix + "_destroy", self._destroy)

    def _create(self, count, *flags):
        self.calls.append(("create", count) + flags)
        if self.refuse:
            return self.refusal
        handle = handle_number(len(self._sizes))
        self._sizes[handle] = count.value
        return handle

    def _step(self, *args):
        n = self._sizes[args[0]]
        grad = np.ctypeslib.as_array(args[2], shape=(n,)).copy() if n else None
        self.calls.append(("step", args, grad))
        return self.step_result

    def _destroy(self, handle):
        self.calls.append(("destroy", handle))
        if self.destroy_errors:
            raise self.destroy_errors.pop(0)

    def of(self, kind):
        return [call[1:] for call in self.calls if call[0] == kind]


def _unavailable():
    raise OSError("kestravine: the library is not available")


@pytest.fixture(params=CLASSES)
def compact(request):
    """The class under test; modules of one class override it."""
    return request.param


@pytest.fixture
def fake_lib(monkeypatch, compact):
    lib = FakeCompactLib(compact.prefix)
    monkeypatch.setattr(utils, compact.loader, lambda: lib)
    return lib


@pytest.fixture
def no_library(monkeypatch, compact):
    monkeypatch.setattr(utils, compact.loader, _unavailable)


# ---- constructor ------------------------------------------------------------------------


@pytest.mark.parametrize("compact, kwargs, error, message", for_each_class(*[
    pytest.param(*row[1:], id=row[0]) for row in [
        ("lr", dict(lr=-1), ValueError, "Invalid learning rate: -1.0"),
        ("lr-first", dict(lr=-1, eps=-1), ValueError, "Invalid learning rate: -1.0"),
        ("lr-small", dict(lr=-1e-3, eps=-1), ValueError, "Invalid learning rate: -0.001"),
        ("eps", dict(eps=-1), ValueError, "Invalid epsilon value: -1.0"),
        ("eps-before-betas", dict(eps=-1e-3, betas=(2, 2)), ValueError,
         "Invalid epsilon value: -0.001"),
        ("beta0-int", dict(betas=(1, 0.999)), ValueError, "Invalid beta parameter at index 0: 1"),
        ("beta0-one", dict(betas=(1.0, 0.999)), ValueError,
         "Invalid beta parameter at index 0: 1.0"),
        ("beta0-negative", dict(betas=(-0.1, 0.999)), ValueError,
         "Invalid beta parameter at index 0: -0.1"),
        ("beta0-nan", dict(betas=(float("nan"), 0.999)), ValueError,
         "Invalid beta parameter at index 0: nan"),
        ("beta1-int", dict(betas=(0.9, 1)), ValueError, "Invalid beta parameter at index 1: 1"),
        ("beta1-before-decay", dict(betas=(0.9, 1.0), weight_decay=-1), ValueError,
         "Invalid beta parameter at index 1: 1.0"),
        ("beta1-fraction", dict(betas=(0.9, fractions.Fraction(3, 2))), ValueError,
         "Invalid beta parameter at index 1: 3/2"),
        ("weight_decay", dict(weight_decay=-1), ValueError, "Invalid weight_decay value: -1.0"),
        ("one-beta", dict(betas=(0.9,)), IndexError, "tuple index out of range"),
        ("betas-list", dict(betas=[0.9, 0.999]), TypeError,
         "Argument 'betas' has incorrect type (expected tuple, got list)"),
        ("betas-type-before-values", dict(betas=[0.9, 0.999], lr=-1), TypeError,
         "Argument 'betas' has incorrect type (expected tuple, got list)"),
        ("betas-none", dict(betas=None), TypeError,
         "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
        ("betas-none-before-lr", dict(betas=None, lr=-1), TypeError,
         "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
        ("lr-str", dict(lr="0.1"), TypeError, "must be real number, not str"),
        ("floats-before-betas", dict(weight_decay=None, betas=None), TypeError,
         "must be real number, not NoneType"),
    ]]))
def test_constructor_checks_in_order(no_library, compact, kwargs, error, message):
    with pytest.raises(error) as raised:
        compact.cls([plain_parameter(2)], **kwargs)
    assert str(raised.value) == message


def test_a_tuple_subclass_is_refused(no_library, compact):
    class Betas(tuple):
        pass

    with pytest.raises(TypeError) as raised:
        compact.cls([plain_parameter(2)], betas=Betas((0.9, 0.999)))
    assert str(raised.value).startswith(
        "Argument 'betas' has incorrect type (expected tuple, got Betas). ")


@pytest.mark.parametrize("kwargs", [dict(lr=float("nan")), dict(eps=float("nan")),
                                    dict(weight_decay=float("nan")), dict(betas=(0.0, 0.0))],
                         ids=["lr-nan", "eps-nan", "decay-nan", "betas-zero"])
def test_constructor_accepts(no_library, compact, kwargs):
    compact.cls([plain_parameter(2)], **kwargs)


def test_constructor_state(no_library, compact):
    betas = (0.5, 0)
    optimizer = compact.cls([plain_parameter(2)], lr=1, betas=betas, eps=0, weight_decay=0)
    group = optimizer.param_groups[0]
    assert list(group) == ["params", "lr", "betas", "eps", "weight_decay"]
    assert [(group[k], type(group[k])) for k in ("lr", "eps", "weight_decay")] == [
        (1.0, float), (0.0, float), (0.0, float)]
    assert group["betas"] is betas
    expected = list(compact.own_attributes)
    attributes = list(vars(optimizer))
    assert attributes[attributes.index(expected[0]):][:len(expected)] == expected
    assert {name: getattr(optimizer, name) for name in expected} == compact.own_attributes


# ---- the probe for the library ------------------------------------------------------------


class RaisingOnLookup:
    def __getattr__(self, name):
        raise RuntimeError(f"cannot look up {name}")


@pytest.mark.parametrize("compact, loader", for_each_class(
    pytest.param(_unavailable, id="raises"),
    pytest.param(lambda: None, id="returns-none"),
    pytest.param("missing", id="not-in-utils"),
    # Only CompactAdam asks the library it is handed for its compact Adam.
    CompactAdam=[pytest.param(lambda: types.SimpleNamespace(compact_adam_step=None),
                              id="without-create"),
                 pytest.param(RaisingOnLookup, id="lookup-raises")],
))
def test_probe_failures_leave_every_parameter_on_the_fallback(monkeypatch, compact, loader):
    if loader == "missing":
        monkeypatch.delattr(utils, compact.loader)
    else:
        monkeypatch.setattr(utils, compact.loader, loader)
    cuda_like, cpu, idle = cuda_parameter(torch.randn(4)), plain_parameter(3), plain_parameter(2)
    optimizer = compact.cls([cuda_like, cpu, idle])
    assert optimizer._lib is None and getattr(optimizer, compact.native_flag) is False
    cuda_like.grad, cpu.grad = torch.randn(4), torch.randn(3)
    optimizer.step()
    assert optimizer._handles == {id(cuda_like): None, id(cpu): None}
    assert optimizer.state[cuda_like]["step"] == optimizer.state[cpu]["step"] == 1


def test_probe_lets_a_base_exception_through(monkeypatch, compact):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(utils, compact.loader, interrupted)
    with pytest.raises(KeyboardInterrupt):
        compact.cls([plain_parameter(2)])


def test_the_library_turns_the_native_path_on(fake_lib, compact):
    optimizer = compact.cls([plain_parameter(2)])
    assert optimizer._lib is fake_lib and getattr(optimizer, compact.native_flag) is True


# ---- native path as Python drives it --------------------------------------------------------

# Each class with keyword arguments that reach create, and the flags create then gets.
CREATE_VARIANTS = [
    pytest.param(ADAM, dict(use_error_feedback=True), (1,), id="CompactAdam-ef"),
    pytest.param(ADAM, dict(use_error_feedback=False), (0,), id="CompactAdam-no-ef"),
    pytest.param(EFT, {}, (), id="CompactEFTAdam"),
]


@pytest.mark.parametrize("compact, kwargs, flags", CREATE_VARIANTS)
def test_native_call_arguments(fake_lib, compact, kwargs, flags):
    param = cuda_parameter(torch.randn(5))
    optimizer = compact.cls([param], lr=0.01, betas=(0.8, 0.95), eps=1e-6, **kwargs)
    grads = []
    for _ in range(2):
        param.grad = torch.randn(5)
        grads.append(param.grad)
        optimizer.step()

    (count, *created_flags), = fake_lib.of("create")
    assert [type(count)] + [type(f) for f in created_flags] == [ctypes.c_int] * (1 + len(flags))
    assert (count.value, *[f.value for f in created_flags]) == (5, *flags)
    steps = fake_lib.of("step")
    assert len(steps) == 2
    for number, ((handle, weights, grad, *floats, step), seen) in enumerate(steps, 1):
        assert handle == FIRST_HANDLE
        assert type(weights) is FLOAT_P and address(weights) == param.data.data_ptr()
        assert type(grad) is FLOAT_P and address(grad) == grads[number - 1].data_ptr()
        assert [type(f) for f in floats] == [ctypes.c_float] * 4
        assert [f.value for f in floats] == [ctypes.c_float(v).value for v in (0.01, 0.8, 0.95, 1e-6)]
        assert type(step) is ctypes.c_int and step.value == number
        np.testing.assert_array_equal(seen, grads[number - 1].numpy())
    assert optimizer._handles == {id(param): FIRST_HANDLE}
    assert not any(optimizer.state.values())  # nothing of the native state


def _tensor_lr(group):
    group["lr"] = torch.tensor(0.5)


@pytest.mark.parametrize("setup, change, expected", [
    (None, lambda group: group.update(lr=0.25), 0.25),
    # What PyTorch's schedulers do to a tensor learning rate: fill it in place.
    (_tensor_lr, lambda group: group["lr"].fill_(0.125), 0.125),
], ids=["lr", "tensor-lr-in-place"])
def test_a_changed_learning_rate_reaches_the_next_native_step(fake_lib, compact, setup, change,
                                                               expected):
    param = cuda_parameter(torch.randn(5))
    optimizer = compact.cls([param], lr=0.5)
    if setup is not None:
        setup(optimizer.param_groups[0])
    for _ in range(2):
        param.grad = torch.randn(5)
        optimizer.step()
        change(optimizer.param_groups[0])
    first, second = [args[3].value for args, _ in fake_lib.of("step")]
    assert (first, second) == (0.5, expected)


def test_step_numbers_count_calls_not_native_steps(fake_lib, compact):
    late, early = cuda_parameter(torch.randn(3)), cuda_parameter(torch.randn(3))
    optimizer = compact.cls([late, early])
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
def test_l2_term_reaches_the_library_as_a_new_tensor(fake_lib, compact, weight_decay):
    param = cuda_parameter(torch.randn(6))
    grad = torch.randn(6)
    param.grad = grad.clone()
    own = param.grad.data_ptr()
    compact.cls([param], weight_decay=weight_decay).step()
    (args, seen), = fake_lib.of("step")
    assert (address(args[2]) == own) == (weight_decay == 0)
    np.testing.assert_array_equal(seen, grad.add(param.data, alpha=weight_decay).numpy())
    assert torch.equal(param.grad, grad)


@pytest.mark.parametrize("make_grad", [
    lambda: torch.randn(2, 3).t(),
    lambda: torch.randn(3, 2, dtype=torch.float64),
    lambda: torch.randn(2, 3, dtype=torch.float64).t(),
], ids=["non-contiguous", "float64", "non-contiguous-float64"])
def test_gradient_reaches_the_library_as_dense_float32(fake_lib, compact, make_grad):
    param = cuda_parameter(torch.randn(3, 2))
    param.grad = torch.zeros(3, 2)
    grad = make_grad()
    param.grad.data = grad
    compact.cls([param]).step()
    (args, seen), = fake_lib.of("step")
    np.testing.assert_array_equal(seen, grad.float().contiguous().numpy().ravel())
    assert param.grad.data_ptr() == grad.data_ptr() and param.grad.dtype == grad.dtype


@pytest.mark.parametrize("code, text", [
    (209, "cudaErrorNoKernelImageForDevice (209)"),
    (1, "cudaErrorInvalidValue (1)"),
    (9, "cudaErrorInvalidConfiguration (9)"),
    (719, "cudaErrorLaunchFailure (719)"),
    (2, "cudaErrorMemoryAllocation (2)"),
    (12345, "CUDA error 12345"),
], ids=["no-kernel-image", "invalid-value", "invalid-configuration", "launch-failure",
        "allocation", "unknown"])
def test_failing_native_step_raises(fake_lib, runtime_error_names, compact, code, text):
    fake_lib.step_result = code
    param = cuda_parameter(torch.randn(4))
    param.grad = torch.randn(4)
    with pytest.raises(RuntimeError) as raised:
        compact.cls([param]).step()
    assert str(raised.value) == f"{compact.prefix}_step failed: {text}"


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
    ("largest", True),
    ("one-more", False),
    (dict(numel=2**31), False),
    (dict(numel=2**32 + 8), False),
    (dict(numel=8, contiguous=False), False),
    (dict(numel=8, is_cuda=False), False),
    (dict(numel=8, dtype=torch.float16), False),
    (dict(numel=8, dtype=torch.float64), False),
], ids=["plain", "empty", "largest", "too-large", "2^31", "wraps-to-8", "non-contiguous", "cpu",
        "float16", "float64"])
def test_which_parameters_get_a_handle(fake_lib, compact, kwargs, creates):
    if kwargs == "largest":
        kwargs = dict(numel=compact.max_numel)
    elif kwargs == "one-more":
        kwargs = dict(numel=compact.max_numel + 1)
    optimizer = compact.cls([plain_parameter(1)])
    param = DuckParameter(**kwargs)
    handle = optimizer._get_handle(param)
    assert optimizer._handles == {id(param): handle}
    assert (handle is not None) == creates
    assert [count.value for count, *_ in fake_lib.of("create")] == (
        [param.numel()] if creates else [])


@pytest.mark.parametrize("refusal", [None, 0, ctypes.c_void_p()], ids=["none", "zero", "null"])
def test_a_decision_is_never_retried(fake_lib, compact, refusal):
    optimizer = compact.cls([plain_parameter(1)])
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


def test_an_empty_parameter_keeps_its_handle_and_makes_no_call(fake_lib, compact):
    param = cuda_parameter(torch.zeros(0))
    param.grad = torch.zeros(0)
    optimizer = compact.cls([param], weight_decay=0.1)
    optimizer.step()
    assert optimizer._handles[id(param)] == FIRST_HANDLE
    assert fake_lib.of("step") == [] and not any(optimizer.state.values())


# ---- a parameter that no longer fits its record ------------------------------------------------


@pytest.mark.parametrize("new_data", [
    lambda: torch.randn(7),
    lambda: torch.randn(4, 2).t(),
    lambda: torch.randn(8, dtype=torch.float64),
], ids=["resized", "non-contiguous", "float64"])
def test_a_record_the_parameter_no_longer_fits_is_retired(fake_lib, compact, new_data):
    param = cuda_parameter(torch.randn(8))
    optimizer = compact.cls([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = new_data()
    for _ in range(2):
        param.grad = torch.randn_like(param.data)
        before = param.data.clone()
        optimizer.step()
        assert not torch.equal(param.data, before)
    assert len(fake_lib.of("step")) == 1
    assert fake_lib.of("destroy") == [(FIRST_HANDLE,)]
    assert optimizer._handles == {id(param): None} and optimizer.state[param]["step"] == 2
    optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 1


def test_data_that_fits_again_does_not_bring_the_stale_record_back(fake_lib, compact):
    param = cuda_parameter(torch.randn(8))
    optimizer = compact.cls([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = param.data.double()
    param.grad = torch.randn(8, dtype=torch.float64)
    optimizer.step()
    param.data = param.data.float()
    for fallback_steps in (2, 3):
        param.grad = torch.randn(8)
        before = param.data.clone()
        optimizer.step()
        assert not torch.equal(param.data, before)
        assert len(fake_lib.of("step")) == 1 and optimizer.state[param]["step"] == fallback_steps
    assert fake_lib.of("destroy") == [(FIRST_HANDLE,)]


def test_a_new_parameter_with_a_reused_id_never_reaches_the_old_record(fake_lib, compact):
    old = cuda_parameter(torch.randn(4))
    optimizer = compact.cls([old])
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
    assert fake_lib.of("destroy") == [(FIRST_HANDLE,)]
    assert optimizer._handles == {id(new): None} and optimizer.state[new]["step"] == 1


# ---- __del__ ----------------------------------------------------------------------------------


def _stepped(compact):
    params = [cuda_parameter(torch.randn(3)), plain_parameter(2), cuda_parameter(torch.randn(3))]
    optimizer = compact.cls(params)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert list(optimizer._handles.values()) == [handle_number(0), None, handle_number(1)]
    return optimizer, params


@pytest.mark.parametrize("errors", [
    [],
    [RuntimeError("driver shutting down")],
    [OSError("first"), ValueError("second")],
], ids=["plain", "first-raises", "both-raise"])
def test_del_destroys_each_handle_once_in_order(fake_lib, compact, errors):
    optimizer, _ = _stepped(compact)
    fake_lib.destroy_errors = list(errors)
    optimizer.__del__()
    optimizer.__del__()
    del optimizer
    gc.collect()
    assert fake_lib.of("destroy") == [(handle_number(0),), (handle_number(1),)]


def test_del_lets_a_base_exception_end_the_loop(fake_lib, compact):
    optimizer, _ = _stepped(compact)
    fake_lib.destroy_errors = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        optimizer.__del__()
    assert fake_lib.of("destroy") == [(handle_number(0),)]
    optimizer.__del__()
    assert fake_lib.of("destroy") == [(handle_number(0),), (handle_number(1),)]


def test_no_step_uses_a_destroyed_handle(fake_lib, compact):
    optimizer, params = _stepped(compact)
    optimizer.__del__()
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert len(fake_lib.of("step")) == 2
    assert [optimizer.state[p]["step"] for p in params] == [1, 2, 1]


def test_del_without_library_or_attributes_does_nothing(no_library, compact):
    compact.cls.__new__(compact.cls).__del__()
    optimizer = compact.cls([plain_parameter(2)])
    optimizer._handles[12345] = 0x1000  # never reached: _lib is None
    optimizer.__del__()


# ---- step -------------------------------------------------------------------------------------


def test_closure_runs_with_grad_and_the_body_without(no_library, compact):
    seen = []

    class Recording(compact.cls):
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


def test_a_raising_closure_leaves_everything_untouched(no_library, compact):
    param = plain_parameter(3)
    param.grad = torch.randn(3)
    optimizer = compact.cls([param])

    def closure():
        raise ArithmeticError("loss")

    with pytest.raises(ArithmeticError):
        optimizer.step(closure)
    assert optimizer._step_count == 0 and len(optimizer.state) == 0


def test_sparse_gradient_stops_the_step_at_that_parameter(no_library, compact):
    dense, sparse = plain_parameter(3), plain_parameter(3)
    dense.grad, sparse.grad = torch.randn(3), torch.randn(3).to_sparse()
    before = [dense.detach().clone(), sparse.detach().clone()]
    optimizer = compact.cls([dense, sparse])
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == f"{compact.name} does not support sparse gradients"
    assert optimizer._step_count == 1
    assert not torch.equal(dense, before[0]) and torch.equal(sparse, before[1])


@pytest.mark.parametrize("library, make_param", [
    ("fake_lib", lambda: cuda_parameter(torch.randn(3))),
    ("no_library", lambda: plain_parameter(3)),
], ids=["native", "fallback"])
def test_three_betas_fail_at_each_step(request, compact, library, make_param):
    lib = request.getfixturevalue(library)
    param = make_param()
    param.grad = torch.randn(3)
    optimizer = compact.cls([param], betas=(0.9, 0.999, 0.5))
    for count in (1, 2):
        with pytest.raises(ValueError) as raised:
            optimizer.step()
        assert str(raised.value) == "too many values to unpack (expected 2)"
        assert optimizer._step_count == count and len(optimizer.state) == 0
    if lib is not None:
        assert lib.calls == []


# ---- fallback --------------------------------------------------------------------------------


@pytest.mark.parametrize("betas", [(0.9, 0.999), (0.8, 0.99)], ids=["default", "given"])
def test_fallback_first_update(no_library, compact, betas):
    grad = torch.tensor([3.0, -0.25, 1e-3, -40.0, 0.0])
    param = plain_parameter(5)
    before = param.detach().clone()
    param.grad = grad.clone()
    optimizer = compact.cls([param], lr=0.05, betas=betas, eps=1e-8)
    optimizer.step()
    state = optimizer.state[param]
    assert list(state) == ["step", "exp_avg", "exp_avg_sq"]
    assert state["step"] == 1
    torch.testing.assert_close(state["exp_avg"], (1 - betas[0]) * grad)
    torch.testing.assert_close(state["exp_avg_sq"], (1 - betas[1]) * grad * grad)
    torch.testing.assert_close(param.detach() - before, -0.05 * grad / (grad.abs() + 1e-8),
                               rtol=1e-5, atol=1e-7)
    param.grad = grad.clone()
    optimizer.step()
    assert state["step"] == 2


def test_fallback_is_adam_with_l2_decay(no_library, compact):
    """Against torch's own Adam (same L2 form), in float64, over groups whose values change."""
    torch.manual_seed(3)
    start = [torch.randn(4, 3, dtype=torch.float64), torch.randn(5, dtype=torch.float64)]
    ours = [torch.nn.Parameter(t.clone()) for t in start]
    theirs = [torch.nn.Parameter(t.clone()) for t in start]
    optimizer = compact.cls([{"params": [ours[0]], "weight_decay": 0.05}, {"params": [ours[1]]}],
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


@pytest.mark.parametrize("compact, kwargs, expected", [
    pytest.param(ADAM, dict(use_error_feedback=True), [
        ("total_params", 1000), ("fp32_bytes", 16000), ("compact_bytes", 10750.0),
        ("savings_ratio", 1.4883720930232558), ("savings_percent", 32.8125)],
        id="CompactAdam-ef"),
    pytest.param(ADAM, dict(use_error_feedback=False), [
        ("total_params", 1000), ("fp32_bytes", 16000), ("compact_bytes", 9250.0),
        ("savings_ratio", 1.7297297297297298), ("savings_percent", 42.1875)],
        id="CompactAdam-no-ef"),
    pytest.param(EFT, {}, [
        ("total_params", 1000), ("fp32_bytes", 16000), ("compact_eft_bytes", 13250.0),
        ("savings_ratio", 1.2075471698113207), ("savings_percent", 17.1875)],
        id="CompactEFTAdam"),
])
def test_memory_savings_counts_every_parameter(no_library, compact, kwargs, expected):
    groups = [{"params": [cuda_parameter(torch.zeros(600))]},
              {"params": [plain_parameter(20, 20), torch.nn.Parameter(torch.zeros(0))]}]
    report = compact.cls(groups, **kwargs).memory_savings()
    assert list(report.items()) == expected
    assert [type(v) for v in report.values()] == [int, int, float, float, float]


def test_memory_savings_without_elements_divides_by_zero(no_library, compact):
    with pytest.raises(ZeroDivisionError):
        compact.cls([torch.nn.Parameter(torch.zeros(0))]).memory_savings()


# ---- the host builds ------------------------------------------------------------------------


def _least_squares_loss(params, inputs, targets):
    weight, bias = params
    return ((inputs @ weight + bias - targets) ** 2).mean()


# The compact EFT records keep the weights less tightly than CompactAdam's.
@pytest.mark.parametrize("compact, kwargs, loss_tolerance, weight_tolerance", [
    pytest.param(ADAM, dict(use_error_feedback=True), 0.02, 5e-3, id="CompactAdam-ef"),
    pytest.param(ADAM, dict(use_error_feedback=False), 0.02, 5e-3, id="CompactAdam-no-ef"),
    pytest.param(EFT, {}, 0.05, 0.01, id="CompactEFTAdam"),
])
def test_native_training_follows_float64_adam(host_libs, compact, kwargs, loss_tolerance,
                                              weight_tolerance):
    """Linear regression on fixed random minibatches: one optimum, so the parameters of
    both runs must meet there."""
    generator = torch.Generator().manual_seed(7)
    inputs = torch.randn(256, 12, generator=generator)
    targets = (inputs @ torch.randn(12, 1, generator=generator) + 0.3
               + 0.05 * torch.randn(256, 1, generator=generator))
    batches = torch.randint(0, 256, (400, 32), generator=generator)
    start = [torch.zeros(12, 1), torch.zeros(1)]

    params = [cuda_parameter(t.clone()) for t in start]
    optimizer = compact.cls(params, lr=0.02, **kwargs)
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
    assert not any(optimizer.state.values())
    final = _least_squares_loss(params, inputs, targets).item()
    expected = _least_squares_loss(reference_params, inputs.double(), targets.double()).item()
    assert expected < 1e-3 * initial
    assert abs(final - expected) <= loss_tolerance * expected
    for ours, theirs in zip(params, reference_params):
        torch.testing.assert_close(ours.detach().double(), theirs.detach(), rtol=0,
                                   atol=weight_tolerance)


def refused_launch_then_recovery(host_libs, compact, failing_launch, code, text):
    """A step whose `failing_launch`-th launch is refused with `code` raises and leaves the
    parameter as it was; the next step updates it. Returns the optimizer and parameter."""
    generator = torch.Generator().manual_seed(2)
    start = torch.randn(20, generator=generator)
    param = cuda_parameter(start.clone())
    optimizer = compact.cls([param], lr=1e-2)
    param.grad = torch.randn(20, generator=generator)
    host_libs.runtime.host_runtime_fail_nth_launch(failing_launch, code)
    try:
        with pytest.raises(RuntimeError) as raised:
            optimizer.step()
    finally:
        host_libs.runtime.host_runtime_fail_nth_launch(0, 0)
    assert str(raised.value) == f"{compact.prefix}_step failed: {text}"
    assert torch.equal(param.detach(), start)
    optimizer.step()
    assert not torch.equal(param.detach(), start)
    return optimizer, param


# The compact EFT step launches an initialisation of its record before its first update.
REFUSED_LAUNCHES = [
    pytest.param(ADAM, 1, 209, "cudaErrorNoKernelImageForDevice (209)", id="CompactAdam"),
    pytest.param(EFT, 1, 209, "cudaErrorNoKernelImageForDevice (209)",
                 id="CompactEFTAdam-initialisation"),
    pytest.param(EFT, 2, 9, "cudaErrorInvalidConfiguration (9)", id="CompactEFTAdam-adam"),
]


@pytest.mark.parametrize("compact, failing_launch, code, text", REFUSED_LAUNCHES)
def test_a_refused_launch_raises_and_the_next_step_recovers(host_libs, compact, failing_launch,
                                                            code, text):
    refused_launch_then_recovery(host_libs, compact, failing_launch, code, text)


@pytest.mark.parametrize("compact, kwargs, buffers", [
    pytest.param(ADAM, dict(use_error_feedback=True), 12, id="CompactAdam-ef"),
    pytest.param(ADAM, dict(use_error_feedback=False), 11, id="CompactAdam-no-ef"),
    pytest.param(EFT, {}, 12, id="CompactEFTAdam"),
])
def test_states_are_freed_once_when_the_optimizer_goes(host_libs, compact, kwargs, buffers):
    gc.collect()
    live = host_libs.runtime.host_runtime_live_allocations()
    params = [cuda_parameter(torch.randn(40)), cuda_parameter(torch.randn(3))]
    optimizer = compact.cls(params, **kwargs)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert host_libs.runtime.host_runtime_live_allocations() == live + 2 * buffers
    optimizer.__del__()
    assert host_libs.runtime.host_runtime_live_allocations() == live
    del optimizer
    gc.collect()
    assert host_libs.runtime.host_runtime_live_allocations() == live


def test_a_sticky_fault_fails_every_later_step(host_libs, compact):
    param = cuda_parameter(torch.randn(20))
    optimizer = compact.cls([param], lr=1e-2)
    param.grad = torch.randn(20)
    optimizer.step()
    host_libs.runtime.host_runtime_fail_nth_launch(1, 719)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"cudaErrorLaunchFailure \(719\)"):
            optimizer.step()


def test_an_empty_parameter_launches_nothing(host_libs, compact):
    param = cuda_parameter(torch.zeros(0))
    param.grad = torch.zeros(0)
    optimizer = compact.cls([param])
    launches = host_libs.runtime.host_runtime_launch_count()
    optimizer.step()
    assert host_libs.runtime.host_runtime_launch_count() == launches
    assert optimizer._handles[id(param)] is not None


def test_a_retired_state_is_freed(host_libs, compact):
    gc.collect()
    live = host_libs.runtime.host_runtime_live_allocations()
    param = cuda_parameter(torch.randn(40))
    optimizer = compact.cls([param])
    param.grad = torch.randn(40)
    optimizer.step()
    param.data = torch.randn(41)
    param.grad = torch.randn(41)
    optimizer.step()
    assert host_libs.runtime.host_runtime_live_allocations() == live
    assert optimizer._handles == {id(param): None}


def test_writes_through_data_do_not_reach_the_state(host_libs, compact):
    # p.data has a version counter of its own: such writes cannot be seen, and the
    # record, the master copy, overwrites them at the next step.
    generator = torch.Generator().manual_seed(5)
    start = torch.randn(50, generator=generator)
    scribbled, clean = cuda_parameter(start.clone()), cuda_parameter(start.clone())
    optimizers = [compact.cls([scribbled], lr=1e-2), compact.cls([clean], lr=1e-2)]
    for step in range(4):
        grad = torch.randn(50, generator=generator)
        if step > 0:
            scribbled.data.copy_(torch.randn(50, generator=generator) * 100)
        for param, optimizer in zip((scribbled, clean), optimizers):
            param.grad = grad.clone()
            optimizer.step()
        assert torch.equal(scribbled, clean)
