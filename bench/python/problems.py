"""The problems every optimizer is trained on, from the same starting weights and the
same batches.

A problem hands out its starting weights (float32 values, made in float64 from a
fixed seed), a loss of the weights at a given step (computed in the weights' dtype:
float32 for the optimizers compared, float64 for the reference replay) and the
figures that it reports at the end.
"""

import math

import torch
import torch.nn.functional as F


def _generator(seed):
    return torch.Generator().manual_seed(seed)


def _float64(weights):
    return [w.detach().to(torch.float64) for w in weights]


class Problem:
    name = ""
    title = ""
    steps = 0
    lr = {"adam": 1e-3, "sgd": 0.1}

    def initial(self):
        """Starting weights, float32 tensors in a fixed order."""
        raise NotImplementedError

    def loss(self, weights, step):
        raise NotImplementedError

    def figures(self, final, start, reference_final, reference_start):
        """Named end-of-run figures of a run whose weights went from `start` to
        `final` (the weights as the optimizer exposes them), beside the float64
        replay's."""
        return {}

    def checkpoints(self, count=25):
        every = max(1, self.steps // count)
        return sorted({*range(every, self.steps + 1, every), self.steps})


# ---- MLP on scikit-learn's bundled digits ---------------------------------------------------


class DigitsMLP(Problem):
    name = "digits"
    title = "MLP on digits"
    steps = 600
    batch = 64
    hidden = 128

    def __init__(self):
        from sklearn.datasets import load_digits

        digits = load_digits()
        x = torch.tensor(digits.data, dtype=torch.float64) / 16.0
        y = torch.tensor(digits.target, dtype=torch.long)
        order = torch.randperm(len(y), generator=_generator(0))
        held_out = len(y) // 5
        self.x_train, self.y_train = x[order[held_out:]], y[order[held_out:]]
        self.x_test, self.y_test = x[order[:held_out]], y[order[:held_out]]
        g = _generator(1)
        self.batches = [torch.randint(len(self.y_train), (self.batch,), generator=g)
                        for _ in range(self.steps)]

    def initial(self):
        g = _generator(2)
        d_in, h, d_out = self.x_train.shape[1], self.hidden, 10
        shapes = [(d_in, h, d_in), (h, None, d_in), (h, d_out, h), (d_out, None, h)]
        weights = []
        for rows, cols, fan_in in shapes:
            shape = (rows, cols) if cols else (rows,)
            w = (torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1) / math.sqrt(fan_in)
            weights.append(w.to(torch.float32))
        return weights

    def _logits(self, weights, x):
        w1, b1, w2, b2 = weights
        return torch.tanh(x.to(w1.dtype) @ w1 + b1) @ w2 + b2

    def loss(self, weights, step):
        index = self.batches[step]
        return F.cross_entropy(self._logits(weights, self.x_train[index]), self.y_train[index])

    def figures(self, final, start, reference_final, reference_start):
        with torch.no_grad():
            return {
                "train loss": F.cross_entropy(self._logits(final, self.x_train), self.y_train).item(),
                "held-out loss": F.cross_entropy(self._logits(final, self.x_test), self.y_test).item(),
            }


# ---- small character-level transformer --------------------------------------------------------


def bundled_text():
    """The Python reference's topic texts that the standard library ships for help(),
    joined in a fixed order: some 450 kB of English and code."""
    from pydoc_data.topics import topics

    return "\n".join(topics[key] for key in sorted(topics))


class CharTransformer(Problem):
    name = "transformer"
    title = "char transformer"
    steps = 300
    batch = 16
    context = 64
    width = 64
    heads = 4
    layers = 2
    evaluation_sequences = 64

    def __init__(self):
        text = bundled_text()
        alphabet = sorted(set(text))
        self.vocab = len(alphabet)
        codes = {c: i for i, c in enumerate(alphabet)}
        data = torch.tensor([codes[c] for c in text], dtype=torch.long)
        split = len(data) * 9 // 10
        self.train_data, self.test_data = data[:split], data[split:]
        g = _generator(3)
        self.batches = [self._starts(self.train_data, self.batch, g) for _ in range(self.steps)]
        self.train_eval = self._starts(self.train_data, self.evaluation_sequences, g)
        self.test_eval = self._starts(self.test_data, self.evaluation_sequences, g)
        self.text_chars = len(text)

    def _starts(self, data, count, g):
        return torch.randint(len(data) - self.context - 1, (count,), generator=g)

    def _windows(self, data, starts):
        offsets = torch.arange(self.context + 1)
        chunk = data[starts[:, None] + offsets[None, :]]
        return chunk[:, :-1], chunk[:, 1:]

    def names_and_shapes(self):
        d, f = self.width, 4 * self.width
        shapes = [("tok", (self.vocab, d)), ("pos", (self.context, d))]
        for layer in range(self.layers):
            shapes += [
                (f"{layer}.ln1.w", (d,)), (f"{layer}.ln1.b", (d,)),
                (f"{layer}.qkv", (d, 3 * d)), (f"{layer}.proj", (d, d)),
                (f"{layer}.ln2.w", (d,)), (f"{layer}.ln2.b", (d,)),
                (f"{layer}.fc1", (d, f)), (f"{layer}.fc1.b", (f,)),
                (f"{layer}.fc2", (f, d)), (f"{layer}.fc2.b", (d,)),
            ]
        shapes += [("lnf.w", (d,)), ("lnf.b", (d,))]
        return shapes

    def initial(self):
        g = _generator(4)
        weights = []
        for name, shape in self.names_and_shapes():
            if name.endswith(".w"):
                w = torch.ones(shape, dtype=torch.float64)
            elif name.endswith(".b"):
                w = torch.zeros(shape, dtype=torch.float64)
            else:
                w = torch.randn(shape, generator=g, dtype=torch.float64) * 0.02
            weights.append(w.to(torch.float32))
        return weights

    def _logits(self, weights, tokens):
        w = dict(zip((name for name, _ in self.names_and_shapes()), weights))
        d, h = self.width, self.heads
        batch, length = tokens.shape
        x = w["tok"][tokens] + w["pos"][:length]
        mask = torch.ones(length, length, dtype=torch.bool).triu(1)
        for layer in range(self.layers):
            p = f"{layer}."
            y = F.layer_norm(x, (d,), w[p + "ln1.w"], w[p + "ln1.b"])
            q, k, v = (y @ w[p + "qkv"]).split(d, dim=-1)
            q, k, v = (t.reshape(batch, length, h, d // h).transpose(1, 2) for t in (q, k, v))
            scores = (q @ k.transpose(-1, -2)) / math.sqrt(d // h)
            attention = scores.masked_fill(mask, float("-inf")).softmax(dim=-1)
            y = (attention @ v).transpose(1, 2).reshape(batch, length, d)
            x = x + y @ w[p + "proj"]
            y = F.layer_norm(x, (d,), w[p + "ln2.w"], w[p + "ln2.b"])
            x = x + F.gelu(y @ w[p + "fc1"] + w[p + "fc1.b"]) @ w[p + "fc2"] + w[p + "fc2.b"]
        x = F.layer_norm(x, (d,), w["lnf.w"], w["lnf.b"])
        return x @ w["tok"].T

    def _loss_on(self, weights, data, starts):
        inputs, targets = self._windows(data, starts)
        logits = self._logits(weights, inputs)
        return F.cross_entropy(logits.reshape(-1, self.vocab), targets.reshape(-1))

    def loss(self, weights, step):
        return self._loss_on(weights, self.train_data, self.batches[step])

    def figures(self, final, start, reference_final, reference_start):
        with torch.no_grad():
            return {
                "train loss": self._loss_on(final, self.train_data, self.train_eval).item(),
                "held-out loss": self._loss_on(final, self.test_data, self.test_eval).item(),
            }


# ---- probes of small updates and of weights that never see a gradient ------------------------


class SmallUpdateProbe(Problem):
    """Weights near 1 pulled towards targets a few thousandths away with lr 1e-5:
    each update is far below the FP16 and bfloat16 resolution near 1, and about 80
    float32 ulps."""

    name = "small-update"
    title = "small-update probe"
    steps = 400
    size = 4096
    lr = {"adam": 1e-5, "sgd": 1e-3}

    def __init__(self):
        g = _generator(5)
        self.start = (1.0 + (torch.rand(self.size, generator=g, dtype=torch.float64) - 0.5) * 0.02
                      ).to(torch.float32)
        self.target = self.start.to(torch.float64) + (
            torch.rand(self.size, generator=g, dtype=torch.float64) - 0.5) * 4e-3

    def initial(self):
        return [self.start.clone()]

    def _excess(self, w):
        return 0.5 * ((w.to(torch.float64) - self.target) ** 2).sum().item()

    def loss(self, weights, step):
        (w,) = weights
        return 0.5 * ((w - self.target.to(w.dtype)) ** 2).sum()

    def figures(self, final, start, reference_final, reference_start):
        return {"excess loss left": self._excess(final[0]) / self._excess(self.start)}


class SubUlpProbe(Problem):
    """Weights in [1, 2) under a constant gradient of +-1, so every Adam update is lr,
    here a quarter of the float32 ulp there: plain float32 arithmetic drops each one."""

    name = "sub-ulp"
    title = "sub-ulp updates"
    steps = 1000
    size = 4096
    lr = {"adam": 2.0 ** -25, "sgd": 2.0 ** -25}

    def __init__(self):
        g = _generator(6)
        self.start = (1.0 + torch.rand(self.size, generator=g, dtype=torch.float64) * 0.99
                      ).to(torch.float32)
        self.sign = torch.where(torch.rand(self.size, generator=g) < 0.5, -1.0, 1.0)

    def initial(self):
        return [self.start.clone()]

    def loss(self, weights, step):
        (w,) = weights
        return (w * self.sign.to(w.dtype)).sum()

    def figures(self, final, start, reference_final, reference_start):
        moved = final[0].to(torch.float64) - start[0].to(torch.float64)
        wanted = reference_final[0] - reference_start[0]
        return {"sub-ulp kept": (torch.dot(moved, wanted) / torch.dot(wanted, wanted)).item()}


class ZeroGradientDrift(Problem):
    """A quarter of the elements get an exactly zero gradient at every step, the rest a
    fresh random one; a weight that never sees a gradient should not move."""

    name = "zero-grad"
    title = "zero-gradient drift"
    steps = 2000
    size = 4096

    def __init__(self):
        g = _generator(7)
        self.start = torch.randn(self.size, generator=g, dtype=torch.float64).to(torch.float32)
        self.idle = torch.arange(self.size) % 4 == 0
        self.gradients = torch.randn(self.steps, self.size, generator=g, dtype=torch.float64)
        self.gradients[:, self.idle] = 0.0

    def initial(self):
        return [self.start.clone()]

    def loss(self, weights, step):
        (w,) = weights
        return (w * self.gradients[step].to(w.dtype)).sum()

    def figures(self, final, start, reference_final, reference_start):
        drift = (final[0].to(torch.float64) - start[0].to(torch.float64))[self.idle]
        return {"zero-grad drift mean": drift.mean().item(),
                "zero-grad drift max": drift.abs().max().item()}


def all_problems():
    return [DigitsMLP(), CharTransformer(), SmallUpdateProbe(), SubUlpProbe(), ZeroGradientDrift()]
