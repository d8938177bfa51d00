"""The optimizers compared: kestravine's five on their native path (host builds) and
on their PyTorch fallback, and the optimizers users would otherwise pick, where their
packages are installed.

Every Adam-family optimizer runs with the default betas and eps and no weight decay,
so all of them follow one update (AdamW's decay is off) and one float64 Adam replay
serves as their reference; SGD runs without momentum, the configuration that has a
native path, beside a float64 SGD replay.
"""

import importlib
from dataclasses import dataclass
from importlib import metadata
from typing import Callable, Optional

import torch


@dataclass
class Candidate:
    name: str
    family: str  # "adam" or "sgd": the float64 replay it is measured against
    build: Callable  # (params, lr) -> optimizer
    origin: str  # the package it comes from
    native: bool = False  # runs through the host builds on parameters that report is_cuda
    param_dtype: torch.dtype = torch.float32


def _version(distribution):
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return None


def kestravine_candidates(native_available):
    """kestravine's optimizers; the native variants only when the host builds load."""
    import kestravine.torch as kt

    variants = [
        ("SGD", "sgd", lambda ps, lr: kt.SGD(ps, lr=lr)),
        ("Adam", "adam", lambda ps, lr: kt.Adam(ps, lr=lr)),
        ("AdamW", "adam", lambda ps, lr: kt.AdamW(ps, lr=lr, weight_decay=0.0)),
        ("CompactAdam", "adam", lambda ps, lr: kt.CompactAdam(ps, lr=lr)),
        ("CompactAdam no-EF", "adam",
         lambda ps, lr: kt.CompactAdam(ps, lr=lr, use_error_feedback=False)),
        ("CompactEFTAdam", "adam", lambda ps, lr: kt.CompactEFTAdam(ps, lr=lr)),
    ]
    chosen = []
    for name, family, build in variants:
        if native_available:
            chosen.append(Candidate(f"{name} native", family, build, "kestravine", native=True))
        # The error-feedback flag reaches only the native record: one fallback serves both.
        if name != "CompactAdam no-EF":
            chosen.append(Candidate(f"{name} fallback", family, build, "kestravine"))
    return chosen


# (label, distribution, module, factory of the optimizer given the module, family,
# parameter dtype)
_PEERS = [
    ("torch Adam fp32", "torch", "torch.optim",
     lambda m: lambda ps, lr: m.Adam(ps, lr=lr, foreach=False), "adam", torch.float32),
    ("torch SGD fp32", "torch", "torch.optim",
     lambda m: lambda ps, lr: m.SGD(ps, lr=lr, foreach=False), "sgd", torch.float32),
    ("bnb Adam8bit", "bitsandbytes", "bitsandbytes.optim",
     lambda m: lambda ps, lr: m.Adam8bit(ps, lr=lr), "adam", torch.float32),
    ("torchao AdamW8bit", "torchao", "torchao.optim",
     lambda m: lambda ps, lr: m.AdamW8bit(ps, lr=lr, weight_decay=0.0), "adam", torch.float32),
    ("torchao AdamW4bit", "torchao", "torchao.optim",
     lambda m: lambda ps, lr: m.AdamW4bit(ps, lr=lr, weight_decay=0.0), "adam", torch.float32),
    ("torchao AdamWFp8", "torchao", "torchao.optim",
     lambda m: lambda ps, lr: m.AdamWFp8(ps, lr=lr, weight_decay=0.0), "adam", torch.float32),
    ("optimi AdamW bf16+Kahan", "torch-optimi", "optimi",
     lambda m: lambda ps, lr: m.AdamW(ps, lr=lr, weight_decay=0.0, kahan_sum=True),
     "adam", torch.bfloat16),
]


def peer_candidates():
    """(candidates, skipped, versions): the peers whose packages import, the ones
    that do not with the reason, and the version of each package used."""
    chosen, skipped, versions = [], [], {}
    for label, distribution, module_name, factory, family, dtype in _PEERS:
        try:
            module = importlib.import_module(module_name)
        except Exception as error:  # a missing package, or one that fails to load here
            skipped.append((label, f"{module_name} not importable: {type(error).__name__}: {error}"))
            continue
        versions[distribution] = _version(distribution)
        chosen.append(Candidate(label, family, factory(module), distribution, param_dtype=dtype))
    return chosen, skipped, versions


def select(candidates, pattern: Optional[str]):
    """The candidates whose name contains `pattern` (case-insensitive), or all."""
    if not pattern:
        return candidates
    needles = [part.strip().lower() for part in pattern.split(",") if part.strip()]
    return [c for c in candidates if any(n in c.name.lower() for n in needles)]
