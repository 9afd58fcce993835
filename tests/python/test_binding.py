"""The binding's shared machinery: argument gates, value conversion, the
mapping of core errors to Python exceptions."""
import json
import math
import zlib

import pytest

from velmora_mcp._native import _selftest as st
import velmora_mcp._native as native


@pytest.mark.parametrize("kind, value, message", [
    ("str", None, "value must be str, not NoneType"),
    ("str", b"x", "value must be str, not bytes"),
    ("str?", 3, "value must be str or None, not int"),
    ("list", (1, 2), "value must be list, not tuple"),
    ("dict", [], "value must be dict, not list"),
    ("dict?", "x", "value must be dict or None, not str"),
    ("int", "2", "value must be int, not str"),
    ("float", None, "value must be float, not NoneType"),
    ("bool?", 1, "value must be bool or None, not int"),
])
def test_gates_refuse_with_named_types(kind, value, message):
    with pytest.raises(TypeError) as e:
        st.gate(kind, value)
    assert str(e.value) == message


class StrSub(str):
    pass


@pytest.mark.parametrize("kind, value, expected", [
    ("str", "é", "é"),
    ("str?", None, None),
    ("int", 12.9, 12),
    ("int", -2.5, -2),
    ("int", True, 1),
    ("int", 10**30, 2**63 - 1),
    ("float", 3, 3.0),
    ("bool", [], False),
    ("bool", "x", True),
    ("bool?", False, False),
])
def test_gates_accept_and_convert(kind, value, expected):
    got = st.gate(kind, value)
    assert got == expected and type(got) is type(expected)


def test_gate_refuses_subclass_of_str():
    with pytest.raises(TypeError, match="value must be str, not StrSub"):
        st.gate("str", StrSub("a"))


def test_int_gate_of_nan_and_infinity():
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        st.gate("int", math.nan)
    with pytest.raises(OverflowError, match="cannot convert float infinity to integer"):
        st.gate("int", math.inf)


def test_roundtrip_keeps_kinds_order_and_json_key_rules():
    value = {"b": 1, "a": 1.0, "c": [True, None, "x", (1, 2)], 1: "int key", None: 0, 2.5: "f"}
    got = st.roundtrip(value)
    assert list(got) == ["b", "a", "c", "1", "null", "2.5"]
    assert type(got["b"]) is int and type(got["a"]) is float
    assert got["c"] == [True, None, "x", [1, 2]]
    assert st.roundtrip(2**64 - 1) == 2**64 - 1
    big = [2**64, -2**63 - 1, 10**399 + 7, {10**20: -10**20}]
    assert st.roundtrip(big) == [2**64, -2**63 - 1, 10**399 + 7, {"100000000000000000000": -10**20}]


@pytest.mark.parametrize("value, exc", [
    (object(), TypeError),
    ({(1, 2): 1}, TypeError),
    pytest.param(10**4300, ValueError, id="past-int-max-str-digits"),  # as json.dumps
    ("\ud800", UnicodeEncodeError),
])
def test_roundtrip_refuses_what_json_cannot_hold(value, exc):
    with pytest.raises(exc):
        st.roundtrip(value)


def test_roundtrip_refuses_cycles():
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="Circular reference detected"):
        st.roundtrip(a)


@pytest.mark.parametrize("kind, exc", [
    ("type", TypeError), ("value", ValueError), ("index", IndexError),
    ("zero", ZeroDivisionError), ("overflow", OverflowError), ("import", ImportError),
    ("attribute", AttributeError), ("zlib", zlib.error), ("runtime", RuntimeError),
])
def test_core_errors_map_to_python_exceptions(kind, exc):
    with pytest.raises(exc) as e:
        st.raise_error(kind, "boom")
    assert str(e.value) == "boom"


def test_special_error_shapes():
    with pytest.raises(KeyError) as e:
        st.raise_error("key", "content")
    assert str(e.value) == "'content'"
    with pytest.raises(FileNotFoundError) as e:
        st.raise_error("os", "p")
    assert str(e.value) == "[Errno 2] No such file or directory: 'p'" and e.value.filename == "p"
    with pytest.raises(native.NothingToCommitError) as e:
        st.raise_error("nothing", "Nothing to commit (staging area empty)")
    assert isinstance(e.value, ValueError)
    with pytest.raises(json.JSONDecodeError) as e:
        st.raise_error("json", "")
    assert str(e.value) == "Expecting value: line 1 column 1 (char 0)" and e.value.pos == 0
    with pytest.raises(UnicodeDecodeError) as e:
        st.raise_error("utf8", "\x7f")
    assert "invalid start byte" in str(e.value)
