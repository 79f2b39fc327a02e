/*
 * Forwards each appended event to the web UI as ids only, and answers lookups for flows and single
 * events. Start-up subscribes to the log and shutdown unsubscribes; the stored unsubscribe
 * function is the only state that changes, guarded by mu_. The flow lookups settle the Profile
 * first, then read either the live log or the saved activity files, and both finish in Reply, so
 * live and saved rows are cleaned alike.
 */
#include "domain/eventlog/ui/service.h"

#include "base/strings.h"
#include "domain/conversation/public/backstage/backstage.h"
#include "domain/eventlog/public/log.h"
#include "platform/activityfiles/activity.h"
#include "platform/paths/paths.h"

namespace domain::eventlog::ui {
namespace {

constexpr base::Sentinel kErrResolverRequired{"eventlog: Profile resolver required for saved Activity"};

// The cleaned rows, or null when there were none to clean.
FlowReply Reply(std::vector<FlowStep> flow) {
  if (flow.empty()) return std::nullopt;
  return conversation::CleanFlowMessages(std::move(flow));
}

// Converts the log's event to the UI's type of the same name and passes errors through. The
// initialiser is positional and nearly all fields are strings, so a swapped pair would still
// compile: keep it in the order of the struct.
base::Result<Event> FromInternal(base::Result<eventlog::Event> found) {
  if (!found.ok()) return found.error();
  const eventlog::Event& ev = *found;
  return Event{ev.profile_id,
               ev.ts,
               ev.id,
               ev.kind,
               ev.agent_id,
               ev.stream,
               ev.turn_id,
               ev.task_id,
               ev.task_run_id,
               ev.task_run_origin,
               ev.chat_notification_kind,
               ev.chat_notification_id,
               ev.chat_notification_target,
               ev.trace_id,
               ev.data};
}

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// Filled by position too, but in another order than Event: the id comes before the time stamp and
// stream is last.
void Forward(const platform::webapp::runtime::Emitter& emit, const eventlog::Event& ev) {
  // Only the ids: an append costs one small UI event whatever its data holds.
  emit(kEventAppended, EventAppended{ev.profile_id, ev.id, ev.ts, ev.kind, ev.agent_id, ev.turn_id, ev.task_id,
                                     ev.task_run_id, ev.task_run_origin, ev.chat_notification_kind,
                                     ev.chat_notification_id, ev.chat_notification_target, ev.stream});
}

}  // namespace

EventLogService::EventLogService(Log* log, ProfileSelection* profiles, platform::webapp::runtime::Emitter emit)
    : log_(log),
      profiles_(profiles),
      emit_(std::make_shared<const platform::webapp::runtime::Emitter>(std::move(emit))) {}

EventLogService::~EventLogService() { (void)ServiceShutdown(); }

base::Result<std::string> EventLogService::ProfileID(const std::string& requested) const {
  // Without a registry an empty id stays empty, which GetSavedTaskRunFlow accepts as the default
  // Profile.
  if (!requested.empty() || profiles_ == nullptr) return requested;
  ProfileScope selected = TRY(profiles_->Selected());
  return selected.id;
}

// Drops the old subscription before making the new one, so a repeated start-up does not send each
// event twice.
base::Error EventLogService::ServiceStartup(const base::Context&) {
  std::function<void()> previous;
  {
    base::MutexLock lk(mu_);
    // Taken out under the lock but called after it is released, so mu_ is never held while the
    // log's code runs. A moved-from std::function has no specified content, hence the explicit
    // reset.
    previous = std::move(unsubscribe_);
    unsubscribe_ = nullptr;
  }
  if (previous) previous();
  // Without a log, start-up still succeeds; there are just no live events.
  if (log_ == nullptr) return {};
  std::function<void()> unsubscribe =
      log_->Subscribe([emit = emit_](const eventlog::Event& ev) { Forward(*emit, ev); });
  base::MutexLock lk(mu_);
  unsubscribe_ = std::move(unsubscribe);
  return {};
}

// May run repeatedly, as the destructor calls it again after the host's shutdown: the second run
// finds an empty function and does nothing.
base::Error EventLogService::ServiceShutdown() {
  std::function<void()> unsubscribe;
  {
    base::MutexLock lk(mu_);
    unsubscribe = std::move(unsubscribe_);
    unsubscribe_ = nullptr;
  }
  if (unsubscribe) unsubscribe();
  return {};
}

base::Result<FlowReply> EventLogService::GetTaskRunFlow(const TaskRunLookupRequest& req) const {
  std::string profile = TRY(ProfileID(req.profile_id));
  Context ctx;
  ctx.profile_id = profile;
  ctx.task_id = Trimmed(req.task_id);
  ctx.task_run_id = Trimmed(req.run_id);
  base::Result<TurnProjection> live = LiveActivity(log_, ctx);
  // Not running in this process (or no log): nothing live to show.
  if (!live.ok() && base::Is(live.error(), kErrEventNotFound)) return FlowReply();
  if (!live.ok()) return live.error();
  return Reply(std::move(live->flow));
}

base::Result<FlowReply> EventLogService::GetSavedTaskRunFlow(const TaskRunLookupRequest& req) const {
  std::string profile = TRY(ProfileID(req.profile_id));
  platform::paths::ProfileRoot root;
  if (profiles_ != nullptr) {
    // ProfileID gives only an id, so the root folder needs this second lookup, which also rejects
    // an unknown requested id.
    ProfileScope scope = TRY(profiles_->Resolve(profile));
    root = TRY(platform::paths::NewProfileRoot(scope.root));
  } else if (!profile.empty() && profile != "default") {
    // With no registry only the default Profile can be read, through the default-constructed root;
    // any other id fails here instead of showing the default Profile's files.
    return kErrResolverRequired;
  }
  std::string folder = TRY(platform::activityfiles::ActivityDir(root, req.agent_id));
  auto record = TRY(platform::activityfiles::ReadTaskRunActivity<FlowStep>(folder, Trimmed(req.task_id),
                                                                           Trimmed(req.run_id), req.around_ts));
  // Works on the rows in place, so it has to come before they are moved into Reply.
  RestoreToolPreviews(record.flow);
  return Reply(std::move(record.flow));
}

base::Result<Event> EventLogService::GetEventForTurn(const EventLookupRequest& req) const {
  // The Profile is not defaulted: an empty one searches every Profile and the assistant's.
  return FromInternal(EventForTurnInProfile(log_, req.profile_id, req.event_id, req.turn_id, req.around_ts));
}

base::Result<Event> EventLogService::GetEventForTaskRun(const TaskRunEventLookupRequest& req) const {
  // Unlike the Turn lookup, an empty Profile here means the selected one.
  std::string profile = TRY(ProfileID(req.profile_id));
  return FromInternal(
      EventForTaskRunInProfile(log_, profile, req.event_id, Trimmed(req.task_id), Trimmed(req.run_id), req.around_ts));
}

}  // namespace domain::eventlog::ui
