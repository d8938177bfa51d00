"""Saving a checkpoint through torch.distributed's machinery leaves the run as it was:
the weights at the end and the optimizer's step count are those of a run without the
save, bit for bit."""

import warnings

import pytest
import torch
from torch.distributed.checkpoint.state_dict import (get_optimizer_state_dict,
                                                     set_optimizer_state_dict)
from torch.distributed.optim import ZeroRedundancyOptimizer

from kestravine.torch import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

from conftest import cuda_parameter

CLASSES = [
    pytest.param(SGD, dict(lr=0.05), id="SGD"),
    pytest.param(Adam, dict(lr=0.01), id="Adam"),
    pytest.param(AdamW, dict(lr=0.01), id="AdamW"),
    pytest.param(CompactAdam, dict(lr=0.01), id="CompactAdam"),
    pytest.param(CompactEFTAdam, dict(lr=0.01), id="CompactEFTAdam"),
]


@pytest.fixture(params=["native", "fallback"])
def as_parameter(request):
    if request.param == "native":
        request.getfixturevalue("host_libs")
        return lambda p: cuda_parameter(p.detach().clone())
    return lambda p: torch.nn.Parameter(p.detach().clone())


def model_of(as_parameter):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(6, 8), torch.nn.Tanh(), torch.nn.Linear(8, 1))
    for module in model:
        for name, p in list(module.named_parameters(recurse=False)):
            setattr(module, name, as_parameter(p))
    return model


def train_step(model, optimizer, step):
    generator = torch.Generator().manual_seed(step)
    x = torch.randn(16, 6, generator=generator)
    optimizer.zero_grad(set_to_none=True)
    torch.nn.functional.mse_loss(model(x), x.sum(dim=1, keepdim=True).sin()).backward()
    optimizer.step()


def dcp_round_trip(model, optimizer):
    # What a checkpointing callback does between steps, with the gradients gone.
    saved = get_optimizer_state_dict(model, optimizer)
    set_optimizer_state_dict(model, optimizer, saved)


def zero_consolidation(model, optimizer):
    optimizer.consolidate_state_dict(to=0)
    optimizer.state_dict()


def run(cls, kwargs, as_parameter, save=None, save_at=(), wrap=None):
    model = model_of(as_parameter)
    optimizer = (wrap(model.parameters(), cls, kwargs) if wrap else cls(model.parameters(), **kwargs))
    for step in range(10):
        if step in save_at:
            optimizer.zero_grad(set_to_none=True)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the compact optimizers' native-state notice
                save(model, optimizer)
        train_step(model, optimizer, step)
    inner = optimizer.optim if wrap else optimizer
    return [p.detach().clone() for p in model.parameters()], getattr(inner, "_step_count", None)


def zero_of(params, cls, kwargs):
    return ZeroRedundancyOptimizer(params, optimizer_class=cls, **kwargs)


@pytest.mark.parametrize("cls, kwargs", CLASSES)
@pytest.mark.parametrize("save, wrap", [
    pytest.param(dcp_round_trip, None, id="dcp"),
    pytest.param(zero_consolidation, zero_of, id="zero"),
])
def test_saving_mid_run_leaves_the_run_bit_identical(process_group, as_parameter, cls, kwargs,
                                                     save, wrap):
    expected = run(cls, kwargs, as_parameter, wrap=wrap)
    saved = run(cls, kwargs, as_parameter, save=save, save_at=(5, 7, 8), wrap=wrap)
    assert saved[1] == expected[1]
    for a, b in zip(saved[0], expected[0], strict=True):
        assert torch.equal(a, b)


@pytest.mark.parametrize("cls, kwargs", CLASSES)
def test_repeated_saves_of_a_fresh_optimizer_act_once(process_group, as_parameter, cls, kwargs):
    # Checkpointing makes the state of an optimizer that has none by one step with zero
    # gradients and lr 0, as for torch.optim; later saves find it and step nothing.
    once = run(cls, kwargs, as_parameter, save=dcp_round_trip, save_at=(0,))
    thrice = run(cls, kwargs, as_parameter,
                 save=lambda m, o: [dcp_round_trip(m, o) for _ in range(3)], save_at=(0,))
    assert thrice[1] == once[1]
    for a, b in zip(thrice[0], once[0], strict=True):
        assert torch.equal(a, b)


@pytest.mark.parametrize("cls", [CompactAdam, CompactEFTAdam], ids=lambda c: c.__name__)
def test_an_lr_zero_step_keeps_its_meaning(host_libs, cls):
    # A warm-up from lr 0 is training: the moments take the gradients in, and the step
    # counts.
    params = [cuda_parameter(torch.ones(16)), cuda_parameter(torch.ones(16))]
    optimizers = [cls([params[0]], lr=0.0), cls([params[1]], lr=0.0)]
    optimizers[0].param_groups[0]["params"][0].grad = torch.full((16,), 3.0)
    optimizers[0].step()
    for optimizer in optimizers:
        optimizer.param_groups[0]["lr"] = 0.01
        optimizer.param_groups[0]["params"][0].grad = torch.ones(16)
        optimizer.step()
    assert optimizers[0]._step_count == 2 and optimizers[1]._step_count == 1
    assert not torch.equal(params[0], params[1])
