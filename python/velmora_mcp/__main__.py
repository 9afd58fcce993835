"""Smoke run: imports the package and prints what the native core offers."""
import velmora_mcp._native as native
import velmora_mcp.zonvik  # noqa: F401
import velmora_mcp.zonvik_coding  # noqa: F401


def main() -> None:
    areas = sorted(name for name in dir(native) if not name.startswith("_"))
    print("velmora_mcp native core loaded from", native.__file__)
    print("areas:", ", ".join(areas) if areas else "(none yet)")


if __name__ == "__main__":
    main()
