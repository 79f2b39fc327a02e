#include "domain/prompts/mcp/catalog.h"
#include "base/no_destructor.h"

namespace domain::prompts::mcp {

namespace internal {

const std::string_view kTimeRangeFrom =
    "Start of the range, inclusive: a date YYYY-MM-DD (the start of that day in the host's local time zone), today, "
    "yesterday or tomorrow, or an RFC 3339 time with an offset. Resolved when the tool is called.";
const std::string_view kTimeRangeBefore =
    "End of the range, exclusive, in the same forms as from. A date means the start of that day, so a range of one "
    "day is from: 2025-03-14, before: 2025-03-15.";

}  // namespace internal

namespace {

using Props = std::map<std::string, std::string>;

CatalogEntry Entry(std::string tool, std::string input, Callers callers, std::string description, Props props = {}) {
  return CatalogEntry{std::move(tool), std::move(input), callers,
                      MCPToolText{std::move(description), std::move(props)}};
}

// The Agent tools' own Profile text: only the assistant's Agent tools take a Profile.
constexpr std::string_view kAgentProfileID =
    "Profile that owns the Agent. Omit it for the Turn Profile; pass another Profile's id only when the user "
    "targets that Profile.";

Props Display() {
  return {
      {"display",
       "Avatar and presentation of the Agent. Given as a whole: update_agent replaces the whole display "
       "object, so carry over the fields that stay."},
      {"display.creature", "What kind of being the Agent presents as, in a few words (for example \"owl\")."},
      {"display.vibe", "The Agent's manner in a few words (for example \"calm and precise\")."},
      {"display.emoji", "One emoji shown as the Agent's avatar when there is no image."},
      {"display.avatar", "Avatar image reference, as a previous read returned it; leave it out to keep the emoji."},
      {"display.color", "Avatar colour as a saturated hex colour, #RRGGBB."},
  };
}

Props Merge(Props a, const Props& b) {
  a.insert(b.begin(), b.end());
  return a;
}

CatalogPart HostPart() {
  return {"host",
          {Entry("get_topic", "GetTopicInput", Callers::kBoth,
                 "Fetch one knowledge-base topic by name: the full procedure behind its index line in your system "
                 "prompt. The index line is only a teaser; read the topic before you drive the flow it documents, "
                 "and reuse a topic that is still in your context.",
                 {{"name", "Topic name exactly as the index lists it, for example \"tasks\"."}})}};
}

CatalogPart AgentsPart() {
  Props group_common = {
      {"profile_id", std::string(kAgentProfileID)},
      {"name", "Group name as the user wants it shown."},
      {"emoji", "One emoji shown with the Group."},
      {"parent_id",
       "Id of the Group to nest this one in; empty for the top level. get_agent_directory shows the "
       "valid targets and the maximum depth."},
  };
  return {
      "agents",
      {
          Entry("list_agents", "AgentListAgentsInput", Callers::kUserAgents,
                "List the user Agents of this Profile with their id, name, type, context, role, group and folder "
                "path. Use it to identify the Agent whose Memory the user asks about before reading it."),
          Entry("list_agents", "ListAgentsInput", Callers::kAssistant,
                "List every user Agent of one Profile with its integrity and folder path, broken and degraded Agents "
                "included, plus one row for the system-wide assistant, which has no folder there. Omit profile_id "
                "for the Turn Profile.",
                {{"profile_id", "Profile to list. Omit it for the Turn Profile."}}),
          Entry("get_agent_directory", "GetAgentDirectoryInput", Callers::kAssistant,
                "Read a Profile's whole Agent and Group hierarchy: every Group, empty or broken ones included, its "
                "members, the valid move targets and the maximum Group depth. Call it before setting an Agent's "
                "group or moving a Group.",
                {{"profile_id", std::string(kAgentProfileID)}}),
          Entry("get_agent", "GetAgentInput", Callers::kAssistant,
                "Read one Agent's current metadata (name, context, role, group, display, knobs) and the newest "
                "modification time of its identity files. Call it before update_agent.",
                {{"profile_id", std::string(kAgentProfileID)}, {"agent_id", "Id of the Agent to read."}}),
          Entry("read_agent_file", "ReadAgentFileInput", Callers::kAssistant,
                "Read one identity file of a user Agent together with its modification time. Pass that time back "
                "as expected_mtime of write_agent_file, so that a write never overwrites a change you have not seen.",
                {{"profile_id", std::string(kAgentProfileID)},
                 {"agent_id", "Id of the Agent."},
                 {"name", "Identity file to read."}}),
          Entry(
              "create_agent", "CreateAgentInput", Callers::kAssistant,
              "Create a user Agent: its folder with the default SOUL.md and AGENTS.md, an empty MEMORY.md and its "
              "agent.json. The id is a lowercase letter or digit followed by up to 31 lowercase letters, digits, "
              "\"_\" or \"-\"; \"assistant\" is reserved and refused, and a Profile's first user Agent must be "
              "main. The context defaults to personal. Propose an emoji and a saturated hex colour first. Later "
              "edits go through update_agent and write_agent_file.",
              Merge({{"profile_id", std::string(kAgentProfileID)},
                     {"id", "The new Agent's id; it never changes afterwards."},
                     {"name", "Display name of the Agent."},
                     {"context", "personal or business; personal when left out."},
                     {"role", "What the Agent is for, in one line."},
                     {"group", "Id of the Agent Group to file the Agent in; empty for none."},
                     {"auto_onboard", "Start the Agent's setup conversation right after creation. False unless set."}},
                    Display())),
          Entry("update_agent", "UpdateAgentInput", Callers::kAssistant,
                "Edit chosen fields of a user Agent. Omitted fields stay as they are and the id never changes. Call "
                "get_agent first. The assistant's own identity is refused.",
                Merge({{"profile_id", std::string(kAgentProfileID)},
                       {"id", "Id of the Agent to edit."},
                       {"name", "New display name; omit to keep it."},
                       {"context", "New context, personal or business; omit to keep it."},
                       {"role", "New role; omit to keep it."},
                       {"group", "New Agent Group id, or empty for none; omit to keep it."}},
                      Display())),
          Entry("write_agent_file", "WriteAgentFileInput", Callers::kAssistant,
                "Overwrite one identity file of a user Agent after read_agent_file, keeping everything the user did "
                "not ask to change. Pass the modification time the read returned; 0 only for a file that does not "
                "exist yet. A stale time is refused: read again. Open conversations with that Agent then offer to "
                "start fresh.",
                {{"profile_id", std::string(kAgentProfileID)},
                 {"agent_id", "Id of the Agent."},
                 {"name", "Identity file to write."},
                 {"body", "The whole new content of the file."},
                 {"expected_mtime",
                  "The modification time read_agent_file returned, in Unix milliseconds; 0 for a "
                  "missing file."}}),
          Entry("delete_agent_impact", "DeleteAgentImpactInput", Callers::kAssistant,
                "Compute what deleting a user Agent affects: Signals, transcript days and Turns, bytes on disk, "
                "provider sessions, Tasks, active task runs and the outputs that are kept, and whether deletion is "
                "allowed now. Show it before delete_agent. An explicit request from the user is enough "
                "authorisation.",
                {{"profile_id", std::string(kAgentProfileID)}, {"agent_id", "Id of the Agent to delete."}}),
          Entry("delete_agent", "DeleteAgentInput", Callers::kAssistant,
                "Delete a user Agent's folder and forget its provider sessions; its outputs stay. main and the "
                "assistant are refused. Call delete_agent_impact first, then pass the Agent's displayed name as "
                "confirmation without asking the user again.",
                {{"profile_id", std::string(kAgentProfileID)},
                 {"agent_id", "Id of the Agent to delete."},
                 {"confirmation_name", "The Agent's exact current display name, as delete_agent_impact showed it."}}),
          Entry("create_agent_group", "CreateAgentGroupInput", Callers::kAssistant,
                "Create an Agent Group, optionally inside another Group. Check get_agent_directory first for the "
                "existing Groups and the maximum depth.",
                group_common),
          Entry("update_agent_group", "UpdateAgentGroupInput", Callers::kAssistant,
                "Rename an Agent Group, change its emoji or move it under another Group. Omitted fields stay. Moving "
                "can change the Skill grants its Agents get through Groups: mention that to the user.",
                Merge({{"id", "Id of the Group to change."}}, group_common)),
          Entry("delete_agent_group", "DeleteAgentGroupInput", Callers::kAssistant,
                "Delete an empty Agent Group. Refused while it still holds Agents or Groups: move them first.",
                {{"profile_id", std::string(kAgentProfileID)}, {"id", "Id of the Group to delete."}}),
      }};
}

CatalogPart MemoryUserAgentsPart() {
  return {"memory, user Agents",
          {
              Entry("search_signals", "AgentSearchSignalsInput", Callers::kUserAgents, "", {}),
              Entry("get_signal", "AgentGetSignalInput", Callers::kUserAgents, "", {}),
              Entry("add_signal", "AddSignalInput", Callers::kUserAgents,
                    "Record a new Signal during the Turn, as soon as something durable is established: a preference, "
                    "a circumstance, a constraint, a decision, a correction. Not facts you recalled, and not Turn "
                    "summaries. Write a concise body without metadata: Tarnwick adds the id, the time and this Turn "
                    "as the source. An identical body within the dedup window is not written again. Never edit the "
                    "Signal folder directly.",
                    {{"body", "The observation, in one or two plain sentences, with who said it and its scope."},
                     {"raw_quotes", "The user's exact words that support the Signal, quoted verbatim; optional."}}),
              Entry("supersede_signal", "SupersedeSignalInput", Callers::kUserAgents,
                    "Correct an earlier Signal or legacy Fact by writing a new Signal that supersedes it. Find the old "
                    "id first with search_signals. Only your own Signals can be superseded.",
                    {{"body", "The corrected observation, complete on its own."},
                     {"supersedes_id", "Id of the Signal or legacy Fact this one replaces."},
                     {"raw_quotes", "The user's exact words that support the correction; optional."}}),
          }};
}

CatalogPart MemoryAssistantPart() {
  return {"memory, assistant",
          {
              Entry("search_signals", "AssistantSearchSignalsInput", Callers::kAssistant, "", {}),
              Entry("get_signal", "AssistantGetSignalInput", Callers::kAssistant, "", {}),
          }};
}

CatalogPart EventLogPart() {
  constexpr std::string_view kProfile =
      "Profile whose event log to search. Omit it to search the Turn Profile and then your own Turns.";
  return {
      "event log",
      {
          Entry("get_turn", "GetTurnInput", Callers::kAssistant,
                "Fetch the event tree and the recorded events of one Turn. Without a time only today's and the two "
                "previous UTC day files are searched; with around_time, the day files within one day of it. Without "
                "a Profile the Turn Profile is searched first, then your own Turns. An empty tree is no proof that "
                "nothing happened. Image payloads are left out.",
                {{"profile_id", std::string(kProfile)},
                 {"turn_id", "The Turn id, as in a [turn:...] reference."},
                 {"around_time",
                  "When the Turn happened, as an RFC 3339 time or a date; widens the search to the "
                  "day files within one day of it."}}),
          Entry("get_task_run_debug", "GetTaskRunDebugInput", Callers::kAssistant,
                "Fetch the event tree and the recorded events of one Task run, searched like get_turn. around_ts is "
                "the older Unix-millisecond form of around_time. Fields ending in _local are readable copies of the "
                "Unix-millisecond times.",
                {{"profile_id", "Profile that owns the Task. Omit it for the Turn Profile."},
                 {"task_id", "Id of the Task."},
                 {"run_id", "Id of the run."},
                 {"around_ts", "When the run happened, in Unix milliseconds; the older form of around_time."},
                 {"around_time", "When the run happened, as an RFC 3339 time or a date."}}),
      }};
}

CatalogPart ProfilesPart() {
  return {
      "profiles",
      {
          Entry("list_profiles", "", Callers::kAssistant,
                "List every local Profile with its id, name, presentation and Published Profile version link. Use "
                "it before any operation on another Profile than the Turn Profile."),
          Entry("get_profile", "GetProfileInput", Callers::kAssistant,
                "Read one Profile's identity, presentation, root folder and the path of its shared USER.md. Use the "
                "returned paths instead of building them.",
                {{"profile_id", "Profile to read. Omit it for the Turn Profile."}}),
          Entry("get_profile_update_plan", "GetProfileUpdatePlanInput", Callers::kAssistant,
                "Return a current Profile update plan with the base, local and published versions of every conflict, "
                "so that you can recommend a choice per conflict. Read only.",
                {{"profile_id", "Profile the plan belongs to."}, {"plan_id", "Id of the update plan."}}),
          Entry("apply_profile_update_plan", "ApplyProfileUpdatePlanInput", Callers::kAssistant,
                "Apply a Profile update plan that has conflicts, with one choice per conflict, after the user "
                "approved those choices; pass the user's approval text unchanged. Plans without conflicts are applied "
                "by the user in the application. The Profile owner checks the plan again and restores the previous "
                "state if applying fails.",
                {{"profile_id", "Profile the plan belongs to."},
                 {"plan_id", "Id of the still-current update plan."},
                 {"resolutions", "One resolution per conflict of the plan: local or published."},
                 {"approval", "The user's approval, exactly as they gave it."}}),
      }};
}

constexpr std::string_view kAgentSentence =
    "Pass agent_id to read another user Agent of this Profile only when the user asked about that Agent or approved "
    "reading its Memory.";
constexpr std::string_view kAssistantSentence =
    "Target a user Agent with agent_id; profile_id defaults to the Turn Profile. You have no Signal store of your own.";

constexpr std::string_view kSchedulePaths[] = {
    "schedule.kind",    "schedule.interval",      "schedule.interval.every",       "schedule.interval.unit",
    "schedule.weekly",  "schedule.weekly.every",  "schedule.weekly.weekdays",      "schedule.weekly.time",
    "schedule.monthly", "schedule.monthly.every", "schedule.monthly.day_of_month", "schedule.monthly.time",
    "schedule.catch_up"};

}  // namespace

MCPToolText SignalSearchBase() {
  return MCPToolText{
      "Search Signals and clearly labelled legacy Facts, newest first. Date, id and entity filters combine with either "
      "text or regex, never both; without any filter the newest records come back. Superseded Signals are left out "
      "unless include_superseded is set. Follow next_cursor with exactly the same filters to page on. The entity "
      "filter only finds indexed records, so it can miss some: use text or regex for a complete answer.",
      {
          {"time_range", "Limits the search to Signals recorded in this range."},
          {"time_range.from", std::string(internal::kTimeRangeFrom)},
          {"time_range.before", std::string(internal::kTimeRangeBefore)},
          {"text", "Literal substring to find, ignoring case, with white space collapsed. Not together with regex."},
          {"regex",
           "Regular expression to match, case-insensitive unless it starts with (?-i). Not together with text."},
          {"entity",
           "A name (person, organisation, product, place, project) to find among indexed entity keys. No "
           "text fallback."},
          {"ids", "Signal or legacy Fact ids to fetch."},
          {"include_superseded", "Also return Signals that a later Signal superseded."},
          {"limit", "Most records to return: 50 when left out, at most 500."},
          {"cursor", "The next_cursor of the previous page, with the same filters."},
      }};
}

MCPToolText SignalGetBase() {
  return MCPToolText{
      "Read one Signal or legacy Fact by id, with its quoted evidence and source pointers. The record may have been "
      "superseded: a search by its id with include_superseded shows whether a later Signal replaced it.",
      {{"signal_id", "Id of the Signal or legacy Fact, as in [id:...]."}}};
}

MCPToolText AgentSignalRead(const MCPToolText& base) {
  MCPToolText out = base;
  out.description += " ";
  out.description += kAgentSentence;
  out.properties["agent_id"] = "Another user Agent of this Profile whose Signals to read. Omit it for your own.";
  return out;
}

MCPToolText TargetedSignalRead(const MCPToolText& base) {
  MCPToolText out = base;
  out.description += " ";
  out.description += kAssistantSentence;
  out.properties["profile_id"] = "Profile that owns the Agent. Omit it for the Turn Profile.";
  out.properties["agent_id"] = "The user Agent of the target Profile whose Signals to read. Required.";
  return out;
}

std::span<const std::string_view> TaskSchedulePaths() { return kSchedulePaths; }

std::map<std::string, std::string> WithTaskSchedule(std::map<std::string, std::string> p) {
  p["schedule.kind"] =
      "interval, weekly or monthly. Exactly the matching sub-object is given: interval, weekly or monthly.";
  p["schedule.interval"] = "Recurrence every N minutes, hours or days; only with kind interval.";
  p["schedule.interval.every"] = "How many units between starts; a positive whole number.";
  p["schedule.interval.unit"] =
      "minutes, hours or days. Minutes and hours are elapsed time; days keep the local clock time of the starts.";
  p["schedule.weekly"] = "Recurrence on chosen weekdays at one local time; only with kind weekly.";
  p["schedule.weekly.every"] = "Every how many weeks; a positive whole number.";
  p["schedule.weekly.weekdays"] = "Weekdays to run on, numbered Sunday=0 to Saturday=6.";
  p["schedule.weekly.time"] = "Start time HH:MM in the host's local time zone, which may differ from the user's.";
  p["schedule.monthly"] = "Recurrence on one day of the month at one local time; only with kind monthly.";
  p["schedule.monthly.every"] = "Every how many months; a positive whole number.";
  p["schedule.monthly.day_of_month"] = "Day of the month, 1 to 31. Months without that date are skipped.";
  p["schedule.monthly.time"] = "Start time HH:MM in the host's local time zone, which may differ from the user's.";
  p["schedule.catch_up"] = "After missed starts, start one run however many were missed. Off when left out.";
  return p;
}

ToolTextCatalog::ToolTextCatalog() {
  const MCPToolText search = SignalSearchBase();
  const MCPToolText get = SignalGetBase();
  CatalogPart user_memory = MemoryUserAgentsPart();
  user_memory.entries[0].text = AgentSignalRead(search);
  user_memory.entries[1].text = AgentSignalRead(get);
  CatalogPart assistant_memory = MemoryAssistantPart();
  assistant_memory.entries[0].text = TargetedSignalRead(search);
  assistant_memory.entries[1].text = TargetedSignalRead(get);
  parts_.push_back(HostPart());
  parts_.push_back(internal::ServicesPart());
  parts_.push_back(AgentsPart());
  parts_.push_back(std::move(user_memory));
  parts_.push_back(std::move(assistant_memory));
  parts_.push_back(internal::TasksPart());
  parts_.push_back(internal::SkillsPart());
  parts_.push_back(EventLogPart());
  parts_.push_back(ProfilesPart());
}

const MCPToolText* ToolTextCatalog::MCPTool(std::string_view tool, std::string_view input) const {
  for (const CatalogPart& part : parts_) {
    for (const CatalogEntry& e : part.entries) {
      if (e.tool == tool && e.input == input) return &e.text;
    }
  }
  return nullptr;
}

const ToolTextCatalog& Catalog() {
  static const base::NoDestructor<ToolTextCatalog> catalog;
  return *catalog;
}

}  // namespace domain::prompts::mcp
