"""Smoke run: imports the package and prints what the native core offers."""
import types

import velmora_mcp._native as native
import velmora_mcp.zonvik  # noqa: F401
import velmora_mcp.zonvik_coding  # noqa: F401


def main() -> None:
    # The areas are the native submodules; the module also holds the shared
    # exception classes, which are not areas.
    areas = sorted(name for name, value in vars(native).items()
                   if isinstance(value, types.ModuleType) and not name.startswith("_"))
    print("velmora_mcp native core loaded from", native.__file__)
    print("areas:", ", ".join(areas) if areas else "(none yet)")


if __name__ == "__main__":
    main()
