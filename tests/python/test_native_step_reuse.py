"""SGD, Adam and AdamW reuse the checked arguments of a parameter's native step at
later steps: every way the parameter, its state tensors or its hyper-parameters can
change after a native step either sends the parameter to the fallback or reaches the
library with the new tensors and values, as a first step would."""

import copy
import gc
import math
import weakref

import pytest
import torch

from kestravine.torch.optim import SGD, Adam, AdamW

from conftest import cuda_parameter
from recording_eft_lib import STEPS, address, fake_lib  # noqa: F401 (fixture)

# The state tensors each optimizer hands over, in the order of the call's pointers
# after the parameter (the gradient's pointer sits between the first two).
STATE_KEYS = {
    SGD: ["weight_comp"],
    Adam: ["weight_comp", "exp_avg", "exp_avg_sq", "exp_avg_comp", "exp_avg_sq_comp"],
    AdamW: ["weight_comp", "exp_avg", "exp_avg_sq", "exp_avg_comp", "exp_avg_sq_comp"],
}

# Each class with each of its state tensors.
CLASS_AND_KEY = [pytest.param(cls, key, id=f"{cls.__name__}-{key}")
                 for cls, keys in STATE_KEYS.items() for key in keys]
CLASSES = [pytest.param(cls, id=cls.__name__) for cls in STATE_KEYS]


def stepped_once(cls, monkeypatch):
    """A 2x2 parameter after one native step, with the fallback replaced by a recorder
    (a broken state would make the real fallback fail for reasons of its own)."""
    p = cuda_parameter(torch.ones(2, 2))
    optimizer = cls([p], lr=0.5)
    p.grad = torch.ones(2, 2)
    optimizer.step()
    fallbacks = []
    monkeypatch.setattr(optimizer, "_standard_step",
                        lambda param, grad, state, group: fallbacks.append(param))
    return p, optimizer, fallbacks


def pointer_addresses(call):
    """The addresses handed over: parameter, gradient, then the state tensors."""
    param, weight_comp, grad, *moments = [address(arg) for arg in call.args[:STEPS[call.name][0]]]
    return [param, grad, weight_comp] + moments


def current_addresses(optimizer, p):
    state = optimizer.state[p]
    return [p.data_ptr(), p.grad.data_ptr()] + [state[key].data_ptr()
                                                for key in STATE_KEYS[type(optimizer)]]


def _resized(t):
    t.resize_(4)  # same memory, another shape; the version counter moves


def _unsqueezed(t):
    t.unsqueeze_(0)


def _set_to_own_memory_strided(t):
    t.set_(t.untyped_storage(), 0, (2, 2), (1, 2))


def _as_strided(t):
    t.as_strided_((2, 2), (1, 2))


def _transposed(t):
    t.t_()


def _data_retyped_in_place(t):
    t.data = t.data.view(torch.int32)  # same memory, no version change


def _data_reshaped_in_place(t):
    t.data = t.data.view(4)


def _data_transposed_in_place(t):
    t.data = t.data.t()


def _data_retyped(t):
    t.data = t.data.double()


def _swapped_for_sparse(t):
    torch.utils.swap_tensors(t, torch.zeros(2, 2).to_sparse())


BREAKING_STATE_CHANGES = [
    pytest.param(_resized, id="resized"),
    pytest.param(_unsqueezed, id="unsqueezed"),
    pytest.param(_set_to_own_memory_strided, id="set-to-own-memory-strided"),
    pytest.param(_as_strided, id="as-strided"),
    pytest.param(_transposed, id="transposed"),
    pytest.param(_data_retyped_in_place, id="data-retyped-same-memory"),
    pytest.param(_data_reshaped_in_place, id="data-reshaped-same-memory"),
    pytest.param(_data_transposed_in_place, id="data-transposed-same-memory"),
    pytest.param(_data_retyped, id="data-retyped"),
    pytest.param(_swapped_for_sparse, id="swapped-for-sparse"),
]


@pytest.mark.parametrize("cls, key", CLASS_AND_KEY)
@pytest.mark.parametrize("change", BREAKING_STATE_CHANGES)
def test_a_state_tensor_changed_after_a_native_step_sends_it_to_the_fallback(
        fake_lib, monkeypatch, cls, key, change):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    with torch.no_grad():
        change(optimizer.state[p][key])
    optimizer.step()
    assert len(fake_lib.calls) == 1 and fallbacks == [p]


