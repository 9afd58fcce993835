"""inspect.Signature objects for the native module's functions.

nanobind's function objects describe themselves only through
``__nb_signature__`` (one ``(text, doc, defaults)`` per overload, the text a
Python ``def`` line). ``inspect.signature``, and through it ``help()`` and
editors, reads ``__signature__``; the native module installs the two
properties below on nanobind's function types when it loads.
"""
from __future__ import annotations

import ast
import builtins
import inspect
import sys
import typing
from typing import Any, Sequence


class _DefaultText:
    """A default value known only by its source text; shows as that text."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


_TYPE_NODES = (ast.Name, ast.Attribute, ast.Subscript, ast.BinOp, ast.BitOr, ast.Constant, ast.Tuple,
               ast.List, ast.Load)


def _annotation(node: ast.expr | None, module: str) -> Any:
    """The annotation's value where it evaluates here, else its text."""
    if node is None:
        return inspect.Parameter.empty
    text = ast.unparse(node)
    # Only type expressions are evaluated (names, attributes, subscripts, X | Y),
    # never calls.
    if not all(isinstance(n, _TYPE_NODES) for n in ast.walk(node)):
        return text
    names = dict(vars(builtins))
    names.update(vars(typing))
    names["typing"] = typing
    names["velmora_mcp"] = sys.modules.get("velmora_mcp")
    names.update(vars(sys.modules[module]) if module in sys.modules else {})
    try:
        return eval(compile(ast.Expression(node), "<signature>", "eval"), names)
    except Exception:  # a name this interpreter cannot resolve (e.g. X | None before 3.10)
        return text


def _default(node: ast.expr | None, defaults: Sequence[Any]) -> Any:
    if node is None:
        return inspect.Parameter.empty
    if isinstance(node, ast.Name) and node.id.startswith("_nb_default_"):
        return defaults[int(node.id[len("_nb_default_"):])]
    text = ast.unparse(node)
    try:
        return ast.literal_eval(node)
    except (ValueError, TypeError):
        return _DefaultText(text)


def _placeholders(text: str, defaults: Sequence[Any]) -> tuple[str, list[Any]]:
    r"""Replaces nanobind's default markers (\N, and \=N for a default given as
    text) by names, and gives the values they stand for."""
    values: list[Any] = []
    out: list[str] = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and (text[i + 1].isdigit() or text[i + 1] == "="):
            j = i + 1
            as_text = text[j] == "="
            j += as_text
            k = j
            while k < len(text) and text[k].isdigit():
                k += 1
            index = int(text[j:k])
            value = defaults[index]
            values.append(_DefaultText(value) if as_text else value)
            out.append("_nb_default_%d" % (len(values) - 1))
            i = k
        else:
            out.append(text[i])
            i += 1
    return "".join(out), values


def _from_text(text: str, defaults: Sequence[Any] | None, module: str) -> inspect.Signature:
    # The last line is the def; the lines before it are decorators.
    line = text.strip().split("\n")[-1]
    line, values = _placeholders(line, defaults or ())
    fn = typing.cast(ast.FunctionDef, ast.parse(line + ": ...").body[0])
    a = fn.args
    P = inspect.Parameter
    params = []
    positional = a.posonlyargs + a.args
    firsts = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for index, (arg, default) in enumerate(zip(positional, firsts)):
        kind = P.POSITIONAL_ONLY if index < len(a.posonlyargs) else P.POSITIONAL_OR_KEYWORD
        params.append(P(arg.arg, kind, default=_default(default, values), annotation=_annotation(arg.annotation, module)))
    if a.vararg is not None:
        params.append(P(a.vararg.arg, P.VAR_POSITIONAL, annotation=_annotation(a.vararg.annotation, module)))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append(P(arg.arg, P.KEYWORD_ONLY, default=_default(default, values),
                        annotation=_annotation(arg.annotation, module)))
    if a.kwarg is not None:
        params.append(P(a.kwarg.arg, P.VAR_KEYWORD, annotation=_annotation(a.kwarg.annotation, module)))
    returns = _annotation(fn.returns, module) if fn.returns is not None else inspect.Signature.empty
    return inspect.Signature(params, return_annotation=returns)


def _class_of(fn: Any) -> type | None:
    owner = sys.modules.get(fn.__module__)
    for part in fn.__qualname__.split(".")[:-1]:
        owner = getattr(owner, part, None)
    return owner if isinstance(owner, type) else None


def signature_of(fn: Any) -> inspect.Signature:
    """The signature of a nanobind function (the first, for overloads)."""
    if fn.__name__ == "__new__":
        # A class built with a native __new__ describes its arguments on
        # __init__ (see describe_new in the bindings); cls takes self's place.
        init = getattr(_class_of(fn), "__init__", None)
        if hasattr(init, "__nb_signature__"):
            sig = signature_of(init)
            params = list(sig.parameters.values())
            return sig.replace(parameters=[params[0].replace(name="cls")] + params[1:],
                               return_annotation=inspect.Signature.empty)
    text, _doc, defaults = fn.__nb_signature__[0]
    try:
        return _from_text(text, defaults, fn.__module__)
    except SyntaxError as e:  # a text that is no Python def: inspect's "no signature"
        raise ValueError("no signature found for %r" % (fn,)) from e


def bound_signature_of(method: Any) -> inspect.Signature:
    """The signature of a nanobind method bound to an object: without self."""
    sig = signature_of(method.__func__)
    return sig.replace(parameters=list(sig.parameters.values())[1:])


def written_doc(nanobind_doc: Any) -> property:
    """The __doc__ property of nanobind's method type: a method's written text
    alone (None without one), since help() shows its signature from
    __signature__. An overloaded method keeps the text of ``nanobind_doc``, the
    descriptor nanobind had, which lists each overload's signature and text."""

    def doc(fn: Any) -> str | None:
        # One (def text, written text or None, defaults) per overload.
        signatures: Sequence[tuple[str, str | None, Any]] = fn.__nb_signature__
        if len(signatures) == 1:
            return signatures[0][1]
        listed: str | None = nanobind_doc.__get__(fn, type(fn))
        return listed

    return property(doc)


function_signature = property(signature_of)
bound_method_signature = property(bound_signature_of)
