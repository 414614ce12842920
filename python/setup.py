"""Builds libcost_terms.so from the repository's sources with CMake and ships
it inside the package, so the wheel is tied to this platform.  A library
already copied into cost_terms/ is shipped as it is, and CMake is not needed.

The package version is the library's: COST_TERMS_VERSION in src/cost_terms.h.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel

PYTHON_DIR = Path(__file__).resolve().parent
REPO_DIR = PYTHON_DIR.parent
HEADER = REPO_DIR / "src" / "cost_terms.h"
LIBRARY = "libcost_terms.so"
VERSION_FILE = "cost_terms_version.txt"
# Kept between builds so that a rebuild only relinks what changed.
DEFAULT_BUILD_DIR = REPO_DIR / "build" / "wheel"


def header_version():
    match = re.search(r'^#define\s+COST_TERMS_VERSION\s+"([^"]+)"', HEADER.read_text(), re.M)
    if match is None:
        raise RuntimeError(f"{HEADER}: no COST_TERMS_VERSION string")
    return match[1]


def build_library(build_dir):
    """The shared object built by CMake (library only), as a real file path."""
    if shutil.which("cmake") is None:
        raise RuntimeError("building the library needs CMake and a C++ compiler "
                           "(Debian: apt-get install cmake g++ ninja-build)")
    configure = ["cmake", "-S", str(REPO_DIR), "-B", str(build_dir),
                 "-DCMAKE_BUILD_TYPE=Release", "-DCOST_TERMS_BUILD_TESTS=OFF",
                 "-DCOST_TERMS_BUILD_BENCH=OFF", "-DCOST_TERMS_BUILD_EXAMPLES=OFF"]
    if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "cost_terms",
                    "-j", jobs], check=True)
    return (build_dir / "src" / LIBRARY).resolve()


class BuildWithLibrary(build_py):
    def run(self):
        # The staging folder outlives a build: a module since moved or removed
        # would otherwise still go into the wheel.
        shutil.rmtree(Path(self.build_lib) / "cost_terms", ignore_errors=True)
        super().run()
        prebuilt = PYTHON_DIR / "cost_terms" / LIBRARY
        if prebuilt.is_file():  # copied in by hand, for a machine without CMake
            print(f"using the prebuilt {prebuilt} (remove it to build from the sources)")
            library = prebuilt.resolve()
        else:
            build_dir = Path(os.environ.get("COST_TERMS_BUILD_DIR", DEFAULT_BUILD_DIR))
            library = build_library(build_dir.resolve())
        target = Path(self.build_lib) / "cost_terms"
        target.mkdir(parents=True, exist_ok=True)
        # One real file under the name the loader is asked for; no symlinks in a wheel.
        shutil.copyfile(library, target / LIBRARY)
        recorded = library.parent / VERSION_FILE
        if recorded.is_file():
            shutil.copyfile(recorded, target / VERSION_FILE)
        else:
            (target / VERSION_FILE).write_text(header_version() + "\n")


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """The library is called through ctypes: any Python 3, this platform only."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(version=header_version(), distclass=BinaryDistribution,
      cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel},
      # setuptools' own staging goes to the git-ignored build folder too.
      options={"build": {"build_base": str(REPO_DIR / "build" / "python")}})
