"""The Arrow C stream of read_columns' Columns (the PyCapsule interface)."""

from . import _dbfio


def stream(columns):
    raise NotImplementedError
