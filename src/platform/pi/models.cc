#include "platform/pi/models.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/process/process.h"
#include "platform/invokers/text.h"
#include "platform/pi/inspect.h"
#include "platform/pi/turn_files.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCatalogLine = 16 << 20;
constexpr std::string_view kCatalogRequest = "{\"id\":\"catalog\",\"type\":\"get_available_models\"}\n";

struct CatalogData {
  std::optional<std::vector<CatalogModel>> models;
};
TW_JSON_FIELDS(CatalogData, base::json::Field("Models", &CatalogData::models))

struct CatalogAnswer {
  std::string id;
  std::string type;
  std::string command;
  bool success = false;
  std::optional<CatalogData> data;
};
TW_JSON_FIELDS(CatalogAnswer, base::json::Field("ID", &CatalogAnswer::id),
               base::json::Field("Type", &CatalogAnswer::type), base::json::Field("Command", &CatalogAnswer::command),
               base::json::Field("Success", &CatalogAnswer::success), base::json::Field("Data", &CatalogAnswer::data))

base::Error Fail(std::string_view text) { return base::Error::New(std::string(text)); }

constexpr std::string_view kInvalidProtocol =
    "Pi returned an invalid model-catalog protocol; update the selected Pi installation and retry.";
constexpr std::string_view kNoCatalogQuery =
    "Pi does not provide the required model-catalog query. Update the selected Pi installation and retry.";
constexpr std::string_view kOverLimits = "Pi model query output exceeded the supported protocol limits.";
constexpr std::string_view kIncompleteCatalog =
    "Pi ended without a complete model catalog. Update the selected Pi installation or repair its configuration, "
    "then retry.";

// Reads the answer; the child is still running when this returns.
base::Result<std::vector<invokers::ModelOffering>> Converse(const base::Context& qctx, PipedChild& child) {
  TRY(child.in().Write(kCatalogRequest));
  while (true) {
    base::Result<std::string> line = child.out().ReadLine(kMaxCatalogLine);
    if (!line.ok()) {
      if (base::Error e = qctx.Err()) return e;
      return Fail(kIncompleteCatalog);
    }
    CatalogAnswer answer;
    if (base::json::Unmarshal(*line, answer)) return Fail(kInvalidProtocol);
    if (answer.type != "response" || answer.id != "catalog") continue;
    if (answer.command != "get_available_models" || !answer.success || !answer.data || !answer.data->models) {
      return Fail(kNoCatalogQuery);
    }
    std::vector<invokers::ModelOffering> offerings = TRY(ProjectModels(*answer.data->models));
    TRY(child.CloseStdin());
    // The rest of the output is read and dropped so that Pi can finish writing and exit.
    while (true) {
      base::Result<std::string> rest = child.out().ReadLine(kMaxCatalogLine);
      if (rest.ok()) continue;
      if (base::Error e = qctx.Err()) return e;
      if (!base::Is(rest.error(), base::kErrEOF)) return Fail(kOverLimits);
      break;
    }
    child.StdoutDone();
    return offerings;
  }
}

}  // namespace

std::vector<std::string> ThinkingLevels(const CatalogModel& model) {
  std::vector<std::string> out;
  if (!model.reasoning) return out;
  for (std::string_view level : {"off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    auto it = model.thinking_level_map.find(std::string(level));
    bool offered = it != model.thinking_level_map.end() ? !it->second.is_null() : level != "xhigh" && level != "max";
    if (offered) out.push_back(level == "off" ? "none" : std::string(level));
  }
  return out;
}

base::Result<std::vector<invokers::ModelOffering>> ProjectModels(const std::vector<CatalogModel>& models) {
  std::vector<invokers::ModelOffering> out;
  std::set<std::string> seen;
  for (const CatalogModel& m : models) {
    if (!SupportedProvider(m.provider)) continue;
    if (invokers::TrimSpace(m.id).empty() || !seen.insert(m.provider + "/" + m.id).second) {
      return base::Error::New("Pi returned an incomplete or duplicate model identity.");
    }
    invokers::ModelOffering o;
    o.provider = m.provider;
    o.id = m.id;
    o.label = m.name.empty() ? m.id : m.name;
    o.context_window = m.context_window;
    o.reasoning_levels = ThinkingLevels(m);
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(), [](const invokers::ModelOffering& a, const invokers::ModelOffering& b) {
    return a.provider != b.provider ? a.provider < b.provider : a.id < b.id;
  });
  return out;
}

base::Result<std::vector<invokers::ModelOffering>> QueryModels(const base::Context& ctx, const std::string& executable,
                                                               base::Clock& clock) {
  // Named, not structured bindings: the lambda below captures them.
  std::pair<base::Context, base::CancelFunc> bounded = base::WithTimeout(ctx, 30s, clock);
  const base::Context& qctx = bounded.first;
  const base::CancelFunc& cancel = bounded.second;
  std::string folder;
  {
    base::Result<std::string> made = MakeTempFolder("tarnwick-pi-catalog-");
    if (!made.ok()) {
      cancel();
      return made.error();
    }
    folder = *made;
  }
  auto run = [&]() -> base::Result<std::vector<invokers::ModelOffering>> {
    base::process::Command cmd = TRY(
        InspectionCommand(executable, {"--mode", "rpc", "--no-session", "--no-tools", "--no-extensions", "--no-skills",
                                       "--no-prompt-templates", "--no-context-files", "--no-themes", "--offline"}));
    cmd.dir = folder;
    base::Result<std::unique_ptr<PipedChild>> started = PipedChild::Start(qctx, std::move(cmd), 1s);
    if (!started.ok()) return base::Wrapf(started.error(), "pi: start model query: {}", started.error());
    PipedChild& child = **started;
    base::Result<std::vector<invokers::ModelOffering>> result = Converse(qctx, child);
    if (!result.ok()) cancel();
    base::process::ExitStatus status = child.Finish();
    if (!result.ok()) return result;
    if (base::Error e = qctx.Err()) return e;
    if (base::Error e = status.Err()) return base::Wrapf(e, "pi: model query did not exit successfully: {}", e);
    return result;
  };
  base::Result<std::vector<invokers::ModelOffering>> out = run();
  cancel();
  base::Error removed = RemoveAll(folder);
  if (removed) return base::Join(out.ok() ? base::Error() : out.error(), removed);
  return out;
}

}  // namespace platform::pi
