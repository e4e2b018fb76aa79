#!/usr/bin/python3
"""Checks that includes point down the layers (docs/ARCHITECTURE.md):

- tools/, python/ and hdf5/ include nothing from src/: only their own files
  (those beside them and in their own include/ folder), the public headers in
  include/ and the container's public header;
- no file outside container/ includes a container header but the public ones
  (vesk_container.hpp and libveskc's veskc.h);
- container/capi/ (libveskc) includes of the container only its public header,
  like any other host;
- inside container/ (libveskc apart), a file includes only headers of its own
  floor or a lower one (CONTAINER_FLOORS), and every file there stands on a
  floor.

Reads the tracked C and C++ files as text; prints each offending line and
exits 1, or prints one line and exits 0.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PUBLIC_CONTAINER = "vesk_container.hpp"
PUBLIC_CONTAINER_HEADERS = {PUBLIC_CONTAINER, "veskc.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)

# container/'s floors, bottom first, by file name without its extension. Any
# of them may include the public header.
CONTAINER_FLOORS = [
    # errors, buffers, hashes, reads from a source, the option rules
    ("errors", "buffer", "hash", "io", "options"),
    # the byte layout, and the largest container an input can give
    ("format", "bound"),
    # one block or one pass: reading in order, the index (and the members it
    # ends), Zstandard and the transforms, a block's frame made and undone,
    # the workers' count
    ("walker", "index", "members", "codec", "int_filter", "block_encode", "block_decode",
     "workers"),
    # the pipelines and what callers reach
    ("reader", "writer", "range_reader", "list", "pipeline"),
]
FLOOR = {name: level for level, names in enumerate(CONTAINER_FLOORS) for name in names}


def on_a_floor(rel):
    """Whether `rel` is a file of container/ that must stand on a floor."""
    return rel.parts[0] == "container" and rel.parts[1] not in ("include", "capi")


def floor_fault(rel, name):
    """What is wrong with `rel`, on a floor, including `name`; or None."""
    if name == PUBLIC_CONTAINER or not (ROOT / "container" / name).is_file():
        return None
    stem = pathlib.PurePath(name).stem
    if stem not in FLOOR:
        return None  # reported as a file of its own
    if FLOOR[stem] > FLOOR[rel.stem]:
        return f"floor {FLOOR[stem]} ({stem}) is above floor {FLOOR[rel.stem]} ({rel.stem})"
    return None


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "-z", "--", *patterns], cwd=ROOT, check=True,
                         capture_output=True).stdout
    return [ROOT / p for p in out.decode().split("\0") if p]


def main():
    sources = tracked("*.c", "*.h", "*.cpp", "*.hpp")
    # Every folder of container/ could be on an include path.
    container_dirs = {p.parent for p in sources if p.is_relative_to(ROOT / "container")}

    def container_private(name):
        hits = [d / name for d in container_dirs if (d / name).is_file()]
        return any(h.name not in PUBLIC_CONTAINER_HEADERS for h in hits)
    public_headers = {p.name for p in (ROOT / "include").glob("*.h")}
    faults = []
    for path in sources:
        rel = path.relative_to(ROOT)
        top = rel.parts[0]
        floored = on_a_floor(rel)
        if floored and rel.stem not in FLOOR:
            faults.append(f"{rel}: stands on no floor of CONTAINER_FLOORS")
            floored = False
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1)
            where = f"{rel}:{number}: {line.strip()}"
            own = ".." not in name and ((path.parent / name).is_file()
                                        or (ROOT / top / "include" / name).is_file())
            if top != "container" and not own and container_private(name):
                faults.append(f"{where}: only {PUBLIC_CONTAINER} is public")
            fault = floor_fault(rel, name) if floored else None
            if fault:
                faults.append(f"{where}: {fault}")
            if rel.parts[:2] == ("container", "capi") and not (path.parent / name).is_file() \
                    and name not in PUBLIC_CONTAINER_HEADERS:
                faults.append(f"{where}: libveskc sees the container through its public header")
            if top in ("tools", "python", "hdf5"):
                if not (own or name in public_headers or name == PUBLIC_CONTAINER):
                    faults.append(f"{where}: tools/, python/ and hdf5/ reach the library "
                                  "through include/ and the container through its public header")
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    print(f"layers: {len(sources)} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
