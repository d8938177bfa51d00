"""The optimizers inside the PyTorch machinery a training script already uses: LR
schedulers, gradient scaling, parameter groups added later, checkpoints, copies and
data-parallel training."""

import copy
import os
import pickle
import tempfile
import warnings

import pytest
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

from kestravine.torch import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

from conftest import cuda_parameter

# Every class with hyper-parameters under which its step moves the weights visibly.
OPTIMIZERS = [
    pytest.param(lambda params, **kw: SGD(params, lr=0.05, **kw), id="SGD"),
    pytest.param(lambda params, **kw: SGD(params, lr=0.05, momentum=0.9, **kw), id="SGD-momentum"),
    pytest.param(lambda params, **kw: Adam(params, lr=0.01, **kw), id="Adam"),
    pytest.param(lambda params, **kw: AdamW(params, lr=0.01, **kw), id="AdamW"),
    pytest.param(lambda params, **kw: CompactAdam(params, lr=0.01, **kw), id="CompactAdam"),
    pytest.param(lambda params, **kw: CompactEFTAdam(params, lr=0.01, **kw), id="CompactEFTAdam"),
]

COMPACT = [
    pytest.param(lambda params: CompactAdam(params, lr=0.01), id="CompactAdam"),
    pytest.param(lambda params: CompactEFTAdam(params, lr=0.01), id="CompactEFTAdam"),
]


def small_model(seed=0):
    torch.manual_seed(seed)
    return torch.nn.Sequential(torch.nn.Linear(6, 8), torch.nn.Tanh(), torch.nn.Linear(8, 1))


def batch(step):
    generator = torch.Generator().manual_seed(1000 + step)
    x = torch.randn(16, 6, generator=generator)
    return x, x.sum(dim=1, keepdim=True).sin()


def train(model, optimizer, steps, first=0):
    losses = []
    for step in range(first, first + steps):
        x, y = batch(step)
        optimizer.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    return losses


def weights(model):
    return [p.detach().clone() for p in model.parameters()]


def assert_same(a, b):
    for x, y in zip(a, b, strict=True):
        assert torch.equal(x, y)


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_step_lr_schedule_reaches_the_update(make):
    model = small_model()
    optimizer = make(model.parameters())
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=3, gamma=0.0)
    for _ in range(3):
        train(model, optimizer, 1)
        scheduler.step()
    assert all(group["lr"] == 0.0 for group in optimizer.param_groups)
    before = weights(model)
    train(model, optimizer, 2, first=3)
    assert_same(weights(model), before)


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_one_cycle_schedule_trains(make):
    model = small_model()
    optimizer = make(model.parameters())
    scheduler = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=0.02, total_steps=40)
    losses = []
    for _ in range(40):
        losses += train(model, optimizer, 1)  # one batch, so the loss can only fall
        scheduler.step()
    assert sum(losses[-5:]) < 0.5 * sum(losses[:5])


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_grad_scaler_skips_a_step_with_overflowed_gradients(make):
    model = small_model()
    optimizer = make(model.parameters())
    scaler = torch.amp.GradScaler("cpu", init_scale=2.0 ** 10)
    x, y = batch(0)

    def scaled_step(poison):
        optimizer.zero_grad()
        scaler.scale(torch.nn.functional.mse_loss(model(x), y)).backward()
        if poison:
            next(model.parameters()).grad[0, 0] = float("inf")
        scaler.step(optimizer)
        scaler.update()

    before = weights(model)
    scaled_step(poison=True)
    assert_same(weights(model), before)
    assert scaler.get_scale() == 2.0 ** 9
    scaled_step(poison=False)
    assert all(not torch.equal(a, b) for a, b in zip(weights(model), before))


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_parameter_group_added_later_is_trained(make):
    model = small_model()
    head = torch.nn.Linear(1, 1)
    optimizer = make(model.parameters())
    train(model, optimizer, 2)
    optimizer.add_param_group({"params": head.parameters(), "lr": 0.02})
    before = weights(head)
    x, y = batch(5)
    optimizer.zero_grad()
    torch.nn.functional.mse_loss(head(model(x)), y).backward()
    optimizer.step()
    assert all(not torch.equal(a, b) for a, b in zip(weights(head), before))


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_state_dict_round_trip_continues_identically(make):
    model = small_model()
    optimizer = make(model.parameters())
    train(model, optimizer, 4)
    saved_model = copy.deepcopy(model.state_dict())
    saved = copy.deepcopy(optimizer.state_dict())

    resumed_model = small_model(seed=7)
    resumed_model.load_state_dict(saved_model)
    resumed = make(resumed_model.parameters())
    resumed.load_state_dict(saved)

    train(model, optimizer, 4, first=4)
    train(resumed_model, resumed, 4, first=4)
    assert_same(weights(resumed_model), weights(model))


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_copy_is_a_working_optimizer_that_continues_identically(make, how):
    model = small_model()
    optimizer = make(model.parameters())
    train(model, optimizer, 3)
    pair = (model, optimizer)
    model_copy, optimizer_copy = (copy.deepcopy(pair) if how == "deepcopy"
                                  else pickle.loads(pickle.dumps(pair)))
    train(model, optimizer, 3, first=3)
    train(model_copy, optimizer_copy, 3, first=3)
    assert_same(weights(model_copy), weights(model))


