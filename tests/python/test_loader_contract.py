"""Each extension module imports only beside a loader that has both of its functions,
and an import that fails leaves no half-made module behind."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

# A fresh interpreter whose kestravine.torch.utils holds only what `loader` sets.
IMPORT_WITH_LOADER = textwrap.dedent("""
    import importlib, pathlib, sys, types
    import kestravine
    package = types.ModuleType("kestravine.torch")
    package.__path__ = [str(pathlib.Path(kestravine.__file__).parent / "torch")]
    sys.modules["kestravine.torch"] = package
    utils = types.ModuleType("kestravine.torch.utils")
    {loader}
    sys.modules["kestravine.torch.utils"] = utils
    try:
        importlib.import_module("{module}")
    except ImportError as error:
        print(type(error).__name__, error)
    print("left behind:", "{module}" in sys.modules)
""")

FUNCTIONAL, OPTIM = "kestravine.torch.functional", "kestravine.torch.optim"


@pytest.mark.parametrize("module, loader, expected", [
    (FUNCTIONAL, "utils.is_available = lambda: False", "ImportError cannot import name get_lib"),
    (FUNCTIONAL, "utils.get_lib = lambda: None", "ImportError cannot import name is_available"),
    (FUNCTIONAL, "utils.get_lib = utils.is_available = lambda: None", None),
    (OPTIM, "utils.get_lib = lambda: None", "ImportError cannot import name is_available"),
    (OPTIM, "utils.get_lib = lambda: None; utils.is_available = lambda: False", None),
], ids=["functional-without-get_lib", "functional-without-is_available", "functional-complete",
        "optim-without-is_available", "optim-complete"])
def test_import_needs_both_loader_functions(module, loader, expected):
    script = IMPORT_WITH_LOADER.format(loader=loader, module=module)
    # Run away from the source tree, so that the installed package is the one imported.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            cwd=pathlib.Path(__file__).parent, check=True)
    lines = result.stdout.splitlines()
    if expected is None:
        assert lines == ["left behind: True"]
    else:
        assert lines[0].startswith(expected)
        assert lines[1] == "left behind: False"
