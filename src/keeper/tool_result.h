#pragma once

// The tool's --result: one JSON object about the run, read for what the
// keeper decides on.

#include <optional>
#include <string>
#include <string_view>

struct ToolResult {
  std::string outcome;  // "flashed", "refused", "failed", "cancelled", ...
  bool flashMayHaveChanged = true;
  bool chipAnswered = true;
  int crcChecksFailed = 0;
  std::string imageChecksum;  // empty when null
};

// The object's members that the keeper uses; none when the text is not one
// JSON object with at least `outcome` and `flash_may_have_changed`.
std::optional<ToolResult> parseToolResult(std::string_view text);
