#!/usr/bin/python3
"""Checks that includes point down the layers (docs/ARCHITECTURE.md):

- tools/, python/ and hdf5/ include nothing from src/: only their own files
  (those beside them and in their own include/ folder), the public headers in
  include/ and the container's public header;
- no file outside container/ includes a container header but the public ones
  (vesk_container.hpp and libveskc's veskc.h);
- container/capi/ (libveskc) includes of the container only its public header,
  like any other host.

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
