"""CompactEFTAdam: its constructor, what Python hands the native library, the PyTorch
fallback, and what native training on the host build of kestravine_compact_eft yields."""

import ctypes
import fractions
import gc
import types

import numpy as np
import pytest
import torch

import kestravine.torch.utils as utils
from kestravine.torch.optim import CompactEFTAdam

from conftest import cuda_parameter

FLOAT_P = ctypes.POINTER(ctypes.c_float)


def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value


class FakeCompactEftLib:
    """Stands in for kestravine_compact_eft: records every call and the gradient values
    that a step could read through its pointer."""

    # Beyond 32 bits, so that a handle cut to an int would show.
    FIRST_HANDLE = 0x7F3A_0000_1000

    def __init__(self):
        self.calls = []
        self.step_result = 0
        self.create_null = False
        self.destroy_error = None
        self._sizes = {}

    def compact_eft_adam_create(self, count):
        self.calls.append(("create", count))
        if self.create_null:
            return None
        handle = self.FIRST_HANDLE + 0x100 * len(self._sizes)
        self._sizes[handle] = count.value
        return handle

    def compact_eft_adam_step(self, *args):
        n = self._sizes[args[0]]
        grad = np.ctypeslib.as_array(args[2], shape=(n,)).copy()
        self.calls.append(("step", args, grad))
        return self.step_result

    def compact_eft_adam_destroy(self, handle):
        self.calls.append(("destroy", handle))
        if self.destroy_error is not None:
            error, self.destroy_error = self.destroy_error, None
            raise error

    def of(self, kind):
        return [call[1:] for call in self.calls if call[0] == kind]


@pytest.fixture
def fake_lib(monkeypatch):
    lib = FakeCompactEftLib()
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: lib)
    return lib


@pytest.fixture
def no_library(monkeypatch):
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: None)


def plain_parameter(*shape):
    return torch.nn.Parameter(torch.randn(*shape))


# ---- constructor ----------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, message", [
    (dict(lr=-1), "Invalid learning rate: -1.0"),
    (dict(lr=-1e-3, eps=-1), "Invalid learning rate: -0.001"),
    (dict(eps=-1), "Invalid epsilon value: -1.0"),
    (dict(betas=(1.0, 0.999)), "Invalid beta parameter at index 0: 1.0"),
    (dict(betas=(-0.1, 0.999)), "Invalid beta parameter at index 0: -0.1"),
    (dict(betas=(float("nan"), 0.999)), "Invalid beta parameter at index 0: nan"),
    (dict(betas=(0.9, 1)), "Invalid beta parameter at index 1: 1"),
    (dict(betas=(0.9, fractions.Fraction(3, 2))), "Invalid beta parameter at index 1: 3/2"),
    (dict(weight_decay=-1), "Invalid weight_decay value: -1.0"),
], ids=["lr", "lr-first", "eps", "beta0-one", "beta0-negative", "beta0-nan", "beta1-int",
        "beta1-fraction", "weight_decay"])
def test_constructor_rejects_bad_values(no_library, kwargs, message):
    with pytest.raises(ValueError) as raised:
        CompactEFTAdam([plain_parameter(2)], **kwargs)
    assert str(raised.value) == message


class TupleSubclass(tuple):
    pass


