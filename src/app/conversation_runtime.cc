/*
 * Translates calls between the conversation domain's interfaces and the Agent runtime, the Agents
 * owner and the referenced-files manager. Each method converts its arguments, forwards to the
 * object its adapter refers to and converts the answer back, so the adapters keep no state of
 * their own. Runtime errors are passed to the caller, whereas a projection that cannot be
 * marshalled to JSON becomes an empty value.
 */
#include "app/conversation_runtime.h"

#include "domain/agents/public/preload/preamble.h"
#include "domain/memory/public/store.h"
#include "domain/referencedfiles/public/referencedfiles.h"

namespace app {

namespace conversation = domain::conversation;
namespace rt = domain::agents::runtime;

namespace {

// The closure takes over the registration, and the lambda is mutable because Reset changes the
// captured object.
base::OnceClosure ReleaseOf(base::Registration registration) {
  return base::OnceClosure([registration = std::move(registration)]() mutable { registration.Reset(); });
}

}  // namespace

base::Result<base::OnceClosure> ConversationRuntime::AcquireRead(std::string_view agent_id) {
  base::Registration work = TRY(runtime_.AcquireRead(agent_id));
  return ReleaseOf(std::move(work));
}

base::OnceClosure ConversationRuntime::AcquireSend(std::string_view agent_id, std::string_view stream) {
  return ReleaseOf(runtime_.AcquireSend(agent_id, stream));
}

int64_t ConversationRuntime::ContextWindow(std::string_view selection_key) {
  return runtime_.ContextWindow(selection_key);
}

base::Result<conversation::Components> ConversationRuntime::ConversationComponents(std::string_view agent_id) {
  rt::ConversationParts parts = TRY(runtime_.ConversationComponents(agent_id));
  // Owns what the raw pointers in Components refer to. Members are destroyed in reverse order, so
  // preload goes before the store it reads.
  struct Held {
    std::shared_ptr<domain::memory::Store> store;
    std::unique_ptr<domain::agents::preload::MemorySource> preload;
    std::shared_ptr<const domain::memory::entities::Extractor> entities;
  };
  auto held = std::make_shared<Held>();
  held->store = std::move(parts.store);
  held->entities = std::move(parts.entities);
  // The preamble reads the same Store; without it a fresh session simply gets none.
  base::Result<std::unique_ptr<domain::agents::preload::MemorySource>> preload = runtime_.MemoryFiles(agent_id);
  if (preload.ok()) held->preload = std::move(preload).release_value();
  conversation::Components c;
  c.store = held->store.get();
  c.target = std::move(parts.target);
  c.configuration = std::move(parts.configuration);
  // Null when MemoryFiles failed above.
  c.preload = held->preload.get();
  c.entities = held->entities.get();
  // Comes after the get() calls, which still need held. Moving the shared_ptr leaves the Held
  // object where it is, so the three pointers stay valid as long as keep_alive holds it.
  c.keep_alive = std::move(held);
  return c;
}

base::Result<std::optional<conversation::NotReady>> ConversationRuntime::Readiness(std::string_view agent_id) {
  domain::agents::ReadinessResult r = TRY(runtime_.Readiness(agent_id));
  // An empty optional means ready. An error means that readiness could not be determined, which is
  // a different answer from NotReady.
  if (r.ready) return std::optional<conversation::NotReady>();
  return std::optional<conversation::NotReady>(conversation::NotReady{
      .invoker = r.blocking_invoker, .provider = r.blocking_provider, .status = r.status, .reason = r.reason});
}

base::Registration ConversationAgentChanges::Subscribe(std::function<void(const domain::agents::Change&)> callback) {
  return agents_.Subscribe(std::move(callback));
}

conversation::Projection ConversationReferencedFiles::Project(
    std::string_view text, std::string_view author, const std::vector<conversation::ChatInputSource>& sources) {
  domain::referencedfiles::Message m;
  m.author = std::string(author);
  m.body = std::string(text);
  for (const conversation::ChatInputSource& s : sources) m.input_sources.push_back({s.kind, s.path});
  base::Result<std::string> json = base::json::Marshal(manager_.Project(m));
  if (!json.ok()) return conversation::EmptyProjection();
  return {std::move(json).release_value()};
}

base::json::RawMessage ConversationReferencedFiles::InputSourcePreview(std::string_view path) {
  // The kind is fixed to "file" here. No item and a failed marshal both give an empty message, so
  // the caller cannot tell them apart.
  std::optional<domain::referencedfiles::Item> item = manager_.ProjectInputSourcePreview({"file", std::string(path)});
  if (!item) return {};
  base::Result<std::string> json = base::json::Marshal(*item);
  if (!json.ok()) return {};
  return {std::move(json).release_value()};
}

base::Partial<std::string> ConversationReferencedFiles::CompleteGeneratedImages(
    std::string reply, const std::string& output_folder,
    const std::vector<platform::invokers::GeneratedImage>& images) {
  // Images keep their order, one entry for each, with only the saved path and the base64 data
  // carried over.
  std::vector<domain::referencedfiles::GeneratedImage> generated;
  generated.reserve(images.size());
  for (const platform::invokers::GeneratedImage& g : images) generated.push_back({g.saved_path, g.base64});
  return domain::referencedfiles::CompleteGeneratedImages(std::move(reply), output_folder, generated);
}

}  // namespace app
