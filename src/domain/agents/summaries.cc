// The Agents in display form (the list, one Agent's detail), their statistics and what a
// deletion would take away.

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/assistant.h"
#include "domain/agents/files.h"
#include "domain/agents/owner.h"
#include "domain/memory/public/store.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {
namespace {

integrity::Report Healthy() { return {std::string(integrity::kStatusHealthy), {}}; }

// The built-in assistant as every list shows it: its fixed record, knobs not read.
Agent FixedAssistant() {
  Agent a;
  a.id = std::string(kAssistantID);
  a.name = std::string(kAssistantName);
  a.type = std::string(kTypeAssistant);
  a.role = std::string(kAssistantRole);
  a.display.color = std::string(kAssistantColor);
  return a;
}

// Turns a record into a list row. The display is passed apart from the record because ListAgents
// hands in a projected one for registered Agents and the raw one for the assistant.
AgentSummary Summarize(int64_t last_turn, integrity::Report report, const Agent& agent, Display display) {
  AgentSummary s;
  s.id = agent.id;
  s.name = std::string(base::strings::TrimSpace(agent.name));
  // A name of nothing but spaces is empty after trimming, and the id is shown instead.
  if (s.name.empty()) s.name = agent.id;
  s.context = agent.context;
  s.role = agent.role;
  s.group = agent.group;
  s.type = agent.type.empty() ? std::string(kTypeUser) : agent.type;
  s.display = std::move(display);
  s.last_turn_ts = last_turn;
  s.integrity = std::move(report);
  return s;
}

// Returns 0 for a bad id, an unreadable folder or no day files, so one Agent's trouble does not
// fail the whole list.
int64_t LatestTranscriptMtimeAt(const platform::paths::ProfileRoot& root, std::string_view agent_id) {
  base::Result<std::string> dir = root.MemoryDir(agent_id);
  if (!dir.ok()) return 0;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(*dir);
  if (!entries.ok()) return 0;
  int64_t newest = 0;
  for (const platform::filestore::DirEntry& e : *entries) {
    if (e.is_dir || e.name.size() < 3 || e.name.compare(e.name.size() - 3, 3, ".md") != 0) continue;
    struct stat st {};
    // stat follows links, so a link that leads to a folder is dropped here as well.
    if (::stat(platform::paths::Join({*dir, e.name}).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    newest = std::max(newest, internal::MtimeMillis(st));
  }
  return newest;
}

// The regular files under `dir` and their size; links, pipes and devices are passed over, and
// entries that vanish meanwhile (the folder itself included) are skipped.
base::Error WalkOutput(const std::string& dir, int64_t& files, int64_t& bytes) {
  // Adds to the caller's counters, which the recursion shares, so they must start at 0. After an
  // error they hold a partial sum.
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return entries.error();
  }
  for (const platform::filestore::DirEntry& e : *entries) {
    std::string path = platform::paths::Join({dir, e.name});
    struct stat st {};
    // lstat does not follow links, so a link is neither a folder nor a regular file here and adds
    // nothing.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Errno("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      TRY(WalkOutput(path, files, bytes));
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      bytes += static_cast<int64_t>(st.st_size);
    }
  }
  return {};
}

}  // namespace

// Any failure to find the folder gives no warnings, which the caller cannot tell from a folder
// without problems.
std::vector<std::string> Owner::ScanTranscriptIntegrity(std::string_view agent_id) {
  base::Result<platform::paths::ProfileRoot> root = Root();
  if (!root.ok()) return {};
  base::Result<std::string> dir = root->MemoryDir(agent_id);
  if (!dir.ok()) return {};
  return transcript_checks_.Scan(*dir);
}

base::Result<AgentDetail> Owner::GetAgent(const GetAgentRequest& request) const {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!registry_) return base::Error::New("agents: registry not configured");
  // An id the registry cannot return ends the call here, before the editor is asked.
  Agent agent = TRY(registry_->Get(request.agent_id));
  AgentDetail d;
  if (editor_) {
    base::Result<int64_t> mtime = editor_->MaxIdentityMtime(agent.id);
    // The identity time is optional: with no editor, or when the lookup fails, the field keeps its
    // default and the detail is still returned.
    if (mtime.ok()) d.max_identity_mtime_ms = *mtime;
  }
  d.id = agent.id;
  d.name = agent.name;
  d.context = agent.context;
  d.role = agent.role;
  d.group = agent.group;
  d.display = ProjectDisplay(agent.display, agent.id);
  return d;
}

// Builds one row per scanned Agent, adds the built-in assistant, then orders them all. Transcript
// problems can lower a report's status but do not fail the call.
base::Result<std::vector<AgentSummary>> Owner::ListAgents() {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  std::vector<Checked> scanned = TRY(ScanAgents());
  std::vector<AgentSummary> out;
  std::set<std::string> present;
  for (const Checked& c : scanned) {
    // Broken Agents are put in the set too, so Retain below keeps what was cached for them while
    // their records are broken.
    present.insert(c.agent.id);
    integrity::Report report = c.report;
    // A broken report keeps its status; scanning its transcripts could only replace that with the
    // milder "degraded".
    if (!report.IsBroken()) {
      std::vector<std::string> problems = ScanTranscriptIntegrity(c.agent.id);
      if (!problems.empty()) {
        report.status = std::string(integrity::kStatusDegraded);
        // Transcript warnings go after the reasons the report already has.
        report.reasons.insert(report.reasons.end(), problems.begin(), problems.end());
      }
    }
    out.push_back(Summarize(LatestTranscriptMtime(c.agent.id), std::move(report), c.agent,
                            ProjectDisplay(c.agent.display, c.agent.id)));
  }
  // Must wait until the loop has gathered every id, or folders of Agents still present would be
  // dropped and reread.
  transcript_checks_.Retain(present);
  Agent assistant = FixedAssistant();
  base::Result<platform::paths::ProfileRoot> home = HomeRoot();
  // The assistant's transcripts are looked up under the application home, whatever root this Owner
  // uses. Without a home its last turn is 0.
  int64_t last = home.ok() ? LatestTranscriptMtimeAt(*home, kAssistantID) : 0;
  out.push_back(Summarize(last, Healthy(), assistant, assistant.display));
  return OrderAgentSummaries(std::move(out));
}

