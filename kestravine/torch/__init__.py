"""PyTorch optimizers and tensor operations with error-free transformations."""

_OPTIMIZERS = ("SGD", "Adam", "AdamW", "CompactAdam", "CompactEFTAdam")

try:
    from .optim import SGD, Adam, AdamW, CompactAdam, CompactEFTAdam
except ModuleNotFoundError as error:
    # Only a source checkout lacks the compiled module; the loader must still
    # import there. Any other import failure of the module is a real error.
    if error.name != f"{__name__}.optim":
        raise
    _optim_missing = error

    def __getattr__(name):
        if name in _OPTIMIZERS:
            raise ImportError(
                f"cannot import name {name!r}: the extension module {__name__}.optim is not built"
            ) from _optim_missing
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
