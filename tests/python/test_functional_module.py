"""What executing kestravine.torch.functional binds, and the calling conventions users see."""

import ctypes
import pathlib
import re

import pytest
import torch

import kestravine.torch.functional as F
import kestravine.torch.utils as utils

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "kestravine" / "torch" / "functional.pyx"

# Attributes the interpreter gives every extension module before its code runs.
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                  "__builtins__"}

OPERATIONS = ["eft_accumulate", "eft_accumulate_scaled", "eft_sum", "eft_matmul", "eft_dot",
              "eft_mean", "eft_var"]

BINDING_ORDER = ["torch", "ctypes", "get_lib", "is_available", "_ptr", *OPERATIONS, "__test__"]

T = "torch.Tensor"

# name: (__defaults__, __annotations__ in order)
SIGNATURES = {
    "eft_accumulate": ((None,), {"dst": T, "src": T, "comp": T}),
    "eft_accumulate_scaled": ((None,), {"dst": T, "src": T, "scale": "float", "comp": T}),
    "eft_sum": (None, {"tensor": T, "return": T}),
    "eft_matmul": (None, {"a": T, "b": T, "return": T}),
    "eft_dot": (None, {"a": T, "b": T, "return": T}),
    "eft_mean": (None, {"tensor": T, "return": T}),
    "eft_var": ((True,), {"tensor": T, "unbiased": "bool", "return": T}),
    "_ptr": (None, {}),
}


def _layout(*lines):
    """A docstring of the module's layout: an opening newline, lines indented by four
    spaces (entries by eight), a last line of four spaces."""
    return "\n" + "".join(f"    {line}\n" if line else "\n" for line in lines) + "    "


EXACT_DOCSTRINGS = {
    "eft_accumulate_scaled": _layout(
        "Scaled accumulation with EFT: dst += scale * src", "", "Args:",
        "    dst: Destination tensor", "    src: Source tensor", "    scale: Scaling factor",
        "    comp: Compensation buffer", "", "Returns:", "    comp: Compensation buffer"),
    "eft_dot": _layout(
        "Dot product with EFT precision.", "", "Args:", "    a: First vector",
        "    b: Second vector", "", "Returns:", "    Scalar tensor with dot product"),
    "eft_mean": _layout(
        "Mean with EFT precision.", "", "Args:", "    tensor: Input tensor", "", "Returns:",
        "    Scalar tensor with mean"),
    "eft_var": _layout(
        "Variance with EFT precision.", "", "Args:", "    tensor: Input tensor",
        "    unbiased: Use Bessel's correction (N-1 denominator)", "", "Returns:",
        "    Scalar tensor with variance"),
    "_ptr": "Get ctypes pointer to tensor data.",
}

# Docstrings given by content: lines they hold, and the example they show.
DOCSTRING_CONTENT = {
    "eft_accumulate": (
        ["Accumulate src into dst with EFT precision: dst += src", "Args:",
         "dst: Destination tensor (modified in-place)", "src: Source tensor to add",
         "comp: Compensation buffer (same shape as dst)", "Returns:",
         "comp: Compensation buffer", "Example:"],
        ["torch.zeros(1000, device='cuda')", "comp = None", "for ",
         "comp = eft_accumulate(dst, batch, comp)"]),
    "eft_sum": (
        ["Sum all elements with EFT precision.",
         "More accurate than tensor.sum() for large tensors.", "Args:",
         "tensor: Input tensor", "Returns:", "Scalar tensor with sum", "Example:"],
        ["torch.randn(1000000, device='cuda')", "x.sum()", "eft_sum(x)"]),
    "eft_matmul": (
        ["Matrix multiplication with EFT precision: C = A @ B",
         "More accurate than torch.mm for ill-conditioned matrices.", "Args:",
         "a: First matrix [M, K]", "b: Second matrix [K, N]", "Returns:",
         "Result matrix [M, N]", "Example:"],
        ["torch.randn(1000, 500, device='cuda')", "torch.randn(500, 1000, device='cuda')",
         "eft_matmul(A, B)", "More precise than A @ B"]),
}


def test_binding_order_and_names():
    assert [name for name in vars(F) if name not in MODULE_DUNDERS] == BINDING_ORDER
    assert not hasattr(F, "__all__")


def test_imported_names_are_the_real_objects():
    assert F.torch is torch
    assert F.ctypes is ctypes
    assert F.get_lib is utils.get_lib
    assert F.is_available is utils.is_available


def test_module_docstring():
    assert F.__doc__ == "\nKestravine Functional Operations\n" + "=" * 32 + "\n\n"


@pytest.mark.parametrize("name", [*OPERATIONS, "_ptr"])
def test_function_attributes(name):
    function = getattr(F, name)
    defaults, annotations = SIGNATURES[name]
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "kestravine.torch.functional"
    assert function.__defaults__ == defaults
    assert list(function.__annotations__.items()) == list(annotations.items())


@pytest.mark.parametrize("name", EXACT_DOCSTRINGS)
def test_docstrings_given_line_by_line(name):
    assert getattr(F, name).__doc__ == EXACT_DOCSTRINGS[name]


