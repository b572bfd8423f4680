"""The exceptions of dbfio: one base class that carries the library's status code."""

from . import _dbfio

# The library's status codes by name (CODES["ErrNoSuchField"] is 137) and the
# name of the class each one raises, both from its one list of codes.
CODES = {name: number for name, (number, _) in _dbfio.codes.items()}
_CLASS_NAMES = {number: class_name for number, class_name in _dbfio.codes.values()}


class Error(Exception):
    """A failure the table library reported: code is its status code, text its message."""

    def __init__(self, message, code=0, record=None, field=None, reason=None, raw=None):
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


class InvalidValueWarning(UserWarning):
    """invalid="null" read invalid values as null; the message counts them per field."""


def in_python_terms(message):
    """The command's message, naming read()'s option where it names the command's."""
    return message.replace("with --encoding", "with encoding=")


def make(code, message, record, field, reason, raw, invalid):
    """The exception for a failure the extension reports."""
    message = in_python_terms(message)
    if invalid:
        return InvalidValue(message, code, record, field, reason, raw)
    return class_of(code)(message, code)


def class_of(code):
    """The exception class the library's list of codes names for code (Error for any other)."""
    return globals()[_CLASS_NAMES.get(code, "Error")]


for _class in (Error, NotATable, InUse, InvalidValue, InvalidValueWarning):
    _class.__module__ = "dbfio"
