// Rule texts for AI coding clients and the table of where each client reads
// them. Constants only: the host decides how to write them into a project.
#pragma once
#include <array>
#include <string_view>

namespace vm::rules {

// One client's entry: the file (relative to the project), the text, and
// whether the text is the whole file ("create") or a block added at its end
// ("append").
struct ClientRule {
  std::string_view key;
  std::string_view path;
  std::string_view content;
  std::string_view mode;
  std::string_view description;
};

std::string_view cursor_rules();
std::string_view claude_rules();
std::string_view gemini_rules();
std::string_view windsurf_rules();
std::string_view copilot_rules();

// The clients in their fixed order: cursor, claude, gemini, copilot, windsurf.
const std::array<ClientRule, 5>& client_rules();

}  // namespace vm::rules
