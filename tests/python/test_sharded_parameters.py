"""Sharded tensors (FSDP2's DTensor parameters, and DTensors given to the operations)
never reach a native library: their own data pointer is null while they report the
global element count and pass every layout check. Every optimizer and operation takes
its PyTorch path for them, as on a GPU under fully_shard."""

import pytest
import torch
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.tensor import DTensor, Replicate, Shard, distribute_tensor

import kestravine.torch.functional as F
from kestravine.torch import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam

from conftest import cuda_like


class CudaReportingDTensor(DTensor):
    """A DTensor that reports CUDA, as FSDP2's parameters on a GPU do, while its shard
    stays on the CPU. Results of operations on it are plain DTensors."""

    @property
    def is_cuda(self):
        return True


@pytest.fixture(scope="module")
def mesh(process_group):
    return init_device_mesh("cpu", (1,))


def sharded(mesh, values, placement=None, requires_grad=False):
    """`values` as a CUDA-reporting DTensor over the one-rank mesh: DTensor's own
    constructor, given the shard and sharding of the DTensor distribute_tensor makes."""
    dtensor = distribute_tensor(values, mesh, [placement or Shard(0)])
    return CudaReportingDTensor(dtensor.to_local(), dtensor._spec, requires_grad=requires_grad)


WEIGHTS = [0.5, -1.25, 2.0, 3.5, -0.75, 1.0]
GRADIENTS = [[0.25, -0.5, 1.5, -2.0, 0.125, 3.0],
             [-1.0, 0.75, 0.5, 1.25, -0.25, -3.0],
             [0.3, 0.1, -0.7, 2.2, -1.9, 0.05]]

OPTIMIZERS = [
    pytest.param(SGD, dict(lr=0.05, weight_decay=0.1), id="SGD"),
    pytest.param(Adam, dict(lr=0.01, weight_decay=0.1), id="Adam"),
    pytest.param(AdamW, dict(lr=0.01), id="AdamW"),
    pytest.param(CompactAdam, dict(lr=0.01), id="CompactAdam"),
    pytest.param(CompactEFTAdam, dict(lr=0.01), id="CompactEFTAdam"),
]


@pytest.mark.parametrize("cls, kwargs", OPTIMIZERS)
def test_a_sharded_parameter_takes_the_fallback(host_libs, mesh, cls, kwargs):
    param = sharded(mesh, torch.tensor(WEIGHTS), requires_grad=True)
    assert param.is_cuda and param.dtype == torch.float32 and param.is_contiguous()
    optimizer = cls([param], **kwargs)
    # The same optimizer on a CPU parameter, which takes the PyTorch path.
    plain = torch.tensor(WEIGHTS, requires_grad=True)
    reference = cls([plain], **kwargs)
    for gradient in GRADIENTS:
        param.grad = distribute_tensor(torch.tensor(gradient), mesh, [Shard(0)])
        plain.grad = torch.tensor(gradient)
        optimizer.step()
        reference.step()
    assert torch.equal(param.full_tensor().detach(), plain.detach())
    if hasattr(optimizer, "_handles"):
        assert optimizer._handles[id(param)] is None


def _accumulate_with_a_sharded_compensation(mesh, scale):
    # (A dst and src both sharded cannot be told apart this way: their null pointers
    # overlap, which sends them to PyTorch's addition by itself.)
    dst, src = cuda_like(torch.tensor(WEIGHTS)), cuda_like(torch.tensor(GRADIENTS[0]))
    comp = sharded(mesh, torch.zeros(6))
    if scale is None:
        assert F.eft_accumulate(dst, src, comp) is comp
    else:
        assert F.eft_accumulate_scaled(dst, src, scale, comp) is comp
    factor = 1.0 if scale is None else scale
    assert torch.equal(dst, torch.tensor(WEIGHTS).add_(torch.tensor(GRADIENTS[0]), alpha=factor))
    assert not comp.full_tensor().any()


def _sum_of_sharded(mesh, operation, reference):
    values = torch.tensor(WEIGHTS)
    result = operation(sharded(mesh, values))
    assert torch.equal(result.full_tensor(), reference(values))


def _matmul_of_sharded(mesh):
    a = torch.tensor(WEIGHTS).view(2, 3)
    b = torch.tensor(GRADIENTS[1]).view(3, 2)
    result = F.eft_matmul(sharded(mesh, a), sharded(mesh, b, Replicate()))
    assert torch.equal(result.full_tensor(), torch.mm(a, b))


OPERATIONS = {
    "eft_accumulate": lambda mesh: _accumulate_with_a_sharded_compensation(mesh, None),
    "eft_accumulate_scaled": lambda mesh: _accumulate_with_a_sharded_compensation(mesh, 2.0),
    "eft_sum": lambda mesh: _sum_of_sharded(mesh, F.eft_sum, torch.sum),
    "eft_mean": lambda mesh: _sum_of_sharded(mesh, F.eft_mean, lambda v: v.sum() / v.numel()),
    "eft_matmul": _matmul_of_sharded,
}


@pytest.mark.parametrize("check", OPERATIONS.values(), ids=list(OPERATIONS))
def test_operations_on_sharded_tensors_take_the_fallback(host_libs, mesh, check):
    check(mesh)
