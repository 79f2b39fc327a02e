#pragma once
// Reading what Claude Code prints. The stream reader turns a streaming turn's stream-json
// lines into chunks for the caller and the turn's Response; the one-shot reader reads the
// single JSON document of `--output-format json`; the final-event finder serves both and the
// adapter's error text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/claude/lines.h"
#include "platform/invokers/contract.h"

namespace platform::claude {

// The longest result line kept for the adapter's error text, line feed included.
inline constexpr size_t kKeptResultLineLimit = 65536;

// Cumulative token counts of one model over a whole session, as the CLI's "modelUsage" and the
// cost files hold them.
struct ModelTotals {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  friend bool operator==(const ModelTotals&, const ModelTotals&) = default;
};
TW_JSON_FIELDS(ModelTotals, base::json::Field("inputTokens", &ModelTotals::input_tokens),
               base::json::Field("outputTokens", &ModelTotals::output_tokens),
               base::json::Field("cacheReadInputTokens", &ModelTotals::cache_read_input_tokens),
               base::json::Field("cacheCreationInputTokens", &ModelTotals::cache_creation_input_tokens))
using ModelTotalsMap = std::map<std::string, ModelTotals>;

struct StreamResult {
  invokers::Response response;
  base::Error error;
  std::string raw;          // the sanitised raw-output capture
  std::string result_line;  // the kept result line (see kKeptResultLineLimit)
  std::string main_model;
  std::optional<ModelTotalsMap> totals;  // absent when the result had no "modelUsage"
  bool completed = false;                // a result that reports no error was read
};

// Reads every line of `lines`, sending chunks to `handler` (may be empty) on this thread in
// line order. Stops early at a result that reports an error. Errors: "claude reported
// is_error: %s", "claude stream ended without a terminal result", "scan stream: %w",
// "invokers/claude: parser panic: %v".
StreamResult ParseStreamJSON(LineSource& lines, const invokers::StreamHandler& handler, int64_t raw_limit,
                             base::Clock& clock);

// The final event of a one-shot output (or of a kept result line).
struct FinalEvent {
  std::vector<std::string> tools;
  std::string claude_code_version;
  std::string type;
  std::string subtype;
  std::string result;
  bool is_error = false;
  std::string session_id;
  std::string model;
  std::optional<double> total_cost_usd;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  std::map<std::string, int64_t> context_windows;  // "modelUsage" model -> "contextWindow"
  int64_t api_error_status = 0;                    // the HTTP status of a failed model call
};

struct FinalResult {
  std::vector<invokers::ToolCall> tool_calls;  // only from an array of events
  FinalEvent event;
  bool found = false;
};
FinalResult FindFinalResult(std::string_view output);

// Reads the whole standard output of a one-shot run. Errors: "claude reported is_error: %s",
// "parser panic: %v".
invokers::Outcome ParseJSON(std::string_view output);

// The CLI's own error text in `output`: the trimmed "result" of a final event that reports an
// error, otherwise empty.
std::string ErrorMessage(std::string_view output);

}  // namespace platform::claude
