#pragma once
// The event log's UI binding service: tells the web UI live about every appended event
// ("eventlog:appended", ids only, never the data), and answers the activity panel's calls: the
// live flow of a running task run, the saved flow of a finished one, and one raw event of a
// Turn or task run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/eventlog/public/flow.h"
#include "platform/webapp/runtime/event.h"

namespace domain::eventlog {
class Log;
}

namespace domain::eventlog::ui {

using base::json::Field;
using base::json::OmitEmpty;

// The payload of "eventlog:appended": the event's identity and context ids.
struct EventAppended {
  std::string profile_id;
  std::string event_id;
  int64_t ts = 0;
  std::string kind;
  std::string agent_id;
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  std::string task_run_origin;
  std::string chat_notification_kind;
  std::string chat_notification_id;
  std::string chat_notification_target;
  std::string stream;
};
TW_JSON_FIELDS(EventAppended, OmitEmpty("profileId", &EventAppended::profile_id),
               Field("eventId", &EventAppended::event_id), Field("ts", &EventAppended::ts),
               Field("kind", &EventAppended::kind), OmitEmpty("agentId", &EventAppended::agent_id),
               OmitEmpty("turnId", &EventAppended::turn_id), OmitEmpty("taskId", &EventAppended::task_id),
               OmitEmpty("taskRunId", &EventAppended::task_run_id),
               OmitEmpty("taskRunOrigin", &EventAppended::task_run_origin),
               OmitEmpty("chatNotificationKind", &EventAppended::chat_notification_kind),
               OmitEmpty("chatNotificationId", &EventAppended::chat_notification_id),
               OmitEmpty("chatNotificationTarget", &EventAppended::chat_notification_target),
               OmitEmpty("stream", &EventAppended::stream))

inline constexpr platform::webapp::runtime::EventType<EventAppended> kEventAppended{"eventlog:appended"};

struct TaskRunLookupRequest {
  std::string profile_id;
  std::string agent_id;
  std::string task_id;
  std::string run_id;
  int64_t around_ts = 0;
};
TW_JSON_FIELDS(TaskRunLookupRequest, OmitEmpty("profileId", &TaskRunLookupRequest::profile_id),
               OmitEmpty("agentId", &TaskRunLookupRequest::agent_id), Field("taskId", &TaskRunLookupRequest::task_id),
               Field("runId", &TaskRunLookupRequest::run_id), OmitEmpty("aroundTs", &TaskRunLookupRequest::around_ts))

struct EventLookupRequest {
  std::string profile_id;
  std::string event_id;
  std::string turn_id;
  int64_t around_ts = 0;
};
TW_JSON_FIELDS(EventLookupRequest, OmitEmpty("profileId", &EventLookupRequest::profile_id),
               Field("eventId", &EventLookupRequest::event_id), OmitEmpty("turnId", &EventLookupRequest::turn_id),
               OmitEmpty("aroundTs", &EventLookupRequest::around_ts))

struct TaskRunEventLookupRequest {
  std::string profile_id;
  std::string event_id;
  std::string task_id;
  std::string run_id;
  int64_t around_ts = 0;
};
TW_JSON_FIELDS(TaskRunEventLookupRequest, OmitEmpty("profileId", &TaskRunEventLookupRequest::profile_id),
               Field("eventId", &TaskRunEventLookupRequest::event_id),
               Field("taskId", &TaskRunEventLookupRequest::task_id), Field("runId", &TaskRunEventLookupRequest::run_id),
               OmitEmpty("aroundTs", &TaskRunEventLookupRequest::around_ts))

// One recorded event as the web UI reads it: every id but the parent's, data as stored.
struct Event {
  std::string profile_id;
  int64_t ts = 0;
  std::string id;
  std::string kind;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  std::string task_run_origin;
  std::string chat_notification_kind;
  std::string chat_notification_id;
  std::string chat_notification_target;
  std::string trace_id;
  base::json::RawMessage data;
};
TW_JSON_FIELDS(Event, OmitEmpty("profileId", &Event::profile_id), Field("ts", &Event::ts), Field("id", &Event::id),
               Field("kind", &Event::kind), OmitEmpty("agentId", &Event::agent_id), OmitEmpty("stream", &Event::stream),
               OmitEmpty("turnId", &Event::turn_id), OmitEmpty("taskId", &Event::task_id),
               OmitEmpty("taskRunId", &Event::task_run_id), OmitEmpty("taskRunOrigin", &Event::task_run_origin),
               OmitEmpty("chatNotificationKind", &Event::chat_notification_kind),
               OmitEmpty("chatNotificationId", &Event::chat_notification_id),
               OmitEmpty("chatNotificationTarget", &Event::chat_notification_target),
               OmitEmpty("traceId", &Event::trace_id), Field("data", &Event::data))

// A Profile as this service needs it: its id and root folder.
struct ProfileScope {
  std::string id;
  std::string root;
};

// What the service asks of the Profile registry.
class ProfileSelection {
 public:
  virtual ~ProfileSelection() = default;
  // The Profile with that id; an unknown one fails.
  virtual base::Result<ProfileScope> Resolve(std::string_view profile_id) = 0;
  // The Profile the user has selected (the default one when that no longer resolves).
  virtual base::Result<ProfileScope> Selected() = 0;
};

// Flow replies: null when there are no rows to show.
using FlowReply = std::optional<std::vector<FlowStep>>;

class EventLogService {
 public:
  // `log` and `profiles` may be null and outlive the service. `emit` hands each UI event to
  // the window layer's dispatcher, which queues it and returns.
  EventLogService(Log* log, ProfileSelection* profiles, platform::webapp::runtime::Emitter emit);
  ~EventLogService();
  EventLogService(const EventLogService&) = delete;
  EventLogService& operator=(const EventLogService&) = delete;

  base::Result<FlowReply> GetTaskRunFlow(const TaskRunLookupRequest& req) const;
  base::Result<FlowReply> GetSavedTaskRunFlow(const TaskRunLookupRequest& req) const;
  base::Result<Event> GetEventForTurn(const EventLookupRequest& req) const;
  base::Result<Event> GetEventForTaskRun(const TaskRunEventLookupRequest& req) const;

  // Window-host hooks. A second start-up replaces the subscription; shutdown ends it.
  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

 private:
  base::Result<std::string> ProfileID(const std::string& requested) const;

  Log* const log_;
  ProfileSelection* const profiles_;
  // Shared with the subscription: an append that took its copy of the subscribers just before
  // the shutdown may still call the forwarder after this service is gone.
  const std::shared_ptr<const platform::webapp::runtime::Emitter> emit_;
  base::Mutex mu_;
  std::function<void()> unsubscribe_ GUARDED_BY(mu_);
};

}  // namespace domain::eventlog::ui