@pytest.mark.parametrize("kwargs, message", [
    (dict(betas=[0.9, 0.999]), "Argument 'betas' has incorrect type (expected tuple, got list)"),
    (dict(betas=None), "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
    (dict(betas=None, lr=-1), "Argument 'betas' has incorrect type (expected tuple, got NoneType)"),
    (dict(betas=TupleSubclass((0.9, 0.999))),
     "Argument 'betas' has incorrect type (expected tuple, got TupleSubclass). "),
    (dict(lr="0.1"), "must be real number, not str"),
    (dict(weight_decay=None, betas=None), "must be real number, not NoneType"),
], ids=["list", "none", "type-before-value", "subclass", "lr-str", "floats-before-betas"])
def test_constructor_type_errors(no_library, kwargs, message):
    with pytest.raises(TypeError) as raised:
        CompactEFTAdam([plain_parameter(2)], **kwargs)
    assert str(raised.value).startswith(message)
    if not message.endswith(". "):
        assert str(raised.value) == message


def test_constructor_converts_numbers_and_keeps_betas(no_library):
    betas = (0.5, 0)
    optimizer = CompactEFTAdam([plain_parameter(2)], lr=1, betas=betas, eps=0, weight_decay=0)
    group = optimizer.param_groups[0]
    assert list(group) == ["params", "lr", "betas", "eps", "weight_decay"]
    assert [(group[k], type(group[k])) for k in ("lr", "eps", "weight_decay")] == [
        (1.0, float), (0.0, float), (0.0, float)]
    assert group["betas"] is betas
    assert (optimizer._handles, optimizer._step_count) == ({}, 0)


@pytest.mark.parametrize("name", ["lr", "eps", "weight_decay"])
def test_constructor_lets_nan_through(no_library, name):
    CompactEFTAdam([plain_parameter(2)], **{name: float("nan")})


def _raising_loader():
    raise OSError("cannot load")


@pytest.mark.parametrize("loader", [lambda: None, _raising_loader, "missing"],
                         ids=["returns-none", "raises", "not-in-utils"])
def test_without_library_every_parameter_takes_the_fallback(monkeypatch, loader):
    if loader == "missing":
        monkeypatch.delattr(utils, "_load_compact_eft_lib")
    else:
        monkeypatch.setattr(utils, "_load_compact_eft_lib", loader)
    cuda_like, cpu, idle = cuda_parameter(torch.randn(4)), plain_parameter(3), plain_parameter(2)
    optimizer = CompactEFTAdam([cuda_like, cpu, idle])
    assert optimizer._lib is None and optimizer._use_compact_eft is False
    cuda_like.grad, cpu.grad = torch.randn(4), torch.randn(3)
    optimizer.step()
    assert optimizer._handles == {id(cuda_like): None, id(cpu): None}
    assert optimizer.state[cuda_like]["step"] == optimizer.state[cpu]["step"] == 1


def test_loader_base_exception_is_not_swallowed(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(utils, "_load_compact_eft_lib", interrupted)
    with pytest.raises(KeyboardInterrupt):
        CompactEFTAdam([plain_parameter(2)])


def test_library_turns_the_native_path_on(fake_lib):
    optimizer = CompactEFTAdam([plain_parameter(2)])
    assert optimizer._lib is fake_lib and optimizer._use_compact_eft is True


# ---- native path as Python drives it ---------------------------------------------------------


def test_native_step_arguments(fake_lib):
    param = cuda_parameter(torch.randn(5))
    optimizer = CompactEFTAdam([param], lr=0.01, betas=(0.8, 0.95), eps=1e-6)
    grads = []
    for _ in range(2):
        param.grad = torch.randn(5)
        grads.append(param.grad)
        optimizer.step()

    (count,), = fake_lib.of("create")
    assert type(count) is ctypes.c_int and count.value == 5
    steps = fake_lib.of("step")
    assert len(steps) == 2
    for number, ((handle, weights, grad, *floats, step), seen) in enumerate(steps, 1):
        assert handle == FakeCompactEftLib.FIRST_HANDLE
        assert type(weights) is FLOAT_P and address(weights) == param.data.data_ptr()
        assert type(grad) is FLOAT_P and address(grad) == grads[number - 1].data_ptr()
        assert [type(f) for f in floats] == [ctypes.c_float] * 4
        assert [f.value for f in floats] == [ctypes.c_float(v).value for v in (0.01, 0.8, 0.95, 1e-6)]
        assert type(step) is ctypes.c_int and step.value == number
        np.testing.assert_array_equal(seen, grads[number - 1].numpy())
    assert optimizer._handles == {id(param): FakeCompactEftLib.FIRST_HANDLE}
    assert len(optimizer.state) == 0


def test_step_numbers_count_calls_not_native_steps(fake_lib):
    late, early = cuda_parameter(torch.randn(3)), cuda_parameter(torch.randn(3))
    optimizer = CompactEFTAdam([late, early])
    assert optimizer.step() is None and optimizer._step_count == 1
    early.grad = torch.randn(3)
    optimizer.step()
    optimizer.step()
    late.grad = torch.randn(3)
    optimizer.step()
    numbers = [(args[0], args[-1].value) for args, _ in fake_lib.of("step")]
    first, second = FakeCompactEftLib.FIRST_HANDLE, FakeCompactEftLib.FIRST_HANDLE + 0x100
    assert numbers == [(first, 2), (first, 3), (second, 4), (first, 4)]
    assert optimizer._handles == {id(early): first, id(late): second}


def test_weight_decay_reaches_the_library_as_a_new_tensor(fake_lib):
    param = cuda_parameter(torch.randn(6))
    grad = torch.randn(6)
    param.grad = grad.clone()
    CompactEFTAdam([param], weight_decay=0.01).step()
    (args, seen), = fake_lib.of("step")
    assert address(args[2]) != param.grad.data_ptr()
    np.testing.assert_array_equal(seen, grad.add(param.data, alpha=0.01).numpy())
    assert torch.equal(param.grad, grad)


@pytest.mark.parametrize("make_grad", [
    lambda: torch.randn(2, 3).t(),
    lambda: torch.randn(3, 2, dtype=torch.float64),
    lambda: torch.randn(2, 3, dtype=torch.float64).t(),
], ids=["non-contiguous", "float64", "non-contiguous-float64"])
def test_gradient_reaches_the_library_as_dense_float32(fake_lib, make_grad):
    param = cuda_parameter(torch.randn(3, 2))
    param.grad = torch.zeros(3, 2)
    grad = make_grad()
    param.grad.data = grad
    CompactEFTAdam([param]).step()
    (args, seen), = fake_lib.of("step")
    np.testing.assert_array_equal(seen, grad.float().contiguous().numpy().ravel())
    assert param.grad.data_ptr() == grad.data_ptr() and param.grad.dtype == grad.dtype


@pytest.mark.parametrize("code, text", [
    (209, "cudaErrorNoKernelImageForDevice (209)"),
    (9, "cudaErrorInvalidConfiguration (9)"),
    (719, "cudaErrorLaunchFailure (719)"),
    (2, "cudaErrorMemoryAllocation (2)"),
    (12345, "CUDA error 12345"),
], ids=["no-kernel-image", "invalid-configuration", "launch-failure", "allocation", "unknown"])
def test_failing_native_step_raises(fake_lib, runtime_error_names, code, text):
    fake_lib.step_result = code
    param = cuda_parameter(torch.randn(4))
    param.grad = torch.randn(4)
    with pytest.raises(RuntimeError) as raised:
        CompactEFTAdam([param]).step()
    assert str(raised.value) == f"compact_eft_adam_step failed: {text}"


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
    (dict(numel=2**31 - 256), True),
    (dict(numel=2**31 - 255), False),
    (dict(numel=2**31), False),
    (dict(numel=8, contiguous=False), False),
    (dict(numel=8, is_cuda=False), False),
    (dict(numel=8, dtype=torch.float16), False),
], ids=["plain", "empty", "largest", "too-large", "2^31", "non-contiguous", "cpu", "float16"])
def test_which_parameters_get_a_record(fake_lib, kwargs, creates):
    optimizer = CompactEFTAdam([plain_parameter(1)])
    param = DuckParameter(**kwargs)
    handle = optimizer._get_handle(param)
    assert optimizer._handles == {id(param): handle}
    assert (handle is not None) == creates
    assert [count.value for count, in fake_lib.of("create")] == ([param.numel()] if creates else [])


