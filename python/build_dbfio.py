"""The build backend of dbfio (PEP 517): pip install ./python, from a checkout of the repository.

It needs nothing pip would fetch: the extension is compiled from the
library's sources and the command's code beside this folder by the
interpreter's own C++ compiler, on several processes, and the wheel is
written by hand. So the install works offline, with or without pip's build
isolation, in a venv or in the system's interpreter. pybind11's headers are
the system's (Debian: pybind11-dev) or, when importable, the pybind11
package's. CXX and CXXFLAGS in the environment override the compiler and
add flags; DBFIO_BUILD_JOBS sets how many compile at once.

Run as a script it writes the metadata folder cmake --install puts beside
the package: python3 build_dbfio.py dist-info FOLDER FILE...
"""

import base64
import concurrent.futures
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBRARY = ["dbf", "platform", "value", "memo", "report", "family", "scan", "cpp"]
# The command's code without its argument parser (command.cc) and main.
SKIPPED = {os.path.join("cli", "command.cc"), os.path.join("cli", "main.cc")}
PACKAGE_FILES = ["__init__.py", "_errors.py", "_write.py", "_arrow.py"]
SUMMARY = "dBase tables (.dbf) straight into pandas and numpy, exactly"


def library_version():
    """major.minor.patch as dbf/version.h, the one place the version is written, gives it."""
    with open(os.path.join(ROOT, "dbf", "version.h"), encoding="utf-8") as header:
        parts = dict(re.findall(r"^#define DBF_VERSION_(MAJOR|MINOR|PATCH) (\d+)", header.read(),
                                re.M))
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


def sources():
    """The extension's sources, relative to the repository's root."""
    found = [os.path.join("python", "dbfio.cc")]
    for folder in LIBRARY + ["cli"]:
        for path in sorted(glob.glob(os.path.join(ROOT, folder, "*.cc"))):
            relative = os.path.relpath(path, ROOT)
            if relative not in SKIPPED:
                found.append(relative)
    return found


def metadata_text():
    return "\n".join([
        "Metadata-Version: 2.1",
        "Name: dbfio",
        f"Version: {library_version()}",
        f"Summary: {SUMMARY}",
        "Requires-Python: >=3.9",
        "Requires-Dist: numpy",
        "Provides-Extra: pandas",
        'Requires-Dist: pandas; extra == "pandas"',
        "",
    ])


def _dist_info():
    return f"dbfio-{library_version()}.dist-info"


def _tag():
    """The wheel's tag: this interpreter and platform (the extension is built for them)."""
    python = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _wheel_text():
    return ("Wheel-Version: 1.0\nGenerator: build_dbfio\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")


def _include_dirs():
    dirs = [ROOT, sysconfig.get_paths()["include"]]
    try:
        import pybind11

        dirs.append(pybind11.get_include())
    except ImportError:
        pass  # the system's headers (/usr/include/pybind11)
    return dirs


def _compile(compiler, flags, source, objects):
    target = os.path.join(objects, source.replace(os.sep, "_") + ".o")
    done = subprocess.run(compiler + flags + ["-c", os.path.join(ROOT, source), "-o", target],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"compiling {source} failed:\n{done.stderr}")
    return target


def build_extension(folder):
    """Compiles and links _dbfio into folder; gives its path."""
    compiler = shlex.split(os.environ.get("CXX") or sysconfig.get_config_var("CXX") or "c++")
    flags = ["-std=c++20", "-O2", "-fPIC", "-fvisibility=hidden", "-D_FILE_OFFSET_BITS=64",
             "-DNDEBUG"] + ["-I" + d for d in _include_dirs()]
    flags += shlex.split(os.environ.get("CXXFLAGS", ""))
    jobs = int(os.environ.get("DBFIO_BUILD_JOBS") or min(8, os.cpu_count() or 1))
    objects = os.path.join(folder, "objects")
    os.makedirs(objects, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        built = list(pool.map(lambda s: _compile(compiler, flags, s, objects), sources()))
    target = os.path.join(folder, "_dbfio" + sysconfig.get_config_var("EXT_SUFFIX"))
    done = subprocess.run(compiler + ["-shared", "-pthread"] + built + ["-o", target],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"linking _dbfio failed:\n{done.stderr}")
    return target


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# The hooks pip calls.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = os.path.join(metadata_directory, _dist_info())
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as out:
        out.write(metadata_text())
    with open(os.path.join(folder, "WHEEL"), "w", encoding="utf-8") as out:
        out.write(_wheel_text())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = f"dbfio-{library_version()}-{_tag()}.whl"
    work = tempfile.mkdtemp(prefix="dbfio-build-")
    try:
        extension = build_extension(work)
        entries = [(f"dbfio/{f}", os.path.join(HERE, "dbfio", f)) for f in PACKAGE_FILES]
        entries.append((f"dbfio/{os.path.basename(extension)}", extension))
        _write_wheel(os.path.join(wheel_directory, name), entries)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return name


def _write_wheel(path, entries, extra=()):
    """A wheel of entries ((name in the wheel, file)) and extra ((name, text)), with its metadata."""
    record = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, source in entries:
            with open(source, "rb") as data_file:
                data = data_file.read()
            wheel.writestr(arcname, data)
            record.append(_record_line(arcname, data))
        texts = list(extra) + [(f"{_dist_info()}/METADATA", metadata_text()),
                               (f"{_dist_info()}/WHEEL", _wheel_text())]
        for arcname, text in texts:
            wheel.writestr(arcname, text)
            record.append(_record_line(arcname, text.encode("utf-8")))
        record.append(f"{_dist_info()}/RECORD,,")
        wheel.writestr(f"{_dist_info()}/RECORD", "\n".join(record) + "\n")


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """pip install -e ./python: the extension built into python/dbfio (as setup.py
    build_ext --inplace does) and a .pth file that puts python/ on the path."""
    name = f"dbfio-{library_version()}-{_tag()}.whl"
    work = tempfile.mkdtemp(prefix="dbfio-build-")
    try:
        extension = build_extension(work)
        shutil.copy(extension, os.path.join(HERE, "dbfio", os.path.basename(extension)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    _write_wheel(os.path.join(wheel_directory, name), [],
                 [("dbfio_editable.pth", HERE + "\n")])
    return name


def build_sdist(sdist_directory, config_settings=None):
    # The sources are the repository's, outside this folder: a source
    # distribution of this folder alone could not build.
    raise NotImplementedError("dbfio builds from a checkout of the repository: pip install ./python")


def _write_installed_dist_info(folder, files):
    """The metadata cmake --install writes: METADATA, INSTALLER and a RECORD of
    files (paths relative to the packages' folder), so that pip show and pip
    uninstall know the package."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as out:
        out.write(metadata_text())
    with open(os.path.join(folder, "INSTALLER"), "w", encoding="utf-8") as out:
        out.write("cmake\n")
    leaf = os.path.basename(folder)
    lines = [f"{f},," for f in files]
    lines += [f"{leaf}/{name},," for name in ("METADATA", "INSTALLER", "RECORD")]
    with open(os.path.join(folder, "RECORD"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "dist-info":
        sys.exit("usage: build_dbfio.py dist-info FOLDER FILE...")
    _write_installed_dist_info(os.path.join(sys.argv[2], _dist_info()), sys.argv[3:])
