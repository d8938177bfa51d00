"""The main job: reports what was built."""

import importlib.util
import pathlib

import kestravine


def main() -> None:
    print(f"kestravine {kestravine.__version__}")
    spec = importlib.util.find_spec("kestravine.torch")
    libdir = pathlib.Path(spec.submodule_search_locations[0]) / "lib"
    libs = sorted(p.name for p in libdir.glob("*.so")) if libdir.is_dir() else []
    print("GPU libraries:", ", ".join(libs) if libs else "none (no nvcc at build time)")


if __name__ == "__main__":
    main()