@pytest.mark.parametrize("name", DOCSTRING_CONTENT)
def test_docstrings_given_by_content(name):
    lines, example = DOCSTRING_CONTENT[name]
    doc = getattr(F, name).__doc__
    stripped = [line.strip() for line in doc.splitlines()]
    assert doc.startswith("\n    " + lines[0] + "\n")
    assert all(line in stripped for line in lines)
    assert doc.endswith("\n    ")
    interactive = "\n".join(line for line in stripped if line.startswith((">>>", "...")))
    assert all(part in interactive for part in example)


def _def_lines():
    """Line of every module-level `def` in the module's source, by function name."""
    lines = SOURCE.read_text().splitlines()
    return {match.group(1): number for number, line in enumerate(lines, start=1)
            if (match := re.match(r"def (\w+)\(", line))}


def test_doctest_dictionary_names_the_lines_of_the_defs():
    lines = _def_lines()
    assert lines["eft_accumulate"] == 19
    assert lines["eft_sum"] == 101
    assert lines["eft_matmul"] == 139
    assert type(F.__test__) is dict
    assert F.__test__ == {f"{name} (line {lines[name]})": getattr(F, name).__doc__
                          for name in ("eft_accumulate", "eft_sum", "eft_matmul")}
    assert list(F.__test__) == ["eft_accumulate (line 19)", "eft_sum (line 101)",
                                "eft_matmul (line 139)"]


# ---- argument errors ---------------------------------------------------------------

X = torch.zeros(3)


@pytest.mark.parametrize("call, message", [
    (lambda: F._ptr(), "_ptr() takes exactly 1 positional argument (0 given)"),
    (lambda: F._ptr(X, tensor=X), "_ptr() got multiple values for keyword argument 'tensor'"),
    (lambda: F.eft_accumulate(X),
     "eft_accumulate() takes at least 2 positional arguments (1 given)"),
    (lambda: F.eft_accumulate(src=X),
     "eft_accumulate() takes at least 2 positional arguments (0 given)"),
    (lambda: F.eft_accumulate(X, X, X, X),
     "eft_accumulate() takes at most 3 positional arguments (4 given)"),
    (lambda: F.eft_accumulate(X, X, out=X),
     "eft_accumulate() got an unexpected keyword argument 'out'"),
    (lambda: F.eft_accumulate(X, X, dst=X),
     "eft_accumulate() got multiple values for keyword argument 'dst'"),
    (lambda: F.eft_accumulate_scaled(X, X),
     "eft_accumulate_scaled() takes at least 3 positional arguments (2 given)"),
    (lambda: F.eft_accumulate_scaled(X, X, 1.0, X, X),
     "eft_accumulate_scaled() takes at most 4 positional arguments (5 given)"),
    (lambda: F.eft_sum(X, X), "eft_sum() takes exactly 1 positional argument (2 given)"),
    (lambda: F.eft_sum(), "eft_sum() takes exactly 1 positional argument (0 given)"),
    (lambda: F.eft_mean(X, X), "eft_mean() takes exactly 1 positional argument (2 given)"),
    (lambda: F.eft_matmul(X, X, X), "eft_matmul() takes exactly 2 positional arguments (3 given)"),
    (lambda: F.eft_dot(a=X), "eft_dot() takes exactly 2 positional arguments (1 given)"),
    (lambda: F.eft_var(), "eft_var() takes at least 1 positional argument (0 given)"),
    (lambda: F.eft_var(X, True, True), "eft_var() takes at most 2 positional arguments (3 given)"),
    (lambda: F.eft_var(X, ddof=1), "eft_var() got an unexpected keyword argument 'ddof'"),
], ids=["ptr-0", "ptr-twice", "accumulate-1", "accumulate-kw-only-src", "accumulate-4",
        "accumulate-kw", "accumulate-twice", "scaled-2", "scaled-5", "sum-2", "sum-0", "mean-2",
        "matmul-3", "dot-kw-1", "var-0", "var-3", "var-kw"])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_every_parameter_may_be_given_by_keyword(monkeypatch):
    monkeypatch.setattr(F, "is_available", lambda: False)
    dst = torch.zeros(2)
    comp = torch.zeros(2)
    assert F.eft_accumulate(src=torch.ones(2), comp=comp, dst=dst) is comp
    assert F.eft_accumulate_scaled(dst=dst, src=torch.ones(2), scale=2) is not None
    assert dst.tolist() == [3.0, 3.0]
    assert F.eft_var(tensor=torch.tensor([1.0, 3.0]), unbiased=0).item() == 1.0


def test_a_scale_without_float_conversion_raises_before_anything_runs(monkeypatch):
    def refuse():
        raise AssertionError("the loader is asked before the scale is converted")

    monkeypatch.setattr(F, "is_available", refuse)
    dst = torch.zeros(2)
    with pytest.raises(TypeError):
        F.eft_accumulate_scaled(dst, torch.ones(2), "2")
    assert dst.tolist() == [0.0, 0.0]
