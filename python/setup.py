"""Builds dbfio without CMake: pip install ./python (from a checkout of the repository).

The extension is compiled from the library's sources and the command's code
beside this folder; pybind11's headers come from the pybind11 package (pip
fetches it for the build) or from the system (Debian's pybind11-dev).
"""

import glob
import os
import re

from setuptools import Extension, setup

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
LIBRARY = ["dbf", "platform", "value", "memo", "report", "family"]
# The command's code without its argument parser (command.cc) and main.
SKIPPED = {os.path.join("cli", "command.cc"), os.path.join("cli", "main.cc")}

sources = [os.path.join("python", "dbfio.cc")]
for folder in LIBRARY + ["cli"]:
    for path in sorted(glob.glob(os.path.join(ROOT, folder, "*.cc"))):
        relative = os.path.relpath(path, ROOT)
        if relative not in SKIPPED:
            sources.append(relative)



def library_version():
    """major.minor.patch as dbf/version.h, the one place the version is written, gives it."""
    with open(os.path.join(ROOT, "dbf", "version.h"), encoding="utf-8") as header:
        parts = dict(re.findall(r"^#define DBF_VERSION_(MAJOR|MINOR|PATCH) (\d+)", header.read(), re.M))
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


include_dirs = [ROOT]
try:
    import pybind11

    include_dirs.append(pybind11.get_include())
except ImportError:
    pass  # the system's headers (/usr/include/pybind11)

setup(
    name="dbfio",
    version=library_version(),
    description="dBase tables (.dbf) straight into pandas and numpy, exactly",
    packages=["dbfio"],
    ext_modules=[
        Extension(
            "dbfio._dbfio",
            # setuptools takes sources relative to this folder.
            sources=[os.path.relpath(os.path.join(ROOT, s)) for s in sources],
            include_dirs=include_dirs,
            language="c++",
            extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden",
                                "-D_FILE_OFFSET_BITS=64"],
            extra_link_args=["-pthread"],
        )
    ],
    install_requires=["numpy"],
    extras_require={"pandas": ["pandas"]},
    python_requires=">=3.9",
)
