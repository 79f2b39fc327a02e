// Agent pictures: managed "avatar" images in the Agent folder, named by their content, and the
// URLs the UI loads them from.

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/owner.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {
namespace {

// The closing slash is part of the prefix, so agent "a" does not match a URL made for agent "ab".
std::string AvatarURLPrefix(std::string_view profile_id, std::string_view agent_id) {
  return fmt::format("/identity-images/profiles/{}/agents/{}/", profile_id, agent_id);
}

}  // namespace

// Turns a URL made by ProjectDisplay back into the bare file name, so a display sent back
// unchanged does not store its URL. With profile "p1" and agent "main",
// "/identity-images/profiles/p1/agents/main/" is cut off and the rest returned if it is a managed
// name. A URL of another Agent or Profile, or the bare prefix, comes back as it was.
std::string Owner::AgentAvatarReference(std::string_view profile_id, std::string_view agent_id,
                                        std::string_view value) const {
  std::string prefix = AvatarURLPrefix(profile_id, agent_id);
  if (value.size() > prefix.size() && value.substr(0, prefix.size()) == prefix) {
    std::string_view rest = value.substr(prefix.size());
    if (platform::imageasset::IsManagedReference(rest, kAvatarPrefix)) return std::string(rest);
  }
  return std::string(value);
}

base::Result<PreparedAvatar> Owner::PrepareAvatar(std::string_view agent_id, std::string_view value) const {
  PreparedAvatar out;
  out.reference = AgentAvatarReference(RouteProfileID(), agent_id, value);
  // The Agent's own URL also starts with a slash, so it must already be reduced to a bare name
  // here, or it would be opened as a file path.
  if (!out.reference.empty() && out.reference[0] == '/') {
    base::Result<platform::imageasset::Prepared> file = platform::imageasset::PrepareFile(out.reference);
    if (!file.ok()) return base::Wrap(file.error(), "agents");
    out.picture = std::move(file).release_value();
    return out;
  }
  base::Result<std::optional<platform::imageasset::Prepared>> prepared = platform::imageasset::Prepare(out.reference);
  if (!prepared.ok()) return base::Wrap(prepared.error(), "agents");
  out.picture = std::move(prepared).release_value();
  return out;
}

base::Result<std::string> Owner::StoreAvatar(std::string_view agent_id, std::string_view reference,
                                             const std::optional<platform::imageasset::Prepared>& picture) const {
  // Without a picture there is nothing to write: the reference is returned as it came and no
  // folder is created.
  if (!picture) return std::string(reference);
  std::string dir = TRY(AgentPath(agent_id));
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "agents: create Agent image directory");
  return TRY_WRAP(platform::imageasset::Store(dir, kAvatarPrefix, picture), "agents: store Agent image");
}

base::Error Owner::RemoveAvatar(std::string_view agent_id, std::string_view reference) const {
  std::string dir = TRY(AgentPath(agent_id));
  return base::Wrap(platform::imageasset::Remove(dir, kAvatarPrefix, reference), "agents: remove Agent image");
}

Display Owner::ProjectDisplay(const Display& display, std::string_view agent_id) const {
  // The URL goes into a copy, because the record must keep the bare name that AvatarAsset compares
  // with.
  Display out = display;
  if (platform::imageasset::IsManagedReference(out.avatar, kAvatarPrefix)) {
    out.avatar = AvatarURLPrefix(RouteProfileID(), agent_id) + out.avatar;
  }
  return out;
}

base::Result<AvatarFile> Owner::AvatarAsset(std::string_view agent_id, std::string_view reference) const {
  // The name is checked before it is joined to the folder path below, so a value that is not a
  // managed reference never becomes part of a path.
  if (!platform::imageasset::IsManagedReference(reference, kAvatarPrefix)) {
    return base::Error::New("agents: invalid avatar reference");
  }
  if (!registry_) return base::Error::New("agents: registry not configured");
  Agent agent = TRY(registry_->Get(agent_id));
  // Just the picture the record names now is served; an older managed name is refused even if its
  // file is still in the folder.
  if (agent.display.avatar != reference) return base::Error::New("agents: avatar is not current");
  std::string dir = TRY(AgentPath(agent_id));
  // The last four characters decide the type without regard to ASCII case, so ".JPG" gives
  // image/jpeg; any other ending gives image/png.
  bool jpeg = base::strings::EqualFoldASCII(reference.substr(reference.size() - 4), ".jpg");
  return AvatarFile{platform::paths::Join({dir, reference}), jpeg ? "image/jpeg" : "image/png"};
}

}  // namespace domain::agents
