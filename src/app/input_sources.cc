#include "app/input_sources.h"

namespace app {

base::Result<std::vector<domain::conversation::InputSource>> ConversationInputSources::Resolve(
    const std::vector<std::string>& paths) {
  std::vector<domain::inputsources::Source> sources = TRY(owner_.Resolve(paths));
  std::vector<domain::conversation::InputSource> out;
  out.reserve(sources.size());
  for (domain::inputsources::Source& s : sources)
    out.push_back({std::move(s.kind), std::move(s.path), std::move(s.display_path)});
  return out;
}

base::Result<std::vector<domain::tasks::ResolvedInputSource>> TaskInputSources::Resolve(
    const std::vector<std::string>& paths) {
  std::vector<domain::inputsources::Source> sources = TRY(owner_.Resolve(paths));
  std::vector<domain::tasks::ResolvedInputSource> out;
  out.reserve(sources.size());
  for (domain::inputsources::Source& s : sources) out.push_back({std::move(s.kind), std::move(s.path)});
  return out;
}

}  // namespace app
