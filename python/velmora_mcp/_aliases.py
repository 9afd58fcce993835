"""A second top-level name for a subpackage of velmora_mcp.

The developer programs put the folder that holds the memory package on the
module search path and import it as ``zonvik``. Loaded a second time under
that name, its modules would run twice, and so would anything they hold at
module level. Instead, ``zonvik`` and every ``zonvik.<name>`` below it are made
the very module objects of ``velmora_mcp.zonvik``: each module runs once, the
native core is loaded once, as ``velmora_mcp._native``, and the process-wide
stores stay single however the package is reached.
"""
from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import sys
from collections.abc import Sequence
from types import ModuleType


class _AliasLoader(importlib.abc.Loader):
    """Hands out the already imported target module instead of a new one."""

    def __init__(self, target: str) -> None:
        self._target = target
        self._own_spec: importlib.machinery.ModuleSpec | None = None

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType:
        """Import the target module and return it as the alias's module."""
        module = importlib.import_module(self._target)
        self._own_spec = module.__spec__
        return module

    def exec_module(self, module: ModuleType) -> None:
        """Run nothing; give the module back the ModuleSpec it was loaded with.

        Module creation stamps the alias's ModuleSpec on the module; restoring
        its own keeps ``__spec__.name`` its canonical name.
        """
        module.__spec__ = self._own_spec


class _AliasFinder(importlib.abc.MetaPathFinder):
    """Resolves ``<alias>.<rest>`` to ``<target>.<rest>``."""

    def __init__(self, alias: str, target: str) -> None:
        self.alias = alias
        self.target = target

    def find_spec(self, fullname: str, path: Sequence[str] | None = None,
                  target: ModuleType | None = None) -> importlib.machinery.ModuleSpec | None:
        """Return a spec that loads the target's module, or None when there is none."""
        if not fullname.startswith(self.alias + "."):
            return None
        real = self.target + fullname[len(self.alias):]
        if importlib.util.find_spec(real) is None:
            return None
        return importlib.util.spec_from_loader(fullname, _AliasLoader(real))


def alias_package(alias: str, target: str) -> ModuleType:
    """Make the top-level name ``alias`` the package ``target``, submodules included.

    Args:
        alias: the second name, a top-level module name such as "zonvik".
        target: the dotted name of the package it stands for, such as
            "velmora_mcp.zonvik".

    Returns:
        The target package, which is also placed in ``sys.modules`` under
        ``alias``. Called again with the same names, it changes nothing more.
    """
    package = importlib.import_module(target)
    if not any(isinstance(f, _AliasFinder) and f.alias == alias for f in sys.meta_path):
        sys.meta_path.insert(0, _AliasFinder(alias, target))
    sys.modules[alias] = package
    return package