// Reports come straight from ScanAgents: transcripts are not scanned here, so an Agent can be
// healthy in this list and degraded in ListAgents.
base::Result<std::vector<Checked>> Owner::ListCheckedAgents() const {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  std::vector<Checked> out = TRY(ScanAgents());
  out.push_back({FixedAssistant(), Healthy()});
  return out;
}

base::Result<agents::AgentStats> Owner::AgentStats(const AgentStatsRequest& request) {
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!stats_) return base::Error::New("agents: stats not configured");
  // Not zeros for an Agent that is not there, and no memory store opened for it.
  TRY(CheckAgentKnown(request.agent_id));
  agents::AgentStats out = TRY(stats_->Stats(request.agent_id));
  out.signals = 0;
  // Signals are best effort: with no runtime, no store or a failed count the result is 0, and the
  // file statistics are still returned.
  if (runtime_ != nullptr) {
    base::Result<memory::Store*> store = runtime_->MemoryStore(request.agent_id);
    if (store.ok() && *store != nullptr) {
      base::Result<int64_t> live = (*store)->CountLiveSignals();
      if (live.ok()) out.signals = *live;
    }
  }
  return out;
}

// Only gathers numbers and deletes nothing. Unlike AgentStats, it fails when the store cannot be
// opened or counted, so a returned impact never shows 0 signals in place of an error.
base::Result<agents::DeleteAgentImpact> Owner::DeleteAgentImpact(const DeleteAgentImpactRequest& request) {
  const std::string& id = request.agent_id;
  // Checked first, so an id of the wrong form gives kErrInvalidAgentID even when the runtime or
  // registry is not set.
  if (!ValidAgentID(id)) {
    return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidAgentID.text(), base::Quote(id)),
                                  kErrInvalidAgentID);
  }
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  if (!registry_) return base::Error::New("agents: registry not configured");
  // The record itself is not used; the call is here to fail for an Agent that the registry cannot
  // return.
  TRY(registry_->Get(id));
  if (!stats_) return base::Error::New("agents: stats not configured");
  agents::AgentStats stats = TRY(stats_->Stats(id));
  memory::Store* store = TRY(runtime_->MemoryStore(id));
  if (store == nullptr) return base::Error::New("agents: memory store not available");
  agents::DeleteAgentImpact out;
  out.agent_id = id;
  out.signals = TRY(store->CountLiveSignals());
  out.total_signals = TRY(store->CountSignals());
  out.legacy_facts = TRY(store->CountLegacyFacts());
  // With 5 signals in total and 3 live, 2 are superseded.
  out.superseded_signals = out.total_signals - out.signals;
  // Without a task source the task counts keep their defaults, and so no running task can block
  // the deletion.
  if (tasks_ != nullptr) {
    TaskImpact tasks = TRY(tasks_->AgentImpact(id));
    out.saved_tasks = tasks.saved;
    out.scheduled_tasks = tasks.scheduled;
    out.active_task_runs = tasks.active;
  }
  platform::paths::ProfileRoot root = TRY(Root());
  out.output_path = TRY(root.AgentOutputDir(id));
  TRY(WalkOutput(out.output_path, out.output_files, out.output_bytes));
  out.provider_sessions = runtime_->ProviderSessionCount(id);
  out.turns = stats.turns;
  out.transcript_days = stats.days;
  out.disk_bytes = stats.bytes;
  out.undeletable = id == kMainID || id == kAssistantID;
  // The fixed Agents come first, so their reason is given even while they have task runs queued or
  // running.
  if (id == kMainID) {
    out.blocker_reason = "The default agent cannot be deleted.";
  } else if (id == kAssistantID) {
    out.blocker_reason = "This system agent cannot be deleted.";
  } else if (out.active_task_runs == 1) {
    out.blocker_reason = "1 task run is queued or running. Stop it before deleting this agent.";
  } else if (out.active_task_runs > 1) {
    out.blocker_reason =
        fmt::format("{} task runs are queued or running. Stop them before deleting this agent.", out.active_task_runs);
  }
  // Derived from the reason, so the flag and the text cannot disagree: a new blocker only has to
  // set a reason.
  out.deletion_allowed = out.blocker_reason.empty();
  // With no output files the message stays empty, though output_path is set either way.
  if (out.output_files > 0) {
    out.outputs_message =
        fmt::format("{} output file(s) ({} bytes) at {} are preserved — delete them by hand if you want them gone.",
                    out.output_files, out.output_bytes, out.output_path);
  }
  return out;
}

}  // namespace domain::agents
