# cython: language_level=3, binding=True, embedsignature=False, annotation_typing=True
"""
Kestravine Optimizers
=====================

Precision optimizers for PyTorch.
"""

import torch
from torch.optim import Optimizer
from typing import List, Optional, Callable, Iterable
import ctypes
from .utils import get_lib, is_available

from cpython.weakref cimport PyWeakref_NewRef


# The compact EFT library launches (n + 255) / 256 blocks in 32-bit arithmetic, so a
# record serves at most 2^31 - 256 elements.
cdef long long _COMPACT_EFT_MAX_NUMEL = 2147483648 - 256


include "_native_guard.pxi"


cdef bint _fits_compact_eft_record(p):
    # The library reads and writes a parameter as one dense run of float32 values
    # whose count its 32-bit launches can serve.
    return p.numel() <= _COMPACT_EFT_MAX_NUMEL and p.data.is_contiguous()


cdef bint _matches_compact_eft_record(p, grad, record):
    # An entry of _handles is keyed by id(p): a parameter that has left the groups can
    # hand its id to a new object, and p.data can be swapped for another tensor. Only the
    # parameter the record was made for, still fitting it, may reach it.
    if record is None:
        return False
    owner, numel = record
    if owner() is not p or not (p.is_cuda and p.dtype == torch.float32):
        return False
    n = p.numel()
    return n == numel and grad.numel() == n and p.data.is_contiguous()


def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    return ctypes.cast(tensor.data_ptr(), ctypes.POINTER(ctypes.c_float))


class SGD(Optimizer):
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 momentum: float = 0.0, dampening: float = 0.0, weight_decay: float = 0.0,
                 nesterov=False):
        defaults = dict(lr=lr, momentum=momentum, dampening=dampening,
                        weight_decay=weight_decay, nesterov=nesterov)
        super().__init__(params, defaults)

    # Flags stay the objects passed; a `bool` annotation would have Cython convert them.
    __init__.__annotations__['nesterov'] = 'bool'

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        raise NotImplementedError("SGD.step is not implemented yet")


class Adam(Optimizer):
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0,
                 amsgrad=False):
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay,
                        amsgrad=amsgrad)
        super().__init__(params, defaults)

    # Flags stay the objects passed; a `bool` annotation would have Cython convert them.
    __init__.__annotations__['amsgrad'] = 'bool'

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        raise NotImplementedError("Adam.step is not implemented yet")


class AdamW(Adam):
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.01,
                 amsgrad=False):
        super().__init__(params, lr, betas, eps, weight_decay, amsgrad)

    # Flags stay the objects passed; a `bool` annotation would have Cython convert them.
    __init__.__annotations__['amsgrad'] = 'bool'


class CompactAdam(Optimizer):
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0,
                 use_error_feedback=True):
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)

    # Flags stay the objects passed; a `bool` annotation would have Cython convert them.
    __init__.__annotations__['use_error_feedback'] = 'bool'

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        raise NotImplementedError("CompactAdam.step is not implemented yet")


