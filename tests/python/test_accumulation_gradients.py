"""Accumulations whose inputs have their gradients recorded: the native kernels write dst
behind autograd's back, so such calls take PyTorch's addition, which keeps the history
(and refuses, as PyTorch does, an in-place write into a leaf that requires grad); with
gradients not recorded they stay native."""

import pytest
import torch

import kestravine.torch.functional as F

from conftest import cuda_like

DST = [1.0, 2.0, 3.0]
SRC = [1.0, 2.0, 3.0]
WEIGHTS = [1.0, 2.0, 3.0]
SCALE = 2.0


def accumulate(dst, src, scale):
    if scale is None:
        return F.eft_accumulate(dst, src)
    return F.eft_accumulate_scaled(dst, src, scale)


def leaves(requires_grad, scale_kind):
    """The leaves of one call on plain CPU tensors: base (dst is a copy of it), src and
    the scale (None, a float, or a tensor)."""
    base = torch.tensor(DST, requires_grad="dst" in requires_grad)
    src = torch.tensor(SRC, requires_grad="src" in requires_grad)
    scale = {None: None, "float": SCALE,
             "tensor": torch.tensor(SCALE, requires_grad="scale" in requires_grad)}[scale_kind]
    return base, src, scale


def gradients(base, src, scale):
    return [None if t is None or not isinstance(t, torch.Tensor) else t.grad
            for t in (base, src, scale)]


# (which inputs require grad, the kind of scale); dst requiring grad is a non-leaf copy.
RECORDED = {
    "src": ({"src"}, None),
    "src-float-scale": ({"src"}, "float"),
    "tensor-scale": ({"scale"}, "tensor"),
    "src-and-tensor-scale": ({"src", "scale"}, "tensor"),
    "dst-and-src": ({"dst", "src"}, None),
    "dst-and-tensor-scale": ({"dst", "scale"}, "tensor"),
}


@pytest.mark.parametrize("requires_grad, scale_kind", RECORDED.values(), ids=list(RECORDED))
def test_recorded_inputs_get_pytorchs_gradients(host_libs, requires_grad, scale_kind):
    base, src, scale = leaves(requires_grad, scale_kind)
    dst = cuda_like(base.clone())
    accumulate(dst, cuda_like(src), scale)
    (dst * torch.tensor(WEIGHTS)).sum().backward()

    # PyTorch's own arithmetic on the same leaves.
    ref_base, ref_src, ref_scale = leaves(requires_grad, scale_kind)
    factor = 1.0 if ref_scale is None else ref_scale
    expected = ref_base.clone() + ref_src * factor
    (expected * torch.tensor(WEIGHTS)).sum().backward()

    assert torch.equal(dst.detach(), expected.detach())
    got, want = gradients(base, src, scale), gradients(ref_base, ref_src, ref_scale)
    for name, g, w in zip(("dst", "src", "scale"), got, want):
        assert (g is None) == (w is None), name
        assert g is None or torch.equal(g, w), name


@pytest.mark.parametrize("scale", [None, SCALE, torch.tensor(SCALE)],
                         ids=["accumulate", "float-scale", "tensor-scale"])
def test_a_leaf_dst_that_requires_grad_is_refused_as_pytorch_refuses_it(host_libs, scale):
    dst = cuda_like(torch.tensor(DST, requires_grad=True))
    with pytest.raises(RuntimeError, match="a leaf Variable that requires grad is being used "
                                           "in an in-place operation"):
        accumulate(dst, cuda_like(torch.tensor(SRC)), scale)
    assert dst.tolist() == DST


@pytest.mark.parametrize("requires_grad, scale_kind", [
    ({"src"}, None),
    ({"dst"}, None),
    ({"scale"}, "tensor"),
    ({"dst", "src", "scale"}, "tensor"),
], ids=["src", "dst", "tensor-scale", "all"])
def test_the_path_follows_whether_gradients_are_recorded(host_libs, requires_grad, scale_kind):
    def inputs():
        # 1 + 1e-8 is 1 in float32: the native path keeps the addend in the compensation,
        # PyTorch's addition loses it.
        base = torch.tensor([1.0], requires_grad="dst" in requires_grad)
        src = torch.tensor([1e-8], requires_grad="src" in requires_grad)
        scale = None
        if scale_kind == "tensor":
            scale = torch.tensor(1.0, requires_grad="scale" in requires_grad)
        return cuda_like(base.clone()), cuda_like(src), scale

    dst, src, scale = inputs()
    with torch.no_grad():
        comp = accumulate(dst, src, scale)
    assert dst.item() == 1.0 and comp.item() == pytest.approx(1e-8, rel=1e-6)

    dst, src, scale = inputs()
    comp = accumulate(dst, src, scale)
    assert dst.item() == 1.0 and comp.item() == 0.0
