"""The public surface: every function and method a user calls has type hints that
resolve and a docstring."""

import inspect
import typing

import numpy as np
import pandas
import pytest

import dbfio


def public_callables():
    for name in dbfio.__all__:
        item = getattr(dbfio, name)
        if inspect.isfunction(item):
            yield name, item
        elif inspect.isclass(item) and not issubclass(item, BaseException):
            for attribute, member in vars(item).items():
                if attribute.startswith("_") and attribute != "__init__":
                    continue
                if isinstance(member, property):
                    member = member.fget
                if inspect.isfunction(member):
                    yield f"{name}.{attribute}", member


CALLABLES = dict(public_callables())


def test_the_surface_is_found():
    assert {"read", "read_columns", "iter_batches", "info", "write", "Chunks.get_chunk",
            "Columns.rows"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_every_public_callable_has_hints_and_a_docstring(name):
    function = CALLABLES[name]
    if not name.endswith("__init__"):
        assert inspect.getdoc(function), name
    hints = typing.get_type_hints(function, localns={"pandas": pandas, "np": np})
    parameters = [p for p in inspect.signature(function).parameters if p != "self"]
    assert [p for p in parameters if p not in hints] == [], name
    assert "return" in hints, name


@pytest.mark.parametrize("name", [n for n in dbfio.__all__
                                  if inspect.isclass(getattr(dbfio, n))])
def test_every_public_class_has_a_docstring(name):
    assert getattr(dbfio, name).__doc__, name
