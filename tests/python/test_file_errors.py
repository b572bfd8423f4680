"""A missing file, a folder and a file that may not be read or written raise
Python's own FileNotFoundError, IsADirectoryError and PermissionError, which
are dbfio.Error too, with the library's code, errno and the file's name."""

import errno
import json
import os
import pwd
import subprocess
import sys
import tempfile

import pandas as pd
import pytest

import dbfio
from dbfio._errors import CODES

CALLS = {
    "read": lambda path: dbfio.read(path),
    "read chunks": lambda path: dbfio.read(path, chunksize=10),
    "info": lambda path: dbfio.info(path),
    "read_columns": lambda path: dbfio.read_columns(path),
    "iter_batches": lambda path: dbfio.iter_batches(path),
    "write": lambda path: dbfio.write(pd.DataFrame({"A": [1]}), path),
}
KINDS = {
    "missing": (FileNotFoundError, dbfio.FileNotFound, "IoFileNotFound", errno.ENOENT),
    "folder": (IsADirectoryError, dbfio.IsADirectory, "IoIsDirectory", errno.EISDIR),
    "denied": (PermissionError, dbfio.PermissionDenied, "IoAccessDenied", errno.EACCES),
}


def check(error, kind, path):
    builtin, ours, code, number = KINDS[kind]
    assert isinstance(error, builtin) and isinstance(error, dbfio.Error), repr(error)
    assert type(error) is ours
    assert (error.code, error.errno, error.filename) == (CODES[code], number, str(path))
    # The message is the command's, with the path, not OSError's "[Errno n]".
    assert str(error).startswith(f"{path}: ") and "Errno" not in str(error), str(error)


@pytest.mark.parametrize("call", CALLS, ids=str)
@pytest.mark.parametrize("kind, where", [
    ("missing", "missing.dbf"),
    ("missing", "no folder/t.dbf"),
    ("folder", "."),
])
def test_missing_files_and_folders_raise_pythons_own_errors(tmp_path, call, kind, where):
    path = os.path.normpath(tmp_path / where)
    if call == "write" and where == "missing.dbf":
        CALLS[call](path)  # a new file in a folder that is there: written
        assert dbfio.read(path)["A"].tolist() == [1]
        return
    if kind == "folder" and call != "write":
        (tmp_path / "t.dbf").write_bytes(b"")  # a folder that holds a table is still no table
    with pytest.raises(KINDS[kind][0]) as raised:
        CALLS[call](path)
    check(raised.value, kind, path)


DENIED_CHILD = """
import json, sys
import pandas as pd
import dbfio
out = {}
for name, call in [("read", lambda p: dbfio.read(p)), ("info", lambda p: dbfio.info(p)),
                   ("read_columns", lambda p: dbfio.read_columns(p)),
                   ("iter_batches", lambda p: dbfio.iter_batches(p)),
                   ("write", lambda p: dbfio.write(pd.DataFrame({"A": [1]}), p + ".new"))]:
    try:
        call(sys.argv[1])
        out[name] = None
    except Exception as error:
        out[name] = [type(error).__name__, isinstance(error, PermissionError),
                     isinstance(error, dbfio.Error), error.code, error.errno, error.filename]
print(json.dumps(out))
"""


def test_a_file_that_may_not_be_read_or_written_raises_permission_error(small):
    """Run by another user, as root reads every file: a table it may not read, in
    a folder it may not write."""
    folder = tempfile.mkdtemp(prefix="dbfio-denied-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "t.dbf")
        with open(small, "rb") as source, open(path, "wb") as out:
            out.write(source.read())
        os.chmod(path, 0)
        user = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else None
        done = subprocess.run([sys.executable, "-c", DENIED_CHILD, path], user=user,
                              capture_output=True, text=True, cwd=folder)
        assert done.returncode == 0, done.stderr
        got = json.loads(done.stdout)
    finally:
        os.chmod(folder, 0o700)
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    code, number = CODES["IoAccessDenied"], errno.EACCES
    assert got == {
        "read": ["PermissionDenied", True, True, code, number, path],
        "info": ["PermissionDenied", True, True, code, number, path],
        "read_columns": ["PermissionDenied", True, True, code, number, path],
        "iter_batches": ["PermissionDenied", True, True, code, number, path],
        "write": ["PermissionDenied", True, True, code, number, path + ".new"],
    }


def test_other_failures_stay_plain_errors(tmp_path):
    not_a_table = tmp_path / "text.dbf"
    not_a_table.write_bytes(b"not a table at all" * 4)
    with pytest.raises(dbfio.NotATable) as raised:
        dbfio.read(not_a_table)
    assert not isinstance(raised.value, OSError)
    # A file where a folder should be: the library's "path not found", no
    # Python class of its own.
    with pytest.raises(dbfio.Error) as raised:
        dbfio.read(not_a_table / "t.dbf")
    assert raised.value.code == CODES["IoPathNotFound"] and not isinstance(raised.value, OSError)
