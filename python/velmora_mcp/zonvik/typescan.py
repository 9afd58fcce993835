"""Lists the names containing "Message" in every module of the protocol SDK.

Running or importing this module walks every module below the SDK package
``mcp``, loads each one and prints its dotted name, then one
``  Found <name> in <module>`` line per attribute whose name contains
"Message" (case-sensitive), in sorted order. A module that fails to load
costs one ``  Error importing <module>: <message>`` line and the walk goes on.
It writes no files.

    python -m velmora_mcp.zonvik.typescan
"""
import pkgutil
from types import ModuleType

import mcp
import mcp.types  # noqa: F401  (the scan starts only when the types load)


def list_submodules(module: ModuleType) -> None:
    """Print every module below a package and its names that contain "Message".

    Args:
        module: a loaded package (it has ``__path__`` and ``__name__``); every
            module and subpackage below it, at any depth, is walked in the
            order ``pkgutil.walk_packages`` yields them.

    Returns:
        None. Everything goes to standard output. An error while loading or
        listing one module is printed and the walk goes on; errors of the walk
        itself propagate.
    """
    for _finder, name, _is_package in pkgutil.walk_packages(module.__path__, module.__name__ + "."):
        print(name)
        try:
            loaded = __import__(name, fromlist=["*"])
            for attribute in sorted(dir(loaded)):
                if "Message" in attribute:
                    print("  Found " + attribute + " in " + name)
        except Exception as error:  # noqa: BLE001  (report any failure, keep walking)
            print("  Error importing " + name + ": " + str(error))


list_submodules(mcp)