@pytest.mark.parametrize("cls, key", CLASS_AND_KEY)
@pytest.mark.parametrize("replacement", [
    pytest.param(lambda: torch.zeros(2, 2, dtype=torch.float64), id="float64"),
    pytest.param(lambda: torch.zeros(4), id="other-shape"),
    pytest.param(lambda: torch.zeros(2, 4)[:, ::2], id="non-contiguous"),
    pytest.param(lambda: torch.zeros(2, 2, device="meta"), id="other-device"),
    pytest.param(lambda: [[0.0, 0.0], [0.0, 0.0]], id="not-a-tensor"),
])
def test_a_state_tensor_replaced_by_an_unfit_one_sends_it_to_the_fallback(
        fake_lib, monkeypatch, cls, key, replacement):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    optimizer.state[p][key] = replacement()
    optimizer.step()
    assert len(fake_lib.calls) == 1 and fallbacks == [p]


def _param_data_transposed(p):
    p.data = p.data.t()  # same memory, no version change


def _param_data_reshaped(p):
    p.data = p.data.view(4)  # fits, but its state no longer does


def _param_data_non_contiguous(p):
    p.data = torch.ones(2, 4)[:, ::2]


def _param_data_retyped(p):
    p.data = p.data.double()


def _param_as_strided(p):
    with torch.no_grad():
        p.as_strided_((2, 2), (1, 2))


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("change", [
    pytest.param(_param_data_transposed, id="data-transposed-same-memory"),
    pytest.param(_param_data_reshaped, id="data-reshaped-same-memory"),
    pytest.param(_param_data_non_contiguous, id="data-non-contiguous"),
    pytest.param(_param_data_retyped, id="data-retyped"),
    pytest.param(_param_as_strided, id="as-strided"),
])
def test_a_parameter_changed_after_a_native_step_takes_the_fallback(
        fake_lib, monkeypatch, cls, change):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    change(p)
    optimizer.step()
    assert len(fake_lib.calls) == 1 and fallbacks == [p]


def _fresh_zeros(optimizer, p, key):
    optimizer.state[p][key] = torch.zeros(2, 2)


def _set_to_new_memory(optimizer, p, key):
    optimizer.state[p][key].set_(torch.zeros(2, 2))


def _data_set_to_new_memory(optimizer, p, key):
    optimizer.state[p][key].data = torch.zeros(2, 2)


def _storage_reallocated(optimizer, p, key):
    optimizer.state[p][key].untyped_storage().resize_(16)


def _swapped_for_fitting(optimizer, p, key):
    torch.utils.swap_tensors(optimizer.state[p][key], torch.zeros(2, 2))


@pytest.mark.parametrize("cls, key", CLASS_AND_KEY)
@pytest.mark.parametrize("change", [
    pytest.param(_fresh_zeros, id="replaced"),
    pytest.param(_set_to_new_memory, id="set-to-new-memory"),
    pytest.param(_data_set_to_new_memory, id="data-set-to-new-memory"),
    pytest.param(_storage_reallocated, id="storage-reallocated"),
    pytest.param(_swapped_for_fitting, id="swapped"),
])
def test_a_state_tensor_moved_to_fitting_memory_reaches_the_library_there(
        fake_lib, monkeypatch, cls, key, change):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    before = optimizer.state[p][key].data_ptr()
    with torch.no_grad():
        change(optimizer, p, key)
    assert optimizer.state[p][key].data_ptr() != before
    optimizer.step()
    assert fallbacks == [] and len(fake_lib.calls) == 2
    assert pointer_addresses(fake_lib.calls[1]) == current_addresses(optimizer, p)


def _param_data_fresh(optimizer, p):
    p.data = torch.full((2, 2), 3.0)


def _param_set_to_new_memory(optimizer, p):
    with torch.no_grad():
        p.set_(torch.full((2, 2), 3.0))


def _param_swapped(optimizer, p):
    # Possible only while nothing holds a weak reference to p.
    torch.utils.swap_tensors(p, cuda_parameter(torch.full((2, 2), 3.0)))
    p.grad = torch.ones(2, 2)


def _new_gradient(optimizer, p):
    p.grad = torch.full((2, 2), 2.0)


def _state_loaded(optimizer, p):
    # A copy, as from a file: every state tensor is new.
    optimizer.load_state_dict(copy.deepcopy(optimizer.state_dict()))


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("change", [
    pytest.param(_param_data_fresh, id="param-data"),
    pytest.param(_param_set_to_new_memory, id="param-set"),
    pytest.param(_param_swapped, id="param-swapped"),
    pytest.param(_new_gradient, id="gradient"),
    pytest.param(_state_loaded, id="load-state-dict"),
])
def test_a_parameter_gradient_or_state_in_new_memory_reaches_the_library_there(
        fake_lib, monkeypatch, cls, change):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    kept = p.grad  # the old gradient's memory is not handed out again
    before = current_addresses(optimizer, p)
    change(optimizer, p)
    assert current_addresses(optimizer, p) != before
    optimizer.step()
    assert fallbacks == []
    assert pointer_addresses(fake_lib.calls[-1]) == current_addresses(optimizer, p)
    assert fake_lib.calls[-1].values[0].tolist() == p.detach().flatten().tolist()
    del kept


