#pragma once
// The usage recorder: an event-log subscriber that turns every "invoker.response" event into
// usage rows in the calling Agent's usage folder, one for the call and one per sub-agent part,
// each with its booked cost and where that cost comes from. One recorder serves the whole
// application; the composition root subscribes HandleEvent to the event log.
//
// HandleEvent runs on the appending thread after the log released its lock, possibly on
// several threads at once; the recorder holds nothing mutable and takes no lock. It never
// fails towards the log: problems are logged and the event or row is dropped.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/eventlog/public/event.h"
#include "domain/usage/public/ledger.h"

namespace domain::usage {

// A resolved Profile as the recorder needs it.
struct ResolvedProfile {
  std::string id;
  std::string root;  // absolute root folder
};

// Profile ID -> the Profile; implemented by the Profiles owner. An unknown ID is an error.
class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual base::Result<ResolvedProfile> Resolve(std::string_view profile_id) = 0;
};

// (Profile ID, Agent ID) -> that Agent's usage folder.
using ProfileDirFor = std::function<base::Result<std::string>(std::string_view profile_id, std::string_view agent_id)>;

// Folders by Profile: an empty Profile ID is the Agent's folder under the home; any other is
// resolved (the resolver must outlive the function) and the folder lies under its root. Every
// failure (unknown Profile, root not absolute, invalid Agent ID) is returned as it is.
ProfileDirFor ProfileUsageDir(ProfileResolver& resolver);

class Recorder {
 public:
  Recorder(DirFor dir_for, ProfileDirFor profile_dir_for, std::string suffix)
      : dir_for_(std::move(dir_for)), profile_dir_for_(std::move(profile_dir_for)), suffix_(std::move(suffix)) {}

  // The event-log subscriber; every event but "invoker.response" with an Agent is ignored.
  void HandleEvent(const eventlog::Event& ev) const;

 private:
  const DirFor dir_for_;  // used only without a per-Profile resolver
  const ProfileDirFor profile_dir_for_;
  const std::string suffix_;
};

// The recorder the application runs: folders by Profile, no file-name suffix.
Recorder NewProfileRecorder(ProfileDirFor dirs);

}  // namespace domain::usage
