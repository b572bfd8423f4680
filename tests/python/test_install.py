"""The package installs as its users install it, and reads from there: cmake --install
into a prefix (with the metadata pip reads), and pip install ./python offline into
a fresh venv and into Debian's interpreter."""

import glob
import os
import subprocess
import sys

import pytest

import dbfio
from conftest import SMALL, SOURCE

READS = ("import sys, dbfio; print(dbfio.__file__); print(dbfio.__version__); "
         "print(len(dbfio.read(sys.argv[1], invalid='null')))")


def without_build(**extra):
    """The environment without the build's PYTHONPATH: the installed package, not the built one."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(extra)
    return env


def reads_from(python, where, cwd, env):
    # -B: an editable install imports from the source tree, which keeps no __pycache__.
    done = subprocess.run([python, "-B", "-W", "ignore", "-c", READS, SMALL], env=env, cwd=cwd,
                          capture_output=True, text=True, check=True)
    path, version, rows = done.stdout.split()
    assert path.startswith(str(where)) and version == dbfio.__version__ and rows == "6", (
        path, version, rows)


def shown(python, env):
    """What pip show says of dbfio, as a dict."""
    done = subprocess.run([python, "-m", "pip", "show", "-f", "dbfio"], env=env,
                          capture_output=True, text=True, check=True)
    fields, files = {}, []
    for line in done.stdout.splitlines():
        if line.startswith("  "):
            files.append(line.strip())
        elif ": " in line or line.endswith(":"):
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    fields["files"] = files
    return fields


def test_an_installed_package_reads_and_pip_knows_it(tmp_path):
    build, cmake = os.environ.get("DBFIO_BUILD"), os.environ.get("DBFIO_CMAKE")
    if not build or not cmake:
        pytest.skip("DBFIO_BUILD and DBFIO_CMAKE name no build")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    found = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("dbfio/__init__.py"))
    version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
    assert len(found) == 1 and found[0].startswith(f"lib/{version}/"), found
    site = prefix / os.path.dirname(os.path.dirname(found[0]))
    env = without_build(PYTHONPATH=str(site))
    reads_from(sys.executable, prefix, tmp_path, env)
    described = shown(sys.executable, env)
    assert (described["Name"], described["Version"], described["Location"]) == (
        "dbfio", dbfio.__version__, str(site))
    # Its record names every file of the package and of its metadata, and nothing else.
    installed = sorted(str(p.relative_to(site)) for p in site.rglob("*") if p.is_file())
    assert sorted(described["files"]) == installed, (described["files"], installed)


@pytest.mark.parametrize("how", ["venv", "venv, no build isolation", "venv, editable",
                                 "Debian's interpreter"])
def test_pip_installs_the_package_offline(tmp_path, how):
    """pip install ./python as the README says it, with no index to fetch from:
    the build needs nothing but the compiler."""
    package = os.path.join(SOURCE, "python")
    before = sorted(os.listdir(package))
    built_in_place = sorted(glob.glob(os.path.join(package, "dbfio", "_dbfio*")))
    env = without_build(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    if how.startswith("venv"):
        venv = tmp_path / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                       check=True, capture_output=True)
        python = str(venv / "bin" / "python")
        where = venv
        options = ["--no-build-isolation"] if "no build isolation" in how else []
        if "editable" in how:
            options, where = ["--editable"], package
    else:
        # The system's own interpreter refuses pip (PEP 668) without
        # --break-system-packages; --prefix keeps the install in the test's folder.
        python = sys.executable
        where = tmp_path / "prefix"
        options = ["--break-system-packages", "--prefix", str(where)]
    try:
        installed(python, options, package, where, how, env, tmp_path)
    finally:
        # An editable install builds the extension into the package's folder,
        # as setup.py build_ext --inplace does; one built there before stays.
        for path in glob.glob(os.path.join(package, "dbfio", "_dbfio*")):
            if path not in built_in_place:
                os.remove(path)
    # The build is done in a folder of its own: nothing is left in the source tree.
    assert sorted(os.listdir(package)) == before


def installed(python, options, package, where, how, env, tmp_path):
    done = subprocess.run([python, "-m", "pip", "install", *options, package], env=env,
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    if not how.startswith("venv"):
        sites = glob.glob(str(where / "**" / "dbfio-*.dist-info"), recursive=True)
        assert len(sites) == 1, sites
        env["PYTHONPATH"] = os.path.dirname(sites[0])
    described = shown(python, env)
    assert (described["Name"], described["Version"]) == ("dbfio", dbfio.__version__)
    location = described["Editable project location" if "editable" in how else "Location"]
    assert location.startswith(str(where)), described
    assert described["Requires"] == "numpy"
    reads_from(python, where, tmp_path, env)
