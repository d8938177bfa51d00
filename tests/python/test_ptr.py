"""The pointer helper `_ptr`, which both extension modules define."""

import ctypes

import pytest
import torch

import kestravine.torch.functional as functional
import kestravine.torch.optim as optim

MODULES = pytest.mark.parametrize("module", [optim, functional], ids=["optim", "functional"])


@MODULES
def test_ptr_of_none_touches_nothing(monkeypatch, module):
    monkeypatch.setattr(module, "ctypes", None)
    assert module._ptr(None) is None


@MODULES
@pytest.mark.parametrize("tensor", [
    torch.arange(6, dtype=torch.float32),
    torch.arange(6, dtype=torch.float64),
    torch.arange(12, dtype=torch.float32)[3:],
], ids=["float32", "float64-not-converted", "view-with-offset"])
def test_ptr_points_at_data_ptr_as_float32(module, tensor):
    pointer = module._ptr(tensor)
    assert type(pointer) is ctypes.POINTER(ctypes.c_float)
    assert ctypes.cast(pointer, ctypes.c_void_p).value == tensor.data_ptr()


@MODULES
def test_ptr_reads_the_float32_values_and_takes_a_keyword(module):
    tensor = torch.tensor([1.5, -2.0, 3.25])
    pointer = module._ptr(tensor=tensor)
    assert [pointer[i] for i in range(3)] == [1.5, -2.0, 3.25]


@MODULES
def test_ptr_of_tensor_without_storage_is_null(module):
    tensor = torch.empty(0)
    assert tensor.data_ptr() == 0
    assert not module._ptr(tensor)


@MODULES
def test_ptr_reads_ctypes_from_the_module_at_each_call(monkeypatch, module):
    class RecordingCtypes:
        POINTER = staticmethod(ctypes.POINTER)
        c_float = ctypes.c_float

        @staticmethod
        def cast(address, pointer_type):
            return ("cast", address, pointer_type)

    monkeypatch.setattr(module, "ctypes", RecordingCtypes)
    tensor = torch.zeros(2)
    assert module._ptr(tensor) == ("cast", tensor.data_ptr(), ctypes.POINTER(ctypes.c_float))


@MODULES
def test_ptr_of_object_without_data_ptr_raises_attribute_error(module):
    with pytest.raises(AttributeError):
        module._ptr(object())
