"""Float32 sums and dot products of a chosen condition number, and their exact values.

The product of two float32 values is exact in float64 (24 + 24 significant bits), and
math.fsum rounds a sum of float64 values correctly, so every reference here is the
exact result rounded once to float64.
"""

import math

import numpy as np

# Unit roundoff of float32.
U = 2.0 ** -24


def exact_sum(values):
    return math.fsum(np.asarray(values, dtype=np.float64).ravel())


def exact_dot(x, y):
    return math.fsum(np.asarray(x, dtype=np.float64) * np.asarray(y, dtype=np.float64))


def exact_matmul(a, b):
    """A @ B for float32 matrices, every element the exact dot product rounded once."""
    a64, b64 = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    out = np.zeros((a64.shape[0], b64.shape[1]))
    for i in range(out.shape[0]):
        for j in range(out.shape[1]):
            out[i, j] = math.fsum(a64[i] * b64[:, j])
    return out


def sum_condition(values):
    """Sum |x| / |sum x|: how much the sum cancels."""
    exact = exact_sum(values)
    return math.inf if exact == 0 else exact_sum(np.abs(values)) / abs(exact)


def dot_vectors(n, cond, rng):
    """float32 vectors x, y (n >= 6) whose dot product has about the condition number
    `cond` = 2 sum|x_i y_i| / |x . y|.

    The first half has random exponents up to half of log2(cond), the largest
    first; each element of the second half is chosen to cancel the exact dot product
    of the elements before it down to a value of falling exponent. A condition
    number of 1 is a dot product of positive vectors."""
    if cond <= 1:
        return (rng.random(n) + 0.5).astype(np.float32), (rng.random(n) + 0.5).astype(np.float32)
    b = math.log2(cond)
    half = n // 2
    x = np.empty(n, dtype=np.float32)
    y = np.empty(n, dtype=np.float32)
    exponents = np.rint(rng.random(half) * b / 2)
    exponents[0] = round(b / 2) + 1
    exponents[-1] = 0
    x[:half] = (2 * rng.random(half) - 1) * 2.0 ** exponents
    y[:half] = (2 * rng.random(half) - 1) * 2.0 ** exponents
    products = list(x[:half].astype(np.float64) * y[:half].astype(np.float64))
    for i, e in enumerate(np.rint(np.linspace(b / 2, 0, n - half)), start=half):
        x[i] = (2 * rng.random() - 1) * 2.0 ** e
        y[i] = ((2 * rng.random() - 1) * 2.0 ** e - math.fsum(products)) / float(x[i])
        products.append(float(x[i]) * float(y[i]))
    order = rng.permutation(n)
    return x[order], y[order]


def sum_values(n, cond, rng):
    """n (even) float32 values whose sum has about the condition number `cond`: the
    products of an ill-conditioned dot product, each split exactly into a float32
    leading part and a float32 remainder."""
    x, y = dot_vectors(n // 2, cond, rng)
    products = x.astype(np.float64) * y.astype(np.float64)
    high = products.astype(np.float32)
    low = (products - high.astype(np.float64)).astype(np.float32)
    values = np.concatenate([high, low])
    return values[rng.permutation(values.size)]


def cancelling_values(n, rng, scale):
    """n float32 values: pairs of large values and their negatives beside values of
    order one, so the sum cancels by about `scale` times n."""
    pairs = n // 3
    large = (rng.standard_normal(pairs) * scale).astype(np.float32)
    small = rng.standard_normal(n - 2 * pairs).astype(np.float32)
    values = np.concatenate([large, -large, small])
    return values[rng.permutation(n)]


def sum_error_bound(values, exact):
    """u |s| + n u^2 sum |x|: the error of a sum done in twice float32 precision and
    rounded."""
    return U * abs(exact) + values.size * U * U * exact_sum(np.abs(values))


def dot_error_bound(x, y, exact):
    """u |x . y| + K u^2 sum |x_i y_i|, for each element of a matrix product when x and
    y are a row and a column."""
    return U * abs(exact) + x.size * U * U * exact_dot(np.abs(x), np.abs(y))
