"""The exceptions of dbfio: one base class that carries the library's status code."""

import errno
from typing import Optional

from . import _dbfio

# The library's status codes by name (CODES["ErrNoSuchField"] is 137) and the
# name of the class each one raises, both from its one list of codes.
CODES = {name: number for name, (number, _) in _dbfio.codes.items()}
_CLASS_NAMES = {number: class_name for number, class_name in _dbfio.codes.values()}


class Error(Exception):
    """A failure the table library reported: code is its status code, text its message."""

    def __init__(self, message: str, code: int = 0, record: Optional[int] = None,
                 field: Optional[str] = None, reason: Optional[str] = None,
                 raw: Optional[bytes] = None) -> None:
        super().__init__(message)
        self.code = code
        self.text = message
        self.record = record
        self.field = field
        self.reason = reason
        self.raw = raw


class NotATable(Error):
    """The file is not a dBase table, or its header is cut short or malformed."""


class InUse(Error):
    """Another handle (in this process or another) writes the table."""


class InvalidValue(Error):
    """A field holds bytes that are neither a value nor null.

    record is the record number (from 1), field the field's name, reason why
    the bytes are no value and raw the field's bytes as they stand in the file.
    """


class _SystemError(Error):
    """A file-system failure, also Python's own OSError subclass for it.

    errno is the POSIX number Python's own error of that kind has, filename
    the path; the message stays the command's, not OSError's "[Errno n]" form.
    """

    _errno = None

    def __init__(self, message: str, code: int = 0, filename: Optional[str] = None) -> None:
        super().__init__(message, code)
        self.errno = self._errno
        self.strerror = _dbfio.status_text(code) if code else None
        self.filename = filename

    __str__ = Exception.__str__


class FileNotFound(_SystemError, FileNotFoundError):
    """No file of that name (also FileNotFoundError)."""

    _errno = errno.ENOENT


class IsADirectory(_SystemError, IsADirectoryError):
    """A folder stands where a table was named (also IsADirectoryError)."""

    _errno = errno.EISDIR


class PermissionDenied(_SystemError, PermissionError):
    """The file or its folder may not be read or written (also PermissionError)."""

    _errno = errno.EACCES


class InvalidValueWarning(UserWarning):
    """invalid="null" read invalid values as null; the message counts them per field."""


def in_python_terms(message: str) -> str:
    """The command's message, naming read()'s option where it names the command's."""
    return message.replace("with --encoding", "with encoding=")


def make(code: int, message: str, record: Optional[int], field: Optional[str],
         reason: Optional[str], raw: Optional[bytes], invalid: bool) -> Error:
    """The exception for a failure the extension reports."""
    message = in_python_terms(message)
    if invalid:
        return InvalidValue(message, code, record, field, reason, raw)
    return class_of(code)(message, code)


def with_filename(error: Error, filename: str) -> Error:
    """error, naming filename as Python's own file-system errors do."""
    if isinstance(error, _SystemError):
        error.filename = filename
    return error


def class_of(code: int) -> type:
    """The exception class the library's list of codes names for code (Error for any other)."""
    return globals()[_CLASS_NAMES.get(code, "Error")]


for _class in (Error, NotATable, InUse, InvalidValue, FileNotFound, IsADirectory, PermissionDenied,
               InvalidValueWarning):
    _class.__module__ = "dbfio"
