"""What executing kestravine.torch.optim binds, and the calling conventions users see."""

import ast
import ctypes
import pathlib
import subprocess
import sys
import textwrap

import pytest
import torch

import kestravine.torch.optim as optim

# Attributes the interpreter gives every extension module before its code runs.
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                  "__builtins__"}

BINDING_ORDER = ["torch", "Optimizer", "List", "Optional", "Callable", "Iterable", "ctypes",
                 "get_lib", "is_available", "_ptr", "SGD", "Adam", "AdamW", "CompactAdam",
                 "CompactEFTAdam", "__test__"]

CLASSES = ["SGD", "Adam", "AdamW", "CompactAdam", "CompactEFTAdam"]
WRAPPED_STEP = ["SGD", "Adam", "CompactAdam", "CompactEFTAdam"]

PARAMS_ANNOTATION = "Iterable[torch.nn.Parameter]"
ADAM_ANNOTATIONS = {"params": PARAMS_ANNOTATION, "lr": "float", "betas": "tuple", "eps": "float",
                    "weight_decay": "float"}

INIT_SIGNATURES = {
    "SGD": ((0.001, 0.0, 0.0, 0.0, False),
            {"params": PARAMS_ANNOTATION, "lr": "float", "momentum": "float",
             "dampening": "float", "weight_decay": "float", "nesterov": "bool"}),
    "Adam": ((0.001, (0.9, 0.999), 1e-08, 0.0, False), {**ADAM_ANNOTATIONS, "amsgrad": "bool"}),
    "AdamW": ((0.001, (0.9, 0.999), 1e-08, 0.01, False), {**ADAM_ANNOTATIONS, "amsgrad": "bool"}),
    "CompactAdam": ((0.001, (0.9, 0.999), 1e-08, 0.0, True),
                    {**ADAM_ANNOTATIONS, "use_error_feedback": "bool"}),
    "CompactEFTAdam": ((0.001, (0.9, 0.999), 1e-08, 0.0), ADAM_ANNOTATIONS),
}


def test_binding_order_and_names():
    names = [name for name in vars(optim) if name not in MODULE_DUNDERS]
    assert names == BINDING_ORDER
    assert not hasattr(optim, "__all__")


@pytest.mark.parametrize("name, expected", [
    ("torch", torch),
    ("Optimizer", torch.optim.Optimizer),
    ("ctypes", ctypes),
], ids=lambda v: v if isinstance(v, str) else "")
def test_imported_names_are_the_real_objects(name, expected):
    assert getattr(optim, name) is expected


def test_typing_names_and_loader_functions():
    import typing
    import kestravine.torch.utils as utils

    for name in ("List", "Optional", "Callable", "Iterable"):
        assert getattr(optim, name) is getattr(typing, name)
    assert optim.get_lib is utils.get_lib
    assert optim.is_available is utils.is_available


def test_module_docstring_and_test_dict():
    assert optim.__doc__ == ("\nKestravine Optimizers\n=====================\n\n"
                             "Precision optimizers for PyTorch.\n")
    assert type(optim.__test__) is dict and optim.__test__ == {}


