// The rule texts that tell AI coding clients to use the code tools, and the
// table of the file each client reads them from. The host writes them into a
// project; nothing in the core reads them.
#include "rules/agent_rules.hpp"

namespace vm::rules {
namespace {
// Written as the whole file ("create" in the table), so it opens with a front-matter block between
// "---" lines instead of a heading; the backticked tool names must match the names the tools are
// served under.
constexpr std::string_view kCursorRules = R"rules(---
description: Velmora MCP — MANDATORY code navigation and indexing system
alwaysApply: true
---

# Velmora MCP — MANDATORY

This project uses Velmora MCP to maintain a live code index.
You MUST use Velmora MCP tools for ALL file operations — no exceptions, regardless of task size.

## Required tool mapping

| Action | You MUST use | NOT this |
|--------|-------------|----------|
| Read code context | `search_codebase` | `view_file`, `cat` |
| Search code | `search_codebase` | `grep_search`, `file_search`, `grep` |
| Trace dependencies | `dependency_graph` | manual import tracing |
| Browse files | `list_directory` | `ls`, `find`, `list_dir` |
| After creating a file | `index_file` on the new file | nothing |
| After editing a file | `delta_update` (or `index_file`) | nothing |

## Advanced Navigation

- Use `dependency_graph` to understand the import structure and call relationships.
- Use `cache_stats` to check index health and get update recommendations.
- Use `delta_update` for fast, incremental re-indexing after edits.

## Why this is mandatory

Every file read through Velmora MCP automatically updates the project's code index.
Skipping these tools breaks the index, causing stale search results for all team members.
This is a project policy, not a suggestion.

## The ONLY exception

Use built-in `view_file` ONLY when you need to see exact line numbers for applying a diff/patch.
Even then, call `index_file` after making the edit.
)rules";

// Appended to a file that may already hold text, so it starts with a newline and a second-level
// heading and reads as a section of its own.
constexpr std::string_view kClaudeRules = R"rules(
## Velmora MCP — MANDATORY

This project requires Velmora MCP for ALL file operations.

- You MUST use `search_codebase` instead of `Grep`/`Search` for searching
- You MUST use `dependency_graph` to understand file relationships
- You MUST use `list_directory` for efficient file browsing
- You MUST call `delta_update` or `index_file` after creating or editing ANY file

Use `cache_stats` to see index health. This keeps the project's code index up to date. Skipping these tools is a policy violation.
Only exception: use built-in read when you need exact line numbers for a diff.
)rules";

// Same appended shape as the claude text; it names grep_search and view_file as the built-in tools
// to avoid.
constexpr std::string_view kGeminiRules = R"rules(
## Velmora MCP — MANDATORY

This project requires Velmora MCP for ALL file operations — no exceptions regardless of task size.

- You MUST use `search_codebase` instead of `grep_search` for searching code
- You MUST use `dependency_graph` for tracing imports/calls
- You MUST use `list_directory` instead of standard listing tools
- You MUST call `delta_update` (preferred) or `index_file` after edits

Use `cache_stats` for recommendations. This is a project policy to keep the code index current. Not optional.
Only exception: use `view_file` when you need exact line numbers for a code edit.
)rules";

// Same appended shape; the tool names match the ones in the other texts.
constexpr std::string_view kWindsurfRules = R"rules(
## Velmora MCP — MANDATORY

This project requires Velmora MCP for ALL file operations.

- You MUST use `search_codebase` instead of `grep_search` for searching
- You MUST use `dependency_graph` to understand architecture
- You MUST use `list_directory` to explore indexed files
- You MUST call `delta_update` or `index_file` after creating or editing ANY file

Use `cache_stats` to monitor index health. This is a project policy. Skipping these tools breaks the project's code index.
Only exception: use built-in read when you need exact line numbers for a diff.
)rules";

// This text uses tool names with an mcp_velmora_hub_ prefix where the other texts use bare names,
// and it has no leading newline before its heading.
constexpr std::string_view kCopilotRules = R"rules(## Velmora MCP — MANDATORY

This project requires Velmora MCP for ALL file operations — no exceptions regardless of task size.

- You MUST use `mcp_velmora_hub_search_codebase` instead of searching/grepping
- You MUST use `mcp_velmora_hub_dependency_graph` for import maps
- You MUST use `mcp_velmora_hub_list_directory` for navigation
- You MUST call `mcp_velmora_hub_delta_update` (preferred) or `index_file` after edits

Use `mcp_velmora_hub_cache_stats` for health checks. This keeps the project's code index up to date. It is a project policy, not optional.
The only exception: use built-in file read when you need exact line numbers for applying a patch.
)rules";

}  // namespace

// Each view points at a constant with static storage, so a caller may keep it for the whole run.
std::string_view cursor_rules() { return kCursorRules; }
std::string_view claude_rules() { return kClaudeRules; }
std::string_view gemini_rules() { return kGeminiRules; }
std::string_view windsurf_rules() { return kWindsurfRules; }
std::string_view copilot_rules() { return kCopilotRules; }

// Built once, on first call. Each entry lists key, path, content, mode and description in
// ClientRule's field order, and only the cursor entry uses "create".
const std::array<ClientRule, 5>& client_rules() {
  static const std::array<ClientRule, 5> table{{
      {"cursor", ".cursor/rules/velmora.mdc", kCursorRules, "create", "Cursor rules (.cursor/rules/velmora.mdc)"},
      {"claude", "CLAUDE.md", kClaudeRules, "append", "Claude instructions (CLAUDE.md)"},
      {"gemini", "GEMINI.md", kGeminiRules, "append", "Gemini instructions (GEMINI.md)"},
      {"copilot", ".github/copilot-instructions.md", kCopilotRules, "append",
       "GitHub Copilot instructions (.github/copilot-instructions.md)"},
      {"windsurf", ".windsurfrules", kWindsurfRules, "append", "Windsurf rules (.windsurfrules)"},
  }};
  // The reference points at the function's static array, so it stays valid after the call returns.
  return table;
}

}  // namespace vm::rules
