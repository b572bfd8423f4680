"""The status codes and the version as the package takes them from the library.

Both are written once in the C++ sources (platform/codes.def, dbf/version.h);
these tests check that the package, the command, the SQLite module and the
build all say the same.
"""

import os
import re
import sqlite3
import subprocess
import sys

import pytest

import dbfio
from dbfio import _dbfio, _errors
from conftest import SOURCE, run_command

BUILD = os.environ.get("DBFIO_BUILD")


def header_version():
    with open(os.path.join(SOURCE, "dbf", "version.h"), encoding="utf-8") as header:
        parts = dict(re.findall(r"^#define DBF_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", header.read(),
                                re.M))
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


def listed_codes():
    """(name, number, class name) of every entry of the library's list of codes."""
    with open(os.path.join(SOURCE, "platform", "codes.def"), encoding="utf-8") as listing:
        return [(name, int(number), class_name) for name, number, class_name in re.findall(
            r"^DBF_\w+_CODE\((\w+), (\d+), (\w+),", listing.read(), re.M)]


def test_every_code_of_the_list_has_its_class_and_text():
    listed = listed_codes()
    assert len(listed) > 40  # the list was read, not an empty match
    assert _errors.CODES == {name: number for name, number, _ in listed}
    for name, number, class_name in listed:
        cls = getattr(dbfio, class_name)
        assert issubclass(cls, dbfio.Error), name
        error = _errors.make(number, "message", None, None, None, None, False)
        assert type(error) is cls, name
        assert (error.code, str(error)) == (number, "message")
        text = _dbfio.status_text(number)
        assert text and text != "Unknown status", name


@pytest.mark.parametrize("code, cls", [
    (_errors.CODES["ErrNotDbf"], dbfio.NotATable),
    (_errors.CODES["ErrBadField"], dbfio.NotATable),
    (_errors.CODES["IoFileInUse"], dbfio.InUse),
    (_errors.CODES["ErrNoSuchField"], dbfio.Error),
    (160, dbfio.Error),  # a number no code has
])
def test_codes_raise_the_classes_they_always_raised(code, cls):
    assert type(_errors.make(code, "m", None, None, None, None, False)) is cls
    # An invalid value is its own class, whatever its code.
    assert type(_errors.make(code, "m", 1, "F", "r", b"x", True)) is dbfio.InvalidValue


def test_the_package_the_command_the_module_and_the_build_report_one_version():
    version = header_version()
    assert dbfio.__version__ == version
    done = run_command("--version")
    assert (done.returncode, done.stdout, done.stderr) == (0, f"dbf {version}\n".encode(), b"")
    setup = subprocess.run([sys.executable, "setup.py", "--version"], capture_output=True,
                           cwd=os.path.join(SOURCE, "python"))
    assert setup.stdout.decode().strip().splitlines()[-1] == version
    if BUILD is None:
        pytest.skip("DBFIO_BUILD names no build folder")
    with open(os.path.join(BUILD, "dbfConfigVersion.cmake"), encoding="utf-8") as config:
        assert f'set(PACKAGE_VERSION "{version}")' in config.read()
    module = os.path.join(BUILD, "sqlite", "libdbfsqlite.so")
    if os.path.exists(module):
        db = sqlite3.connect(":memory:")
        db.enable_load_extension(True)
        db.load_extension(module)
        assert db.execute("SELECT dbf_version()").fetchone() == (version,)
        db.close()