def test_star_import_leaves_out_ptr():
    namespace = {}
    exec("from kestravine.torch.optim import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(BINDING_ORDER) - {"_ptr", "__test__"}


def test_ptr_function_attributes():
    assert optim._ptr.__qualname__ == "_ptr"
    assert optim._ptr.__module__ == "kestravine.torch.optim"
    assert optim._ptr.__doc__ == "Get ctypes pointer to tensor data."
    assert optim._ptr.__defaults__ is None
    assert optim._ptr.__annotations__ == {}


# ---- classes -----------------------------------------------------------------------


# torch.optim.Optimizer replaces a class's `step` by a profiling wrapper when the first
# instance is made, so the classes as the module made them are looked at in a fresh
# interpreter.
PRISTINE_CLASSES = textwrap.dedent("""
    import kestravine.torch.optim as optim
    facts = {}
    for name in %r:
        cls = getattr(optim, name)
        step = vars(cls).get("step")
        inner = getattr(step, "__wrapped__", None)
        facts[name] = dict(
            namespace=list(vars(cls)),
            step=None if step is None else dict(
                module=step.__module__, qualname=step.__qualname__, doc=step.__doc__,
                inner_type=type(inner).__name__, inner_defaults=inner.__defaults__,
                inner_annotations=inner.__annotations__, inner_doc=inner.__doc__),
        )
    facts["AdamW.step is Adam.step"] = optim.AdamW.step is optim.Adam.step
    steps = [vars(getattr(optim, n))["step"] for n in ("SGD", "Adam", "CompactAdam", "CompactEFTAdam")]
    facts["distinct decorators"] = len({id(s) for s in steps})
    print(repr(facts))
""" % (CLASSES,))


@pytest.fixture(scope="module")
def pristine():
    result = subprocess.run([sys.executable, "-c", PRISTINE_CLASSES], capture_output=True,
                            text=True, cwd=pathlib.Path(__file__).parent, check=True)
    return ast.literal_eval(result.stdout)


@pytest.mark.parametrize("name, base, methods", [
    ("SGD", torch.optim.Optimizer, ["__init__", "step", "_standard_step"]),
    ("Adam", torch.optim.Optimizer, ["__init__", "_init_state", "step", "_standard_step"]),
    ("AdamW", "Adam", ["__init__", "_standard_step"]),
    ("CompactAdam", torch.optim.Optimizer,
     ["__init__", "_get_handle", "step", "_standard_step", "__del__", "memory_savings"]),
    ("CompactEFTAdam", torch.optim.Optimizer,
     ["__init__", "_get_handle", "step", "_standard_step", "__del__", "memory_savings"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_class_bases_and_method_order(pristine, name, base, methods):
    cls = getattr(optim, name)
    base = getattr(optim, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base,)
    assert type(cls) is type
    assert cls.__module__ == "kestravine.torch.optim"
    assert cls.__qualname__ == name
    namespace = pristine[name]["namespace"]
    expected = ["__module__"] + (["__doc__"] if cls.__doc__ is not None else []) + methods
    assert namespace[:len(expected)] == expected
    # Past the methods: at most the class attribute that picks Adam's decay form.
    assert set(namespace[len(expected):]) <= {"__doc__", "_decoupled_weight_decay"}
    for method in methods:
        function = vars(cls)[method]
        assert function.__name__ == method
        assert function.__qualname__ == f"{name}.{method}"
        assert function.__module__ == "kestravine.torch.optim"


def test_adamw_inherits_adam_step(pristine):
    assert optim.AdamW.__mro__[:3] == (optim.AdamW, optim.Adam, torch.optim.Optimizer)
    assert pristine["AdamW.step is Adam.step"] is True
    assert pristine["AdamW"]["step"] is None


@pytest.mark.parametrize("name", CLASSES)
def test_init_defaults_and_annotations(name):
    defaults, annotations = INIT_SIGNATURES[name]
    init = getattr(optim, name).__init__
    assert init.__defaults__ == defaults
    assert init.__annotations__ == annotations
    assert list(init.__annotations__) == list(annotations)
    assert init.__doc__ is None


def test_betas_defaults_are_one_shared_tuple():
    betas = [getattr(optim, name).__init__.__defaults__[1] for name in CLASSES if name != "SGD"]
    assert all(b is betas[0] for b in betas)


@pytest.mark.parametrize("name", WRAPPED_STEP)
def test_step_is_wrapped_by_no_grad(pristine, name):
    assert pristine[name]["step"] == dict(
        module="kestravine.torch.optim",
        qualname=f"{name}.step",
        doc="Performs a single optimization step.", inner_type="cython_function_or_method",
        inner_defaults=(None,), inner_annotations={"closure": "Optional[Callable]"},
        inner_doc="Performs a single optimization step.")
    assert pristine["distinct decorators"] == len(WRAPPED_STEP)


@pytest.mark.parametrize("name, flag", [
    ("SGD", "nesterov"), ("Adam", "amsgrad"), ("AdamW", "amsgrad"),
    ("CompactAdam", "use_error_feedback"),
])
def test_flags_are_taken_as_any_object(name, flag):
    getattr(optim, name)([torch.nn.Parameter(torch.zeros(2))], **{flag: []})


# ---- argument errors ---------------------------------------------------------------

P = torch.nn.Parameter(torch.zeros(3))


def _eft_adam():
    return optim.CompactEFTAdam([P])


@pytest.mark.parametrize("call, message", [
    (lambda: optim._ptr(), "_ptr() takes exactly 1 positional argument (0 given)"),
    (lambda: optim._ptr(P, P), "_ptr() takes exactly 1 positional argument (2 given)"),
    (lambda: optim._ptr(t=P), "_ptr() got an unexpected keyword argument 't'"),
    (lambda: optim._ptr(P, tensor=P), "_ptr() got multiple values for keyword argument 'tensor'"),
    (lambda: optim.CompactEFTAdam(), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: optim.CompactEFTAdam([P], 1e-3, (0.9, 0.99), 1e-8, 0.0, 1),
     "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda: optim.CompactEFTAdam([P], amsgrad=True),
     "__init__() got an unexpected keyword argument 'amsgrad'"),
    (lambda: optim.CompactEFTAdam([P], 1e-3, lr=1e-3),
     "__init__() got multiple values for keyword argument 'lr'"),
    (lambda: optim.AdamW([P], 1e-3, (0.9, 0.99), 1e-8, 0.0, False, 1),
     "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: _eft_adam().step(None, None), "step() takes at most 2 positional arguments (3 given)"),
    (lambda: _eft_adam().step(closure=None, fn=None),
     "step() got an unexpected keyword argument 'fn'"),
    (lambda: _eft_adam()._get_handle(), "_get_handle() takes exactly 2 positional arguments (1 given)"),
    (lambda: _eft_adam()._standard_step(P, P),
     "_standard_step() takes exactly 4 positional arguments (3 given)"),
    (lambda: _eft_adam().__del__(None), "__del__() takes exactly 1 positional argument (2 given)"),
    (lambda: _eft_adam().memory_savings(None),
     "memory_savings() takes exactly 1 positional argument (2 given)"),
], ids=["ptr-0", "ptr-2", "ptr-kw", "ptr-twice", "init-1", "init-7", "init-kw", "init-twice",
        "adamw-init-8", "step-3", "step-kw", "handle-1", "standard-3", "del-2", "savings-2"])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
