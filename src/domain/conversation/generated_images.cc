// The images a CLI generated during a Turn end up as files the reply links, so the reply that
// is stored, shown and projected is the completed one. Saving goes through the referenced-files
// seam; an Owner without it keeps the reply as the CLI gave it.

#include "base/format.h"
#include "base/log.h"
#include "domain/agents/public/agent.h"
#include "domain/conversation/owner.h"
#include "platform/paths/paths.h"

namespace domain::conversation {

namespace {

constexpr std::string_view kNotAttached = "\n\nSome generated images could not be attached.";

}  // namespace

std::string Owner::CompleteGeneratedImages(const std::string& agent, std::string text,
                                           const std::vector<platform::invokers::GeneratedImage>& images) {
  if (images.empty() || !options_.referenced_files) return text;
  if (text == kEmptyResponse) text.clear();
  // The assistant's output folder is the home's; so is every Agent's of an Owner without a
  // Profile root.
  auto output_folder = [&]() -> base::Result<std::string> {
    if (agent == agents::kAssistantID || options_.profile_root.empty()) return platform::paths::AgentOutputDir(agent);
    platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(options_.profile_root));
    return root.AgentOutputDir(agent);
  };
  base::Result<std::string> folder = output_folder();
  if (!folder.ok()) {
    base::log::Printf("chat: attach generated images for {}: {}", agent, folder.error());
    return text + std::string(kNotAttached);
  }
  auto [reply, err] = options_.referenced_files->CompleteGeneratedImages(std::move(text), *folder, images);
  if (err) {
    base::log::Printf("chat: attach generated images for {}: {}", agent, err);
    reply += kNotAttached;
  }
  return reply;
}

}  // namespace domain::conversation
