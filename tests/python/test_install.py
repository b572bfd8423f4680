"""The package installs as its users install it, and reads from there: cmake --install
into a prefix (with the metadata pip reads), and pip install ./python offline into
a fresh venv and into Debian's interpreter."""

import concurrent.futures
import glob
import os
import re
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


INSTALLS = ["venv", "venv, no build isolation", "venv, editable", "Debian's interpreter"]
PACKAGE = os.path.join(SOURCE, "python")


def pip_install(how, folder):
    """(interpreter, where the package went, environment, pip's run) of one way of installing."""
    # No index: the build must need nothing fetched. The installs run side by
    # side, two compilers each, unoptimised: the route is what is tested.
    env = without_build(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                        DBFIO_BUILD_JOBS="2", CXXFLAGS="-O0")
    if how.startswith("venv"):
        venv = folder / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                       check=True, capture_output=True)
        python, where = str(venv / "bin" / "python"), venv
        options = ["--no-build-isolation"] if "no build isolation" in how else []
        if "editable" in how:
            options, where = ["--editable"], PACKAGE
    else:
        # The system's own interpreter refuses pip (PEP 668) without
        # --break-system-packages; --prefix keeps the install in the test's folder.
        python, where = sys.executable, folder / "prefix"
        options = ["--break-system-packages", "--prefix", str(where)]
    done = subprocess.run([python, "-m", "pip", "install", *options, PACKAGE], env=env,
                          capture_output=True, text=True, cwd=folder)
    return python, where, env, done


@pytest.fixture(scope="module")
def pip_installs(tmp_path_factory):
    before = sorted(os.listdir(PACKAGE))
    built_in_place = sorted(glob.glob(os.path.join(PACKAGE, "dbfio", "_dbfio*")))
    folders = {how: tmp_path_factory.mktemp("pip") for how in INSTALLS}
    try:
        with concurrent.futures.ThreadPoolExecutor(len(INSTALLS)) as pool:
            runs = dict(zip(INSTALLS, pool.map(lambda how: pip_install(how, folders[how]),
                                               INSTALLS)))
        yield {how: (*runs[how], folders[how]) for how in INSTALLS}, before
    finally:
        # An editable install builds the extension into the package's folder,
        # as setup.py build_ext --inplace does; one built there before stays.
        for path in glob.glob(os.path.join(PACKAGE, "dbfio", "_dbfio*")):
            if path not in built_in_place:
                os.remove(path)


@pytest.mark.parametrize("how", INSTALLS)
def test_pip_installs_the_package_offline(pip_installs, how):
    """pip install ./python as the README says it; pip show knows the package, which reads."""
    runs, before = pip_installs
    python, where, env, done, folder = runs[how]
    assert done.returncode == 0, done.stdout + done.stderr
    if not how.startswith("venv"):
        sites = glob.glob(str(where / "**" / "dbfio-*.dist-info"), recursive=True)
        assert len(sites) == 1, sites
        env = dict(env, PYTHONPATH=os.path.dirname(sites[0]))
    described = shown(python, env)
    assert (described["Name"], described["Version"]) == ("dbfio", dbfio.__version__)
    location = described["Editable project location" if "editable" in how else "Location"]
    assert location.startswith(str(where)), described
    assert described["Requires"] == "numpy"
    reads_from(python, where, folder, env)
    # The build is done in a folder of its own: nothing is left in the source tree.
    assert sorted(os.listdir(PACKAGE)) == before


def test_pip_builds_from_every_layer_cmake_builds():
    """The backend lists the library's folders itself; a layer CMake adds must be in it,
    or the pip-built extension would miss that layer's code."""
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    kept, sys.dont_write_bytecode = sys.dont_write_bytecode, True  # no __pycache__ in the tree
    try:
        import build_dbfio
    finally:
        sys.path.pop(0)
        sys.dont_write_bytecode = kept
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as listing:
        layers = re.findall(r"^dbf_add_layer\((\w+)", listing.read(), re.M)
    assert len(layers) > 3  # the calls were found
    assert sorted(build_dbfio.LIBRARY) == sorted(layers)
