"""Builds the extension through CMake (python/CMakeLists.txt), which takes the
library's sources from the repository's own build description."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
HEADER = HERE.parent / "include" / "vesk_native.h"


def library_version() -> str:
    text = HEADER.read_text()
    parts = [re.search(rf"#define VESK_NATIVE_VERSION_{p} (\d+)", text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        config = "Debug" if self.debug else "Release"
        args = [
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DCMAKE_BUILD_TYPE={config}",
            f"-DVESK_PYTHON_OUTPUT_DIR={target.parent}",
        ]
        if shutil.which("ninja"):
            args.append("-GNinja")
        # Extra configure arguments, e.g. -DVESK_WARNINGS_AS_ERRORS=ON.
        args += os.environ.get("VESK_CMAKE_ARGS", "").split()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(build_dir), *args], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_vesk", "-j", jobs],
                       check=True)
        if not target.exists():
            raise RuntimeError(f"CMake did not produce {target}")


setup(
    version=library_version(),
    ext_modules=[CMakeExtension("vesk._vesk")],
    cmdclass={"build_ext": CMakeBuild},
)
