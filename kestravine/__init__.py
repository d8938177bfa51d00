"""kestravine: optimizers and tensor operations with error-free transformations."""

__version__ = "0.1.0"
