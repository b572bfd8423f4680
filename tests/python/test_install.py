"""cmake --install puts a package that imports and reads into the prefix, and nothing outside it."""

import os
import subprocess
import sys

import pytest

from conftest import SMALL


def test_an_installed_package_reads(tmp_path):
    build, cmake = os.environ.get("DBFIO_BUILD"), os.environ.get("DBFIO_CMAKE")
    if not build or not cmake:
        pytest.skip("DBFIO_BUILD and DBFIO_CMAKE name no build")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    found = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("dbfio/__init__.py"))
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    assert len(found) == 1 and found[0].startswith(f"lib/{version}/"), found
    env = dict(os.environ, PYTHONPATH=str(prefix / os.path.dirname(os.path.dirname(found[0]))))
    done = subprocess.run(
        [sys.executable, "-W", "ignore", "-c",
         "import sys, dbfio; print(dbfio.__file__); "
         "print(len(dbfio.read(sys.argv[1], invalid='null')))", SMALL],
        env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    where, rows = done.stdout.split()
    assert where.startswith(str(prefix)) and rows == "6", (where, rows)
