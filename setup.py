"""Builds the Python package lmolefio: its Python files from python/lmolefio, its native module
through the project's own CMake build (python/CMakeLists.txt), which also gives the shared library
the module loads from beside it."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(lmolefio VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    """Configures the project with only the library, the C++ interface and the Python module,
    builds the module and copies it, with the shared library, where setuptools wants it."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DLMOLEFIO_BUILD_PYTHON=ON", "-DLMOLEFIO_BUILD_TESTS=OFF",
                     "-DLMOLEFIO_BUILD_TOOLS=OFF", "-DLMOLEFIO_BUILD_BENCH=OFF",
                     "-DPython_EXECUTABLE=" + sys.executable]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "--build", build, "--target", "_lmolefio", "-j", jobs],
                       check=True)
        with open(os.path.join(build, "python", "native_files.txt")) as f:
            module, library = f.read().split()
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(module, target)
        shutil.copyfile(library, os.path.join(os.path.dirname(target), os.path.basename(library)))


setup(
    version=version(),
    packages=["lmolefio"],
    package_dir={"": "python"},
    package_data={"lmolefio": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("lmolefio._lmolefio", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
