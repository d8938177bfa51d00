"""The main job: trains a small regression model with CompactEFTAdam on whatever device
is present and reports the path its parameters took, the loss curve's endpoints and
the optimizer's memory figures."""

import torch

import kestravine
from kestravine.torch import CompactEFTAdam

STEPS = 300


def describe_path(optimizer, device):
    handles = list(optimizer._handles.values())
    native = sum(handle is not None for handle in handles)
    if native == len(handles):
        return f"native: kestravine_compact_eft on {torch.cuda.get_device_name(device)}"
    if device.type != "cuda":
        reason = "no CUDA device"
    elif optimizer._lib is None:
        reason = "kestravine_compact_eft could not be loaded"
    else:
        reason = "the library refused a parameter"
    if native == 0:
        return f"PyTorch fallback ({reason})"
    return f"mixed: {native} of {len(handles)} parameters native, the rest fallback ({reason})"


def main() -> None:
    # The model is tiny: more threads than one only add synchronisation.
    torch.set_num_threads(1)
    device = torch.device("cuda" if torch.cuda.is_available() else "cpu")
    generator = torch.Generator().manual_seed(0)
    inputs = torch.randn(512, 16, generator=generator)
    targets = torch.sin(inputs @ torch.randn(16, 1, generator=generator))
    targets += 0.05 * torch.randn(512, 1, generator=generator)
    inputs, targets = inputs.to(device), targets.to(device)

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(16, 64), torch.nn.Tanh(),
                                torch.nn.Linear(64, 1)).to(device)
    optimizer = CompactEFTAdam(model.parameters(), lr=1e-2)
    loss_fn = torch.nn.MSELoss()

    losses = []
    for _ in range(STEPS):
        optimizer.zero_grad()
        loss = loss_fn(model(inputs), targets)
        loss.backward()
        optimizer.step()
        losses.append(loss.item())

    print(f"kestravine {kestravine.__version__}: CompactEFTAdam, {STEPS} steps on {device.type}")
    print(f"path: {describe_path(optimizer, device)}")
    print(f"loss: {losses[0]:.6f} (step 1) -> {losses[-1]:.6f} (step {STEPS})")
    print("memory_savings():")
    for key, value in optimizer.memory_savings().items():
        print(f"  {key}: {value}")


if __name__ == "__main__":
    main()
