#include "domain/toolhost/testing/conformance_tools.h"

#include "domain/toolhost/registration.h"

namespace domain::toolhost::testing {

namespace mcp = platform::mcp;
using base::json::Value;

namespace {

// A 1x1 red PNG and a WAV file without samples.
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
constexpr std::string_view kWAV = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=";

base::Error Add(mcp::Server& s, std::string name, std::string description, std::vector<mcp::Content> content,
                bool is_error = false, std::string_view schema = "") {
  mcp::Tool tool{.name = std::move(name), .description = std::move(description)};
  if (!schema.empty()) tool.input_schema = MUST(base::json::Parse(schema));
  return s.AddTool(std::move(tool),
                   [content = std::move(content), is_error](
                       const base::Context&, const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                     mcp::CallToolResult r;
                     r.content = content;
                     r.is_error = is_error;
                     return r;
                   });
}

}  // namespace

std::shared_ptr<ToolProvider> ConformanceTools() {
  return std::make_shared<FunctionToolProvider>([](ToolServer& server, eventlog::Log*,
                                                   const TurnContext&) -> base::Error {
    mcp::Server& s = server.mcp();
    auto resource =
        mcp::EmbeddedTextResource("test://embedded-resource", "text/plain", "This is an embedded resource content.");
    TRY(Add(s, "test_simple_text", "Returns simple text.",
            {mcp::TextContent("This is a simple text response for testing.")}));
    TRY(Add(s, "test_image_content", "Returns an image.", {mcp::ImageContent(std::string(kPNG), "image/png")}));
    TRY(Add(s, "test_audio_content", "Returns audio.", {mcp::AudioContent(std::string(kWAV), "audio/wav")}));
    TRY(Add(s, "test_embedded_resource", "Returns an embedded resource.", {resource}));
    TRY(Add(s, "test_multiple_content_types", "Returns text, an image and a resource.",
            {mcp::TextContent("Multiple content types test:"), mcp::ImageContent(std::string(kPNG), "image/png"),
             resource}));
    TRY(Add(s, "test_error_handling", "Always fails.",
            {mcp::TextContent("This tool intentionally returns an error for testing")}, true));
    TRY(Add(
        s, "json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features", {mcp::TextContent("ok")}, false,
        R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
        R"("$defs":{"address":{"type":"object","properties":{"street":{"type":"string"},"city":{"type":"string"}}}},)"
        R"("properties":{"name":{"type":"string"},"address":{"$ref":"#/$defs/address"}},"additionalProperties":false})"));
    return {};
  });
}

}  // namespace domain::toolhost::testing