@pytest.mark.parametrize("cls", CLASSES)
def test_arguments_left_under_a_reused_id_are_checked_again(fake_lib, monkeypatch, cls):
    # As if p had left the groups and its id now named another parameter, with state of
    # its own, elsewhere in memory.
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    other = cuda_parameter(torch.ones(2, 2))
    other.grad = torch.ones(2, 2)
    elsewhere = cls([other])
    elsewhere.step()
    optimizer._native_args[id(p)] = elsewhere._native_args[id(other)]
    optimizer.step()
    assert fallbacks == []
    assert pointer_addresses(fake_lib.calls[-1]) == current_addresses(optimizer, p)


@pytest.mark.parametrize("cls", CLASSES)
def test_an_empty_parameter_is_checked_at_every_step(fake_lib, monkeypatch, cls):
    # Every empty tensor has the address 0, whatever its shape or device.
    p = cuda_parameter(torch.empty(0))
    optimizer = cls([p])
    p.grad = torch.empty(0)
    optimizer.step()
    optimizer.state[p]["weight_comp"].data = torch.empty(0, 3)
    fallbacks = []
    monkeypatch.setattr(optimizer, "_standard_step",
                        lambda param, grad, state, group: fallbacks.append(param))
    optimizer.step()
    assert len(fake_lib.calls) == 1 and fallbacks == [p]


# ---- hyper-parameters -----------------------------------------------------------------------


def floats(call):
    """lr first and weight decay last (Adam's betas and eps between)."""
    return call.scalars()[:-1] if call.name == "eft_sgd_step" else call.scalars()[:-2]


def _tensor_lr(group):
    group["lr"] = torch.tensor(0.5)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("setup, change, position, expected", [
    pytest.param(None, lambda group: group.update(lr=0.25), 0, 0.25, id="lr"),
    pytest.param(None, lambda group: group.update(weight_decay=-0.0), -1, -0.0,
                 id="decay-to-negative-zero"),
    pytest.param(_tensor_lr, lambda group: group["lr"].fill_(0.125), 0, 0.125,
                 id="tensor-lr-in-place"),
])
def test_changed_hyper_parameters_reach_the_library(fake_lib, cls, setup, change, position,
                                                    expected):
    p = cuda_parameter(torch.ones(2, 2))
    optimizer = cls([p], lr=0.5, weight_decay=0.0)
    group = optimizer.param_groups[0]
    if setup is not None:
        setup(group)
    p.grad = torch.ones(2, 2)
    optimizer.step()
    change(group)
    optimizer.step()
    first, second = fake_lib.calls
    assert floats(first)[0] == 0.5
    value = floats(second)[position]
    assert value == expected and math.copysign(1.0, value) == math.copysign(1.0, expected)


@pytest.mark.parametrize("cls", [Adam, AdamW], ids=["Adam", "AdamW"])
@pytest.mark.parametrize("betas, reaches_library", [
    ((0.5, 0.75), True),
    ((0.99999999, 0.999), False),
    ((0.9, 1 - 1e-9), False),
], ids=["new-betas", "beta1-rounds-to-one", "beta2-rounds-to-one"])
def test_betas_changed_after_a_native_step_are_checked_again(fake_lib, monkeypatch, cls, betas,
                                                              reaches_library):
    p, optimizer, fallbacks = stepped_once(cls, monkeypatch)
    optimizer.param_groups[0]["betas"] = betas
    optimizer.step()
    assert len(fake_lib.calls) == 1 + reaches_library and fallbacks == ([] if reaches_library else [p])
    if reaches_library:
        assert floats(fake_lib.calls[1])[1:3] == list(betas)


# ---- what the arguments hold on to -----------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_reused_arguments_keep_no_tensor_alive(fake_lib, cls):
    p = cuda_parameter(torch.ones(2, 2))
    optimizer = cls([p])
    p.grad = torch.ones(2, 2)
    optimizer.step()
    state = optimizer.state[p]
    old_state = [weakref.ref(state[key]) for key in STATE_KEYS[cls]]
    for key in STATE_KEYS[cls]:
        state[key] = torch.zeros(2, 2)
    param = weakref.ref(p)
    optimizer.param_groups[0]["params"] = []
    optimizer.state.clear()
    del p, state
    gc.collect()
    assert param() is None and all(ref() is None for ref in old_state)


@pytest.mark.parametrize("cls", CLASSES)
def test_a_copy_reaches_the_library_with_its_own_tensors(fake_lib, cls):
    p = cuda_parameter(torch.ones(2, 2))
    optimizer = cls([p])
    p.grad = torch.ones(2, 2)
    optimizer.step()
    duplicate = copy.deepcopy(optimizer)
    (q,) = duplicate.param_groups[0]["params"]
    assert q is not p
    q.grad = torch.ones(2, 2)
    duplicate.step()
    assert pointer_addresses(fake_lib.calls[-1]) == current_addresses(duplicate, q)
