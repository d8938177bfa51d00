"""A stand-in for the EFT kernel library that records the optimizer steps it is
handed, with the values that it could read through each pointer."""

import ctypes

import numpy as np
import pytest

import kestravine.torch.optim as optim
from conftest import load_host_libraries

FLOAT_P = ctypes.POINTER(ctypes.c_float)

# Name, number of tensor pointers, and the position of the element count.
STEPS = {"eft_sgd_step": (3, 5), "eft_adam_step": (7, 13), "eft_adamw_step": (7, 13)}


def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value


class Call:
    def __init__(self, name, args, pointers):
        self.name = name
        self.args = args
        n = args[STEPS[name][1]].value
        # What the library would read: n floats behind each pointer.
        self.values = [np.ctypeslib.as_array(args[k], shape=(n,)).copy() if n else np.zeros(0)
                       for k in range(pointers)]

    def scalars(self):
        return [arg.value for arg in self.args[STEPS[self.name][0]:]]


class RecordingEftLib:
    def __init__(self):
        self.calls = []
        self.result = 0

    def __getattr__(self, name):
        if name == "kestravine_eft_error_name":
            # Codes are named by the host build, as the GPU build names them.
            return load_host_libraries().eft.kestravine_eft_error_name
        if name not in STEPS:
            raise AttributeError(name)

        def step(*args):
            self.calls.append(Call(name, args, STEPS[name][0]))
            return self.result

        return step


@pytest.fixture
def fake_lib(monkeypatch):
    lib = RecordingEftLib()
    monkeypatch.setattr(optim, "is_available", lambda: True)
    monkeypatch.setattr(optim, "get_lib", lambda: lib)
    return lib


@pytest.fixture
def no_library(monkeypatch):
    monkeypatch.setattr(optim, "is_available", lambda: False)
