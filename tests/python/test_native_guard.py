"""The one guard around native calls: the parameter's CUDA device is current during the
call, and the library's legacy default stream is ordered with PyTorch's current stream
both ways. Seen through a recording stand-in of torch.cuda, with tensors that claim to
be on the second GPU."""

import contextlib

import pytest
import torch

import kestravine.torch.optim as optim


class OnSecondGpu(torch.Tensor):
    """A CPU tensor that reports the device cuda:1 (and so do the results of operations
    on it)."""

    @property
    def device(self):
        return torch.device("cuda", 1)

    @property
    def is_cuda(self):
        return True


class Stream:
    def __init__(self, name, events):
        self.name, self.events = name, events

    def wait_stream(self, other):
        self.events.append(f"{self.name} waits for {other.name}")


class RecordingCuda:
    def __init__(self, events, user_stream):
        self.events = events
        self.default = Stream("default", events)
        self.current = Stream("user", events) if user_stream else self.default

    @contextlib.contextmanager
    def device(self, device):
        self.events.append(f"enter {device}")
        try:
            yield
        finally:
            self.events.append(f"exit {device}")

    def current_stream(self, device):
        assert device == torch.device("cuda", 1)
        return self.current

    def default_stream(self, device):
        assert device == torch.device("cuda", 1)
        return self.default


class TorchWithRecordingCuda:
    def __init__(self, cuda):
        self.cuda = cuda

    def __getattr__(self, name):
        return getattr(torch, name)


class Library:
    def __init__(self, events, error=None):
        self.events, self.error = events, error

    def eft_sgd_step(self, *args):
        self.events.append("eft_sgd_step")
        if self.error is not None:
            raise self.error
        return 0


def _sgd_step(monkeypatch, user_stream, error=None):
    events = []
    monkeypatch.setattr(optim, "torch", TorchWithRecordingCuda(RecordingCuda(events, user_stream)))
    monkeypatch.setattr(optim, "is_available", lambda: True)
    monkeypatch.setattr(optim, "get_lib", lambda: Library(events, error))
    p = torch.nn.Parameter(torch.ones(3).as_subclass(OnSecondGpu))
    optimizer = optim.SGD([p])
    p.grad = torch.ones(3).as_subclass(OnSecondGpu)
    return events, optimizer


@pytest.mark.parametrize("user_stream, expected", [
    (True, ["enter cuda:1", "default waits for user", "eft_sgd_step", "user waits for default",
            "exit cuda:1"]),
    (False, ["enter cuda:1", "eft_sgd_step", "exit cuda:1"]),
], ids=["user-stream", "default-stream"])
def test_the_call_runs_on_the_parameters_device_ordered_with_the_current_stream(
        monkeypatch, user_stream, expected):
    events, optimizer = _sgd_step(monkeypatch, user_stream)
    optimizer.step()
    assert events == expected


def test_a_call_that_raises_still_orders_the_streams(monkeypatch):
    events, optimizer = _sgd_step(monkeypatch, True, error=OSError("lost"))
    with pytest.raises(OSError, match="lost"):
        optimizer.step()
    assert events[-2:] == ["user waits for default", "exit cuda:1"]


def test_compact_eft_adam_clamps_its_step_number_to_32_bits(monkeypatch):
    import kestravine.torch.utils as utils
    from conftest import cuda_parameter

    steps = []

    class CompactLibrary:
        def compact_eft_adam_create(self, count):
            return 0x7F00_0000_1000

        def compact_eft_adam_step(self, *args):
            steps.append(args[-1].value)
            return 0

        def compact_eft_adam_destroy(self, handle):
            pass

    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: CompactLibrary())
    p = cuda_parameter(torch.ones(16))
    optimizer = optim.CompactEFTAdam([p])
    p.grad = torch.ones(16)
    optimizer._step_count = 2**31 - 2
    optimizer.step()
    optimizer.step()
    optimizer.step()
    assert steps == [2**31 - 1, 2**31 - 1, 2**31 - 1]
    assert optimizer._step_count == 2**31 + 1