def test_a_none_entry_is_never_retried(fake_lib):
    optimizer = CompactEFTAdam([plain_parameter(1)])
    param = DuckParameter(8, is_cuda=False)
    assert optimizer._get_handle(param) is None
    param.is_cuda = True
    assert optimizer._get_handle(param) is None
    fake_lib.create_null = True
    other = DuckParameter(8)
    assert optimizer._get_handle(other) is None
    fake_lib.create_null = False
    assert optimizer._get_handle(other) is None
    assert len(fake_lib.of("create")) == 1


def test_an_empty_parameter_keeps_its_record_but_takes_no_native_call(fake_lib):
    param = cuda_parameter(torch.zeros(0))
    param.grad = torch.zeros(0)
    optimizer = CompactEFTAdam([param], weight_decay=0.1)
    optimizer.step()
    assert optimizer._handles[id(param)] == FakeCompactEftLib.FIRST_HANDLE
    assert fake_lib.of("step") == [] and len(optimizer.state) == 0


@pytest.mark.parametrize("new_data", [
    lambda: torch.randn(7),
    lambda: torch.randn(4, 2).t(),
    lambda: torch.randn(8, dtype=torch.float64),
], ids=["resized", "non-contiguous", "float64"])
def test_a_record_the_parameter_no_longer_fits_is_retired(fake_lib, new_data):
    param = cuda_parameter(torch.randn(8))
    optimizer = CompactEFTAdam([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = new_data()
    for _ in range(2):
        param.grad = torch.randn_like(param.data)
        before = param.data.clone()
        optimizer.step()
        assert not torch.equal(param.data, before)
    assert len(fake_lib.of("step")) == 1
    assert optimizer.state[param]["step"] == 2
    assert fake_lib.of("destroy") == [(FakeCompactEftLib.FIRST_HANDLE,)]
    assert optimizer._handles == {id(param): None}
    optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 1


def test_data_that_fits_again_does_not_bring_the_stale_record_back(fake_lib):
    param = cuda_parameter(torch.randn(8))
    optimizer = CompactEFTAdam([param])
    param.grad = torch.randn(8)
    optimizer.step()
    param.data = param.data.double()
    param.grad = torch.randn(8, dtype=torch.float64)
    optimizer.step()
    param.data = param.data.float()
    param.grad = torch.randn(8)
    optimizer.step()
    assert len(fake_lib.of("step")) == 1 and optimizer.state[param]["step"] == 2


def test_a_new_parameter_with_a_reused_id_never_reaches_the_old_record(fake_lib):
    old = cuda_parameter(torch.randn(4))
    optimizer = CompactEFTAdam([old])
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
    assert fake_lib.of("destroy") == [(FakeCompactEftLib.FIRST_HANDLE,)]
    assert optimizer._handles == {id(new): None} and optimizer.state[new]["step"] == 1


# ---- __del__ ----------------------------------------------------------------------------------


def _stepped(fake_lib, count=2):
    params = [cuda_parameter(torch.randn(3)) for _ in range(count)] + [plain_parameter(2)]
    optimizer = CompactEFTAdam(params)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    return optimizer, params


def test_del_destroys_every_record_once_in_order(fake_lib):
    optimizer, params = _stepped(fake_lib)
    handles = [optimizer._handles[id(p)] for p in params]
    assert handles[2] is None
    optimizer.__del__()
    optimizer.__del__()
    del optimizer
    gc.collect()
    assert fake_lib.of("destroy") == [(handles[0],), (handles[1],)]


def test_no_step_uses_a_destroyed_record(fake_lib):
    optimizer, params = _stepped(fake_lib)
    optimizer.__del__()
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert len(fake_lib.of("step")) == 2
    assert all(optimizer.state[p]["step"] == 1 for p in params[:2])


def test_del_swallows_an_exception_and_goes_on(fake_lib):
    optimizer, _ = _stepped(fake_lib)
    fake_lib.destroy_error = RuntimeError("driver shutting down")
    optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 2


def test_del_lets_a_base_exception_end_the_loop(fake_lib):
    optimizer, _ = _stepped(fake_lib)
    fake_lib.destroy_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 1
    optimizer.__del__()
    assert len(fake_lib.of("destroy")) == 2


def test_del_without_library_or_attributes_does_nothing(no_library):
    CompactEFTAdam.__new__(CompactEFTAdam).__del__()
    optimizer = CompactEFTAdam([plain_parameter(2)])
    optimizer._handles[12345] = 0x1000  # never reached: _lib is None
    optimizer.__del__()


# ---- step -------------------------------------------------------------------------------------


def test_closure_runs_with_grad_and_the_body_without(no_library):
    seen = []

    class Recording(CompactEFTAdam):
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
    optimizer = CompactEFTAdam([param])

    def closure():
        raise ArithmeticError("loss")

    with pytest.raises(ArithmeticError):
        optimizer.step(closure)
    assert optimizer._step_count == 0 and len(optimizer.state) == 0


def test_sparse_gradient_stops_the_step_at_that_parameter(no_library):
    dense, sparse = plain_parameter(3), plain_parameter(3)
    dense.grad, sparse.grad = torch.randn(3), torch.randn(3).to_sparse()
    before = [dense.detach().clone(), sparse.detach().clone()]
    optimizer = CompactEFTAdam([dense, sparse])
    with pytest.raises(RuntimeError) as raised:
        optimizer.step()
    assert str(raised.value) == "CompactEFTAdam does not support sparse gradients"
    assert optimizer._step_count == 1
    assert not torch.equal(dense, before[0]) and torch.equal(sparse, before[1])


@pytest.mark.parametrize("betas, message", [
    ((0.9, 0.999, 0.5), "too many values to unpack (expected 2)"),
], ids=["three"])
def test_bad_betas_fail_at_the_step(no_library, betas, message):
    param = plain_parameter(3)
    param.grad = torch.randn(3)
    optimizer = CompactEFTAdam([param], betas=betas)
    with pytest.raises(ValueError) as raised:
        optimizer.step()
    assert str(raised.value) == message
    assert optimizer._step_count == 1 and len(optimizer.state) == 0


# ---- fallback --------------------------------------------------------------------------------


def test_fallback_first_update(no_library):
    grad = torch.tensor([3.0, -0.25, 1e-3, -40.0, 0.0])
    param = plain_parameter(5)
    before = param.detach().clone()
    param.grad = grad.clone()
    optimizer = CompactEFTAdam([param], lr=0.05, betas=(0.8, 0.99), eps=1e-8)
    optimizer.step()
    state = optimizer.state[param]
    assert list(state) == ["step", "exp_avg", "exp_avg_sq"]
    assert state["step"] == 1
    torch.testing.assert_close(state["exp_avg"], (1 - 0.8) * grad)
    torch.testing.assert_close(state["exp_avg_sq"], (1 - 0.99) * grad * grad)
    torch.testing.assert_close(param.detach() - before, -0.05 * grad / (grad.abs() + 1e-8),
                               rtol=1e-5, atol=1e-7)


def test_fallback_is_adam_with_l2_decay(no_library):
    """Against torch's own Adam (same L2 form), in float64, over groups whose values change."""
    torch.manual_seed(3)
    start = [torch.randn(4, 3, dtype=torch.float64), torch.randn(5, dtype=torch.float64)]
    ours = [torch.nn.Parameter(t.clone()) for t in start]
    theirs = [torch.nn.Parameter(t.clone()) for t in start]
    optimizer = CompactEFTAdam([{"params": [ours[0]], "weight_decay": 0.05}, {"params": [ours[1]]}],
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


def test_memory_savings_counts_every_parameter(no_library):
    groups = [{"params": [cuda_parameter(torch.zeros(600))]},
              {"params": [plain_parameter(20, 20), torch.nn.Parameter(torch.zeros(0))]}]
    report = CompactEFTAdam(groups).memory_savings()
    assert list(report.items()) == [
        ("total_params", 1000), ("fp32_bytes", 16000), ("compact_eft_bytes", 13250.0),
        ("savings_ratio", 1.2075471698113207), ("savings_percent", 17.1875)]
    assert [type(v) for v in report.values()] == [int, int, float, float, float]


def test_memory_savings_without_elements_divides_by_zero(no_library):
    with pytest.raises(ZeroDivisionError):
        CompactEFTAdam([torch.nn.Parameter(torch.zeros(0))]).memory_savings()


# ---- the host build of kestravine_compact_eft -------------------------------------------------

FP4_LEVELS = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0,
                       -0.5, -1.0, -1.5, -2.0, -3.0, -4.0, -6.0], dtype=np.float64)

STATE_BUFFERS = ["w_fp16", "w_res_data", "w_res_scales", "m_fp4_data", "m_fp4_scales",
                 "m_int2_data", "m_int2_scales", "v_fp4_data", "v_fp4_scales", "v_int2_data",
                 "v_int2_scales", "eft_comp"]


class StateRecord(ctypes.Structure):
    """The library's record; in the host build its buffers are host memory."""
    _fields_ = [(name, ctypes.c_void_p) for name in STATE_BUFFERS] + [
        ("n", ctypes.c_int32), ("initialized", ctypes.c_int32)]


def _buffer(pointer, dtype, count):
    return np.frombuffer(ctypes.string_at(pointer, count * np.dtype(dtype).itemsize), dtype)


def rebuilt_weights(handle):
    """The weights the record holds: FP16 value plus the group-scaled FP4 residual level."""
    record = StateRecord.from_address(handle)
    n = record.n
    fp16 = _buffer(record.w_fp16, np.float16, n).astype(np.float64)
    packed = _buffer(record.w_res_data, np.uint8, (n + 1) // 2)
    codes = np.stack([packed & 0xF, packed >> 4], axis=1).ravel()[:n]
    scales = _buffer(record.w_res_scales, np.float32, (n + 15) // 16).astype(np.float64)
    # s * level is exact in double; the sum rounds once more to float32.
    return (scales[np.arange(n) // 16] * FP4_LEVELS[codes] + fp16).astype(np.float32)


def _least_squares_loss(params, inputs, targets):
    weight, bias = params
    return ((inputs @ weight + bias - targets) ** 2).mean()


def test_native_training_follows_float64_adam(host_libs):
    """Linear regression on fixed random minibatches: one optimum, so the parameters of
    both runs must meet there."""
    generator = torch.Generator().manual_seed(7)
    inputs = torch.randn(256, 12, generator=generator)
    targets = (inputs @ torch.randn(12, 1, generator=generator) + 0.3
               + 0.05 * torch.randn(256, 1, generator=generator))
    batches = torch.randint(0, 256, (400, 32), generator=generator)
    start = [torch.zeros(12, 1), torch.zeros(1)]

    params = [cuda_parameter(t.clone()) for t in start]
    optimizer = CompactEFTAdam(params, lr=0.02)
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
    assert abs(final - expected) <= 0.05 * expected
    for ours, theirs in zip(params, reference_params):
        torch.testing.assert_close(ours.detach().double(), theirs.detach(), rtol=0, atol=0.01)


def test_parameter_holds_what_the_record_rebuilds(host_libs):
    generator = torch.Generator().manual_seed(11)
    param = cuda_parameter(torch.randn(37, generator=generator))  # a partial last group
    optimizer = CompactEFTAdam([param], lr=3e-3, weight_decay=0.01)
    for _ in range(5):
        param.grad = torch.randn(37, generator=generator)
        optimizer.step()
        record = StateRecord.from_address(optimizer._handles[id(param)])
        assert (record.n, record.initialized) == (37, 1)
        np.testing.assert_array_equal(param.detach().numpy(), rebuilt_weights(
            optimizer._handles[id(param)]))


def test_writes_through_data_do_not_reach_the_state(host_libs):
    # p.data has a version counter of its own: such writes cannot be seen, and the
    # record, the master copy, overwrites them at the next step.
    generator = torch.Generator().manual_seed(5)
    start = torch.randn(50, generator=generator)
    scribbled, clean = cuda_parameter(start.clone()), cuda_parameter(start.clone())
    optimizers = [CompactEFTAdam([scribbled], lr=1e-2), CompactEFTAdam([clean], lr=1e-2)]
    for step in range(4):
        grad = torch.randn(50, generator=generator)
        if step > 0:
            scribbled.data.copy_(torch.randn(50, generator=generator) * 100)
        for param, optimizer in zip((scribbled, clean), optimizers):
            param.grad = grad.clone()
            optimizer.step()
        assert torch.equal(scribbled, clean)


@pytest.mark.parametrize("failing_launch, code, text", [
    (1, 209, "cudaErrorNoKernelImageForDevice (209)"),
    (2, 9, "cudaErrorInvalidConfiguration (9)"),
], ids=["initialisation", "adam"])
def test_a_refused_launch_raises_and_the_next_step_recovers(host_libs, failing_launch, code, text):
    generator = torch.Generator().manual_seed(2)
    start = torch.randn(20, generator=generator)
    param = cuda_parameter(start.clone())
    optimizer = CompactEFTAdam([param], lr=1e-2)
    param.grad = torch.randn(20, generator=generator)
    host_libs.runtime.host_runtime_fail_nth_launch(failing_launch, code)
    try:
        with pytest.raises(RuntimeError) as raised:
            optimizer.step()
    finally:
        host_libs.runtime.host_runtime_fail_nth_launch(0, 0)
    assert str(raised.value) == f"compact_eft_adam_step failed: {text}"
    assert torch.equal(param.detach(), start)
    optimizer.step()
    assert not torch.equal(param.detach(), start)
    np.testing.assert_array_equal(param.detach().numpy(),
                                  rebuilt_weights(optimizer._handles[id(param)]))


def test_a_sticky_fault_fails_every_later_step(host_libs):
    param = cuda_parameter(torch.randn(20))
    optimizer = CompactEFTAdam([param], lr=1e-2)
    param.grad = torch.randn(20)
    optimizer.step()
    host_libs.runtime.host_runtime_fail_nth_launch(1, 719)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"cudaErrorLaunchFailure \(719\)"):
            optimizer.step()


def test_an_empty_parameter_launches_nothing(host_libs):
    param = cuda_parameter(torch.zeros(0))
    param.grad = torch.zeros(0)
    optimizer = CompactEFTAdam([param])
    launches = host_libs.runtime.host_runtime_launch_count()
    optimizer.step()
    assert host_libs.runtime.host_runtime_launch_count() == launches
    assert optimizer._handles[id(param)] is not None


def test_records_are_freed_once_when_the_optimizer_goes(host_libs):
    gc.collect()
    live = host_libs.runtime.host_runtime_live_allocations()
    params = [cuda_parameter(torch.randn(40)), cuda_parameter(torch.randn(3))]
    optimizer = CompactEFTAdam(params)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    assert host_libs.runtime.host_runtime_live_allocations() == live + 24
    optimizer.__del__()
    assert host_libs.runtime.host_runtime_live_allocations() == live
    del optimizer
    gc.collect()
    assert host_libs.runtime.host_runtime_live_allocations() == live


def test_a_record_that_cannot_be_made_leaves_the_other_parameters_native(host_libs, capfd):
    first, second = cuda_parameter(torch.randn(20)), cuda_parameter(torch.randn(20))
    optimizer = CompactEFTAdam([first, second], lr=1e-2)
    first.grad, second.grad = torch.randn(20), torch.randn(20)
    host_libs.runtime.host_runtime_fail_nth_malloc(3)  # third buffer of the first record
    try:
        optimizer.step()
    finally:
        host_libs.runtime.host_runtime_fail_nth_malloc(0)
    assert "compact_eft_adam: cudaMalloc w_res_scales (8 B) failed" in capfd.readouterr().err
    assert optimizer._handles[id(first)] is None and optimizer.state[first]["step"] == 1
    np.testing.assert_array_equal(second.detach().numpy(),
                                  rebuilt_weights(optimizer._handles[id(second)]))
