"""CompactEFTAdam alone: its library's record layout, the weights that record rebuilds,
and what the host build of kestravine_compact_eft reports when a record cannot be made.
What it shares with CompactAdam is tested for both in test_compact_optimizers.py."""

import ctypes

import numpy as np
import pytest
import torch

from kestravine.torch.optim import CompactEFTAdam

from conftest import cuda_parameter
from test_compact_optimizers import EFT, REFUSED_LAUNCHES, refused_launch_then_recovery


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


@pytest.mark.parametrize("compact, failing_launch, code, text",
                         [row for row in REFUSED_LAUNCHES if row.values[0] is EFT])
def test_after_a_refused_launch_the_parameter_holds_what_the_record_rebuilds(
        host_libs, compact, failing_launch, code, text):
    optimizer, param = refused_launch_then_recovery(host_libs, compact, failing_launch, code,
                                                    text)
    np.testing.assert_array_equal(param.detach().numpy(),
                                  rebuilt_weights(optimizer._handles[id(param)]))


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
