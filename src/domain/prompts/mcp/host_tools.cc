#include "domain/prompts/mcp/host_tools.h"

#include "domain/toolhost/registrar.h"

namespace domain::prompts::mcp {

namespace {

class HostTools final : public toolhost::ToolProvider {
 public:
  explicit HostTools(const TemplateSet& set) : set_(set) {}

  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override {
    if (turn.kind != toolhost::kKindAgent && turn.kind != toolhost::kKindAssistant) return {};
    Audience audience = turn.kind == toolhost::kKindAssistant ? Audience::kAssistant : Audience::kUserAgent;
    toolhost::ToolRegistrar tools(server, log, turn);
    tools.Add("get_topic",
              [this, audience](const base::Context&, const std::string&,
                               const GetTopicInput& in) -> base::Result<toolhost::ToolOutput> {
                KBTopic topic = TRY(set_.GetTopic(in.name, audience));
                base::json::Value out = base::json::Value::EmptyObject();
                out.Set("name", base::json::Value(std::move(topic.name)));
                out.Set("summary", base::json::Value(std::move(topic.summary)));
                out.Set("body", base::json::Value(std::move(topic.body)));
                return toolhost::ToolOutput{"", std::move(out)};
              });
    return {};
  }

 private:
  const TemplateSet& set_;
};

}  // namespace

std::shared_ptr<toolhost::ToolProvider> NewHostTools(const TemplateSet* set) {
  return std::make_shared<HostTools>(set != nullptr ? *set : TemplateSet::Embedded());
}

}  // namespace domain::prompts::mcp