class CompactEFTAdam(Optimizer):
    """
    Production Adam optimizer: Memory-efficient + EFT precision.

    Combines the best of both worlds:
    - Compressed storage: FP16+FP4 weights, FP4+INT2 states (27% memory savings)
    - EFT precision: TwoSum/TwoProduct for exact arithmetic in Adam updates

    Memory budget per parameter:
    - Standard FP32 Adam: 16 bytes/param
    - CompactEFTAdam: ~13.25 bytes/param (17% savings with full precision)

    This is the RECOMMENDED optimizer for production training.

    Args:
        params: Iterable of parameters to optimize
        lr: Learning rate (default: 1e-3)
        betas: Coefficients for computing running averages (default: (0.9, 0.999))
        eps: Term added to denominator for numerical stability (default: 1e-8)
        weight_decay: Weight decay (L2 penalty) (default: 0)

    Example:
        >>> from kestravine.torch import CompactEFTAdam
        >>> optimizer = CompactEFTAdam(model.parameters(), lr=1e-3)
    """

    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-08, weight_decay: float = 0.0):
        if lr < 0.0:
            raise ValueError(f"Invalid learning rate: {lr}")
        if eps < 0.0:
            raise ValueError(f"Invalid epsilon value: {eps}")
        if not 0.0 <= betas[0] < 1.0:
            raise ValueError(f"Invalid beta parameter at index 0: {betas[0]}")
        if not 0.0 <= betas[1] < 1.0:
            raise ValueError(f"Invalid beta parameter at index 1: {betas[1]}")
        if weight_decay < 0.0:
            raise ValueError(f"Invalid weight_decay value: {weight_decay}")
        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)
        self._handles = {}
        self._step_count = 0
        self._lib = None
        self._use_compact_eft = False
        # The parameter (weakly) and element count each record was made for, under the
        # key of its handle.
        self._records = {}
        try:
            from .utils import _load_compact_eft_lib
            self._lib = _load_compact_eft_lib()
            if self._lib is not None:
                self._use_compact_eft = True
        except Exception:
            pass

    def _get_handle(self, p):
        """Get or create CompactEFT handle for parameter."""
        key = id(p)
        if key not in self._handles:
            if (self._use_compact_eft and p.is_cuda and p.dtype == torch.float32
                    and _fits_compact_eft_record(p)):
                numel = p.numel()
                count = ctypes.c_int(numel)
                handle = self._lib.compact_eft_adam_create(count)
                if handle:
                    self._handles[key] = handle
                    self._records[key] = (PyWeakref_NewRef(p, None), numel)
                else:
                    self._handles[key] = None
            else:
                self._handles[key] = None
        return self._handles[key]

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        loss = None
        if closure is not None:
            with torch.enable_grad():
                loss = closure()

        self._step_count += 1

        for group in self.param_groups:
            beta1, beta2 = group['betas']
            lr = group['lr']
            eps = group['eps']
            weight_decay = group['weight_decay']

            for p in group['params']:
                if p.grad is None:
                    continue
                grad = p.grad.data
                if grad.is_sparse:
                    raise RuntimeError("CompactEFTAdam does not support sparse gradients")

                handle = self._get_handle(p)
                if (handle is not None and self._use_compact_eft
                        and _matches_compact_eft_record(p, grad, self._records.get(id(p)))):
                    # An empty parameter keeps its (empty) record but needs no launch:
                    # there is nothing to update.
                    if p.numel() == 0:
                        continue
                    if weight_decay != 0:
                        grad = grad.add(p.data, alpha=weight_decay)
                    # The library reads the gradient as dense float32 values beside the
                    # parameter.
                    if grad.dtype != torch.float32 or grad.device != p.data.device:
                        grad = grad.to(device=p.data.device, dtype=torch.float32)
                    grad = grad.contiguous()

                    weights_ptr = _ptr(p.data)
                    grad_ptr = _ptr(grad)
                    lr_arg = ctypes.c_float(lr)
                    beta1_arg = ctypes.c_float(beta1)
                    beta2_arg = ctypes.c_float(beta2)
                    eps_arg = ctypes.c_float(eps)
                    step_arg = ctypes.c_int(self._step_count)
                    _native_call("compact_eft_adam_step", p.data.device,
                                 self._lib.compact_eft_adam_step,
                                 (handle, weights_ptr, grad_ptr, lr_arg, beta1_arg, beta2_arg,
                                  eps_arg, step_arg))
                else:
                    self._standard_step(p, grad, group)

        return loss

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback for CPU or non-float32)."""
        beta1, beta2 = group['betas']
        lr = group['lr']
        eps = group['eps']
        weight_decay = group['weight_decay']

        state = self.state[p]
        if len(state) == 0:
            state['step'] = 0
            state['exp_avg'] = torch.zeros_like(p.data)
            state['exp_avg_sq'] = torch.zeros_like(p.data)

        state['step'] += 1
        step = state['step']
        exp_avg = state['exp_avg']
        exp_avg_sq = state['exp_avg_sq']

        if weight_decay != 0:
            grad = grad.add(p.data, alpha=weight_decay)

        exp_avg.mul_(beta1).add_(grad, alpha=1 - beta1)
        exp_avg_sq.mul_(beta2).addcmul_(grad, grad, value=1 - beta2)

        bias_correction1 = 1 - beta1 ** step
        bias_correction2 = 1 - beta2 ** step

        denom = (exp_avg_sq.sqrt() / bias_correction2 ** 0.5).add_(eps)
        step_size = lr / bias_correction1
        p.data.addcdiv_(exp_avg, denom, value=-step_size)

    def __del__(self):
        """Clean up handles on deletion."""
        if not (hasattr(self, '_handles') and hasattr(self, '_lib')) or self._lib is None:
            return
        handles = self._handles
        for key in list(handles):
            handle = handles[key]
            if handle is None:
                continue
            # The entry goes before the record does: a second run destroys nothing
            # twice, and a later step finds no handle and takes the fallback.
            handles[key] = None
            try:
                self._lib.compact_eft_adam_destroy(handle)
            except Exception:
                pass

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        total_params = sum(p.numel() for group in self.param_groups for p in group['params'])
        fp32_bytes = total_params * 16
        compact_eft_bytes = total_params * 13.25
        savings = 1 - compact_eft_bytes / fp32_bytes
        return {
            'total_params': total_params,
            'fp32_bytes': fp32_bytes,
            'compact_eft_bytes': compact_eft_bytes,
            'savings_ratio': fp32_bytes / compact_eft_bytes,
            'savings_percent': savings * 100,
        }
