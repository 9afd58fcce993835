"""The agent rule texts against golden bytes, and the client table."""
import os

import pytest

from velmora_mcp import agentrules

GOLDEN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "agentrules")
TEXTS = ["CURSOR_RULES", "CLAUDE_RULES", "GEMINI_RULES", "WINDSURF_RULES", "COPILOT_RULES"]


@pytest.mark.parametrize("name,lines", [("CURSOR_RULES", 37), ("CLAUDE_RULES", 12), ("GEMINI_RULES", 12),
                                        ("WINDSURF_RULES", 12), ("COPILOT_RULES", 11)])
def test_texts_match_golden_bytes(name, lines):
    text = getattr(agentrules, name)
    with open(os.path.join(GOLDEN, name.lower() + ".txt"), "rb") as f:
        assert text.encode("utf-8") == f.read()
    assert text.endswith("\n") and text.count("\n") == lines
    assert "\u2014" in text and "\u2019" not in text
    assert not any(line.endswith(" ") for line in text.split("\n"))


def test_text_openings():
    assert agentrules.CURSOR_RULES.startswith("---\n")
    for name in ("CLAUDE_RULES", "GEMINI_RULES", "WINDSURF_RULES"):
        assert getattr(agentrules, name).startswith("\n## ")
    assert agentrules.COPILOT_RULES.startswith("## ")


def test_client_table():
    assert agentrules.SUPPORTED_CLIENTS == ["cursor", "claude", "gemini", "copilot", "windsurf"]
    assert list(agentrules.CLIENT_RULES) == agentrules.SUPPORTED_CLIENTS
    expected = {
        "cursor": (".cursor/rules/velmora.mdc", "CURSOR_RULES", "create", "Cursor rules (.cursor/rules/velmora.mdc)"),
        "claude": ("CLAUDE.md", "CLAUDE_RULES", "append", "Claude instructions (CLAUDE.md)"),
        "gemini": ("GEMINI.md", "GEMINI_RULES", "append", "Gemini instructions (GEMINI.md)"),
        "copilot": (".github/copilot-instructions.md", "COPILOT_RULES", "append",
                    "GitHub Copilot instructions (.github/copilot-instructions.md)"),
        "windsurf": (".windsurfrules", "WINDSURF_RULES", "append", "Windsurf rules (.windsurfrules)"),
    }
    for key, (path, text, mode, description) in expected.items():
        entry = agentrules.CLIENT_RULES[key]
        assert list(entry) == ["path", "content", "mode", "description"]
        assert entry == {"path": path, "content": getattr(agentrules, text), "mode": mode,
                         "description": description}


def test_module_holds_constants_only():
    public = {n for n in vars(agentrules) if not n.startswith("__")}
    assert public == set(TEXTS) | {"CLIENT_RULES", "SUPPORTED_CLIENTS"}
