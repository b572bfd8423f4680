"""Builds dbfio with setuptools, in place: python3 setup.py build_ext --inplace.

pip install ./python uses build_dbfio.py instead (pyproject.toml), which
needs no setuptools; both take the sources and the version from it.
"""

import os
import sys

from setuptools import Extension, setup

sys.dont_write_bytecode = True  # no __pycache__ in the source tree for the import below
from build_dbfio import ROOT, SUMMARY, library_version, sources  # noqa: E402

include_dirs = [ROOT]
try:
    import pybind11

    include_dirs.append(pybind11.get_include())
except ImportError:
    pass  # the system's headers (/usr/include/pybind11)

setup(
    name="dbfio",
    version=library_version(),
    description=SUMMARY,
    packages=["dbfio"],
    ext_modules=[
        Extension(
            "dbfio._dbfio",
            # setuptools takes sources relative to this folder.
            sources=[os.path.relpath(os.path.join(ROOT, s)) for s in sources()],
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