@pytest.mark.parametrize("make", COMPACT)
def test_a_copy_of_a_native_optimizer_shares_no_handle(host_libs, make):
    params = [cuda_parameter(torch.randn(40)), cuda_parameter(torch.randn(8))]
    optimizer = make(params)
    for p in params:
        p.grad = torch.randn_like(p)
    optimizer.step()
    duplicate = copy.deepcopy(optimizer)
    assert not set(filter(None, duplicate._handles.values())) & set(filter(None, optimizer._handles.values()))
    for p in duplicate.param_groups[0]["params"]:
        p.grad = torch.randn_like(p)
    duplicate.step()
    optimizer.step()
    del duplicate, optimizer
    assert host_libs.runtime.host_runtime_live_allocations() == 0


@pytest.mark.parametrize("make", COMPACT)
def test_state_dict_warns_about_native_state_it_leaves_out(host_libs, make):
    params = [cuda_parameter(torch.randn(40)), cuda_parameter(torch.randn(8)), cuda_parameter(torch.randn(3))]
    optimizer = make(params)
    for p in params[:2]:
        p.grad = torch.randn_like(p)
    optimizer.step()
    with pytest.warns(UserWarning, match=r"2 parameters"):
        optimizer.state_dict()


@pytest.mark.parametrize("make", COMPACT)
def test_state_dict_of_fallback_state_does_not_warn(make):
    model = small_model()
    optimizer = make(model.parameters())
    train(model, optimizer, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        optimizer.state_dict()


# ---- data-parallel training with two processes ------------------------------------------

DDP_OPTIMIZERS = {
    "SGD": lambda params: SGD(params, lr=0.05, momentum=0.9),
    "Adam": lambda params: Adam(params, lr=0.01),
    "AdamW": lambda params: AdamW(params, lr=0.01),
    "CompactAdam": lambda params: CompactAdam(params, lr=0.01),
    "CompactEFTAdam": lambda params: CompactEFTAdam(params, lr=0.01),
}


def _ddp_rank(rank, world, init_file, results):
    dist.init_process_group("gloo", init_method=f"file://{init_file}", rank=rank, world_size=world)
    try:
        for name, make in DDP_OPTIMIZERS.items():
            model = torch.nn.parallel.DistributedDataParallel(small_model())
            optimizer = make(model.parameters())
            for step in range(5):
                x, y = batch(10 * step + rank)  # each rank its own shard
                optimizer.zero_grad()
                torch.nn.functional.mse_loss(model(x), y).backward()
                optimizer.step()
            results[(name, rank)] = torch.cat([p.detach().flatten() for p in model.parameters()])
    finally:
        dist.destroy_process_group()


def test_data_parallel_ranks_end_identical():
    with tempfile.TemporaryDirectory() as directory:
        manager = mp.Manager()
        results = manager.dict()
        mp.spawn(_ddp_rank, args=(2, os.path.join(directory, "init"), results), nprocs=2, join=True)
        start = torch.cat([p.detach().flatten() for p in small_model().parameters()])
        for name in DDP_OPTIMIZERS:
            assert torch.equal(results[(name, 0)], results[(name, 1)]), name
            assert not torch.equal(results[(name, 0)], start), name


def test_state_dict_warning_names_the_callers_line(host_libs):
    optimizer = CompactAdam([cuda_parameter(torch.randn(4))])
    optimizer.param_groups[0]["params"][0].grad = torch.randn(4)
    optimizer.step()
    with pytest.warns(UserWarning) as caught:
        optimizer.state_dict()
    assert caught[0].filename == __file__


# ---- torch.optim options the steps do not carry out ----------------------------------------

TORCH_CHECKPOINTS = {
    "SGD": lambda params: torch.optim.SGD(params, lr=0.05, maximize=True),
    "Adam": lambda params: torch.optim.Adam(params, lr=0.01, maximize=True),
    "AdamW": lambda params: torch.optim.AdamW(params, lr=0.01, maximize=True),
    "CompactAdam": lambda params: torch.optim.Adam(params, lr=0.01, maximize=True),
    "CompactEFTAdam": lambda params: torch.optim.Adam(params, lr=0.01, maximize=True),
}


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_loaded_torch_checkpoint_asking_to_maximize_warns_once(make, request):
    name = request.node.callspec.id.split("-")[0]
    model = small_model()
    source = TORCH_CHECKPOINTS[name](model.parameters())
    train(model, source, 1)
    optimizer = make(model.parameters())
    optimizer.load_state_dict(source.state_dict())
    with pytest.warns(UserWarning, match=r"maximize=True") as caught:
        train(model, optimizer, 3)
    assert [str(w.message) for w in caught].count(str(caught[0].message)) == 1
    assert caught[0].filename == __file__


@pytest.mark.parametrize("option", [
    dict(differentiable=True), dict(capturable=True), dict(maximize=1),
], ids=lambda o: next(iter(o)))
@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_given_group_asking_for_an_unsupported_option_warns(make, option):
    model = small_model()
    optimizer = make([{"params": list(model.parameters()), **option}])
    with pytest.warns(UserWarning, match=f"{next(iter(option))}="):
        train(model, optimizer, 1)


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_torch_checkpoint_with_default_options_loads_silently(make, request):
    name = request.node.callspec.id.split("-")[0]
    model = small_model()
    source = (torch.optim.SGD(model.parameters(), lr=0.05, foreach=False) if name == "SGD"
              else torch.optim.AdamW(model.parameters(), lr=0.01, foreach=False) if name == "AdamW"
              else torch.optim.Adam(model.parameters(), lr=0.01, foreach=False))
    train(model, source, 1)
    optimizer = make(model.parameters())
    optimizer.load_state_dict(source.state_dict())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        train(model, optimizer, 2)
