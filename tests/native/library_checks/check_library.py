#!/usr/bin/env python3
"""Inspects a built native library: its exports and, for a GPU build, its device image.

Exit status 0 when every check passes, 1 with the failures listed, 77 when a GPU
check cannot run because cuobjdump is missing.
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

SKIPPED = 77


def run(*cmd: str) -> str:
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def exported_names(version_script: Path) -> set[str]:
    text = version_script.read_text()
    globals_block = re.search(r"global:(.*?)local:", text, re.S)
    return set(re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*;", globals_block.group(1)))


def defined_dynamic_symbols(library: Path) -> set[str]:
    names = set()
    for line in run("nm", "-D", "--defined-only", str(library)).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def check_exports(library: Path, version_script: Path) -> list[str]:
    expected = exported_names(version_script)
    actual = defined_dynamic_symbols(library)
    failures = []
    if actual - expected:
        failures.append(f"exports beyond the C interface: {sorted(actual - expected)}")
    if expected - actual:
        failures.append(f"missing exports: {sorted(expected - actual)}")
    return failures


# nvcc's module constructor and the runtime entry points it calls to register the
# device image, its kernels and constant variables, and to unregister it at exit.
REGISTRATION_SYMBOLS = ("__cudaRegisterAll", "__cudaRegisterFatBinary", "__cudaRegisterFunction",
                        "__cudaRegisterVar", "__cudaRegisterFatBinaryEnd", "__cudaUnregisterFatBinary")


def check_registration(library: Path) -> list[str]:
    symbols = run("nm", str(library))
    return [f"no {name} in the host image: the device module is not registered at load"
            for name in REGISTRATION_SYMBOLS if name not in symbols]


def split_by_arch(listing: str) -> dict[str, list[str]]:
    """Splits cuobjdump output into the sections of each embedded cubin, by arch."""
    sections: dict[str, list[str]] = {}
    current = None
    for line in listing.splitlines():
        match = re.match(r"arch = (sm_\d+)", line.strip())
        if match:
            current = sections.setdefault(match.group(1), [])
        elif current is not None:
            current.append(line)
    return sections


def check_device_image(library: Path, cuobjdump: str, archs: list[str],
                       kernels: list[str], constants: list[str],
                       shared_memory_kernels: list[str] = ()) -> list[str]:
    failures = check_registration(library)
    elf = set(re.findall(r"\.(sm_\d+)\.cubin", run(cuobjdump, "--list-elf", str(library))))
    wanted = {f"sm_{a}" for a in archs}
    if elf != wanted:
        failures.append(f"machine code for {sorted(elf)}, expected {sorted(wanted)}")
    ptx = run(cuobjdump, "--list-ptx", str(library))
    if "PTX file" in ptx:
        failures.append(f"PTX present:\n{ptx}")

    symbols = split_by_arch(run(cuobjdump, "-symbols", str(library)))
    for arch in sorted(wanted):
        lines = "\n".join(symbols.get(arch, []))
        entries = re.findall(r"FUNC\s+GLOBAL\s+\S+\s+ENTRY\s+(\S+)", lines)
        objects = re.findall(r"OBJECT\s+\S+\s+\S+\s+\S+\s+(\S+)$", lines, re.M)
        for kernel in kernels:
            if not any(kernel in e for e in entries):
                failures.append(f"{arch}: kernel {kernel} not in the device image")
        for extra in entries if kernels else []:
            if not any(k in extra for k in kernels):
                failures.append(f"{arch}: unexpected kernel {extra}")
        for table in constants:
            if not any(table in o for o in objects):
                failures.append(f"{arch}: constant table {table} not in the device image")

    for arch, lines in split_by_arch(run(cuobjdump, "-res-usage", str(library))).items():
        for function, usage in re.findall(r"Function (\S+):\s*\n\s*(.*)", "\n".join(lines)):
            local = re.search(r"LOCAL:(\d+)", usage)
            stack = re.search(r"STACK:(\d+)", usage)
            if (local and int(local.group(1))) or (stack and int(stack.group(1))):
                failures.append(f"{arch}: {function} uses local memory or spills ({usage.strip()})")
            # Tiled kernels stage their operands in shared memory.
            shared = re.search(r"SHARED:(\d+)", usage)
            if any(k in function for k in shared_memory_kernels) and not (shared and int(shared.group(1))):
                failures.append(f"{arch}: {function} uses no shared memory ({usage.strip()})")
            print(f"{arch} {function}: {usage.strip()}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("library", type=Path)
    parser.add_argument("--exports", type=Path, required=True, help="the library's version script")
    parser.add_argument("--cuobjdump", default="", help="empty for a host build")
    parser.add_argument("--gpu", action="store_true", help="inspect the device image too")
    parser.add_argument("--archs", default="", help="compute capabilities, e.g. '75;80;86'")
    parser.add_argument("--kernels", default="")
    parser.add_argument("--constants", default="")
    parser.add_argument("--shared-memory-kernels", default="", help="kernels that must use shared memory")
    args = parser.parse_args()

    failures = check_exports(args.library, args.exports)
    if args.gpu:
        if not args.cuobjdump:
            print("cuobjdump not found: device image not inspected")
            return SKIPPED if not failures else 1
        split = lambda s: [x for x in re.split(r"[;,]", s) if x]
        archs = [a.removesuffix("-real") for a in split(args.archs)]
        failures += check_device_image(args.library, args.cuobjdump, archs,
                                       split(args.kernels), split(args.constants),
                                       split(args.shared_memory_kernels))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
