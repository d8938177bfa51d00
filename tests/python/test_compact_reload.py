"""A compact optimizer's native record is the master copy of its parameter's weights;
a write to the parameter itself must still win over it."""

import pytest
import torch

from kestravine.torch.optim import CompactAdam, CompactEFTAdam, _ptr

from conftest import cuda_parameter

# Each class with the library function that reloads a record's weights by hand.
COMPACT = [
    pytest.param(CompactAdam, "eft", "compact_adam_load_weights", id="CompactAdam"),
    pytest.param(CompactEFTAdam, "compact_eft", "compact_eft_adam_init_weights", id="CompactEFTAdam"),
]


@pytest.mark.parametrize("cls, library, reload", COMPACT)
@pytest.mark.parametrize("write", [
    lambda p, w: p.copy_(w),
    lambda p, w: p.mul_(0).add_(w),
    lambda p, w: setattr(p, "data", w.clone()),
    lambda p, w: torch.utils.swap_tensors(p, cuda_parameter(w.clone())),
], ids=["copy_", "in-place arithmetic", "data set to new memory", "swap_tensors"])
def test_a_write_to_the_parameter_is_loaded_keeping_the_moments(host_libs, cls, library, reload, write):
    # The next step starts from the written weights with the moments the record had,
    # exactly as if the record had been reloaded by hand.
    generator = torch.Generator().manual_seed(6)
    start = torch.randn(50, generator=generator)
    written, reloaded = cuda_parameter(start.clone()), cuda_parameter(start.clone())
    optimizers = [cls([written], lr=1e-2), cls([reloaded], lr=1e-2)]
    loaded = torch.randn(50, generator=generator) * 3
    for step in range(4):
        grad = torch.randn(50, generator=generator)
        if step == 2:
            with torch.no_grad():
                write(written, loaded)
            reloaded.data.copy_(loaded)
            handle = optimizers[1]._handles[id(reloaded)]
            assert getattr(getattr(host_libs, library), reload)(handle, _ptr(reloaded.data)) == 0
        for param, optimizer in zip((written, reloaded), optimizers):
            param.grad = grad.clone()
            optimizer.step()
        assert torch.equal(written, reloaded)
    assert (written.detach() - loaded).abs().max() < 0.1


@pytest.mark.parametrize("cls, library, reload", COMPACT)
def test_a_loaded_module_state_dict_survives_the_next_step(host_libs, cls, library, reload):
    model = torch.nn.Linear(8, 4)
    for name, p in list(model.named_parameters()):
        setattr(model, name, cuda_parameter(p.detach().clone()))
    optimizer = cls(model.parameters(), lr=1e-2)
    checkpoint = {k: v.clone() for k, v in model.state_dict().items()}
    for _ in range(20):
        model.zero_grad()
        model(torch.randn(2, 8)).sum().backward()
        optimizer.step()
    model.load_state_dict(checkpoint)
    model.zero_grad()
    model(torch.randn(2, 8)).sum().backward()
    optimizer.step()
    for name, p in model.named_parameters():
        # One step of lr 1e-2 from the checkpoint, not 21 steps from it.
        assert (p.detach() - checkpoint[name]).abs().max() < 0.03, name
