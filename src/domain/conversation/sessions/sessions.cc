/*
 * Keeps saved CLI sessions in a map and mirrors that map to one JSON file. Methods that change
 * records take the writer lock, copy the old records, edit the map and call CommitLocked, which
 * writes the whole file or puts the copies back. Reset revisions and stopping entries live in
 * memory only and start empty with each Manager. A caller that saves a session after long work
 * reads ResetRevision first and hands the number to SetIfResetRevision, so a ResetAll in between
 * wins.
 */
#include "domain/conversation/sessions/sessions.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "domain/providers/public/catalog/catalog.h"
#include "platform/atomicfile/atomic_file.h"

namespace domain::conversation::sessions {

namespace {

bool SameStream(const Session& s, std::string_view agent_id, std::string_view stream) {
  return s.agent_id == agent_id && s.stream == stream;
}

// The in-memory key of a stream's reset revision and stopping entry. The Agent id's length
// leads, so ("a", "b:c") and ("a:b", "c") never share an entry.
std::string StreamKey(std::string_view agent_id, std::string_view stream) {
  return std::to_string(agent_id.size()) + ":" + std::string(agent_id) + ":" + std::string(stream);
}

// These invokers may resume a record that has no model or no installation stored; for others a
// missing model rules the record out.
bool ResumesWithoutModel(std::string_view invoker) { return invoker == "claude" || invoker == "codex"; }

}  // namespace

// Unlike StreamKey this has no length prefix, so ("a", "b:c", "codex") and ("a:b", "c", "codex")
// both give "a:b:c:codex". That is why Get compares the fields of the record it finds.
std::string SessionKey(std::string_view agent_id, std::string_view stream, std::string_view invoker) {
  std::string key;
  key.reserve(agent_id.size() + stream.size() + invoker.size() + 2);
  key.append(agent_id).append(":").append(stream).append(":").append(invoker);
  return key;
}

// Every check must pass, and the first mismatch refuses. The dirty flag plays no part here;
// callers learn of it through AnyDirty or the record itself.
bool Session::Resumable(std::string_view invoker_name, std::string_view provider_name, std::string_view model_id,
                        std::string_view installation_id, bool container_flag) const {
  if (container != container_flag) return false;
  if (session_id.empty()) return false;
  // The target is compared with what the catalog makes of the stored fields, not with the stored
  // invoker and provider directly.
  providers::catalog::Selection sel = providers::catalog::Recorded(invoker, provider, model);
  if (sel.invoker != invoker_name || sel.provider != provider_name) return false;
  if (model.empty()) {
    if (!ResumesWithoutModel(invoker)) return false;
  } else if (model != model_id) {
    return false;
  }
  // An empty stored installation matches any target for claude and codex. The reverse does not
  // hold: stored "x" against a target of "" is refused.
  if (installation != installation_id) {
    if (!installation.empty() || !ResumesWithoutModel(invoker)) return false;
  }
  return true;
}

// Touches the file only. A Manager open on the same path keeps its records, and its next write
// creates the file again.
base::Error ClearSaved(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT)
    return base::Errno("remove", std::string(path), errno);
  return {};
}

base::Result<std::unique_ptr<Manager>> Manager::Open(std::string path) {
  if (path.empty()) return base::Errorf("sessions: empty path");
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Wrap(base::Errno("mkdir", dir.string(), ec.value()), "sessions: mkdir state dir");
    ::chmod(dir.c_str(), 0755);  // new folders only matter; an existing folder keeps its mode below
  }
  std::unique_ptr<Manager> m(new Manager(std::move(path)));
  // Declared after m, so on an error return the lock is released before the Manager that owns the
  // mutex is destroyed.
  base::WriterLock lock(m->mu_);
  std::ifstream in(m->path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      // Writing at once makes a path that cannot be written fail here and not at the first Set.
      TRY(m->PersistLocked());
      return m;
    }
    return base::Wrap(base::Errno("open", m->path_, errno), fmt::format("sessions: read {}", m->path_));
  }
  std::ostringstream data;
  data << in.rdbuf();
  // A read error is returned and not handled like bad content, which would overwrite the stored
  // sessions with an empty map.
  if (in.bad()) return base::Errorf("sessions: read {}: read error", m->path_);
  // Decoding goes into a separate map, so records from a half-decoded file cannot reach sessions_
  // and the rewrite below.
  Map decoded;
  if (base::Error err = base::json::Unmarshal(data.str(), decoded)) {
    // An unreadable file cannot be mended record by record: start empty and say so on disk.
    TRY(m->PersistLocked());
    return m;
  }
  m->sessions_ = std::move(decoded);
  return m;
}

std::optional<Session> Manager::Get(std::string_view agent_id, std::string_view stream,
                                    std::string_view invoker) const {
  base::ReaderLock lock(mu_);
  auto it = sessions_.find(SessionKey(agent_id, stream, invoker));
  // A record is only ever found under the key its own fields make.
  if (it == sessions_.end() || !SameStream(it->second, agent_id, stream) || it->second.invoker != invoker)
    return std::nullopt;
  return it->second;
}

std::vector<Session> Manager::All() const {
  base::ReaderLock lock(mu_);
  std::vector<Session> out;
  for (const auto& [k, s] : sessions_) out.push_back(s);
  return out;
}

int Manager::CountAgent(std::string_view agent_id) const {
  base::ReaderLock lock(mu_);
  int n = 0;
  for (const auto& [k, s] : sessions_) n += s.agent_id == agent_id;
  return n;
}

bool Manager::AnyDirty(std::string_view agent_id, std::string_view stream) const {
  base::ReaderLock lock(mu_);
  for (const auto& [k, s] : sessions_)
    if (SameStream(s, agent_id, stream) && s.dirty) return true;
  return false;
}

// A stream that was never reset has revision 0. ResetAll is the one method that raises the number;
// Reset and RemoveAgent leave it alone.
uint64_t Manager::ResetRevision(std::string_view agent_id, std::string_view stream) const {
  base::ReaderLock lock(mu_);
  auto it = reset_revisions_.find(StreamKey(agent_id, stream));
  return it == reset_revisions_.end() ? 0 : it->second;
}

base::Error Manager::PersistLocked() {
  base::Result<std::string> text = base::json::MarshalIndent(sessions_, "  ");
  if (!text.ok()) return base::Wrap(text.error(), "sessions: marshal");
  std::string data = std::move(text).release_value();
  data += "\n";
  if (base::Error err = platform::atomicfile::Write(path_, data, 0644))
    return base::Wrap(err, fmt::format("sessions: write {}", path_));
  return {};
}

base::Error Manager::CommitLocked(const std::vector<std::pair<std::string, std::optional<Session>>>& before) {
  base::Error err = PersistLocked();
  if (!err) return {};
  // Undoing in reverse order means that if a key were listed twice, its oldest state would win.
  // The write error is still returned after the rollback.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (it->second)
      sessions_[it->first] = *it->second;
    else
      sessions_.erase(it->first);
  }
  return err;
}

// Replaces the whole record, so the dirty flag, token counts and times all become what s holds.
base::Error Manager::Set(const Session& s) {
  if (s.agent_id.empty() || s.stream.empty() || s.invoker.empty())
    return base::Errorf("sessions: Set requires AgentID, Stream, and Invoker");
  base::WriterLock lock(mu_);
  std::string key = SessionKey(s.agent_id, s.stream, s.invoker);
  // Stays nullopt for a new key, which tells CommitLocked to erase the key if the write fails.
  std::optional<Session> prev;
  if (auto it = sessions_.find(key); it != sessions_.end()) prev = it->second;
  sessions_[key] = s;
  return CommitLocked({{key, prev}});
}

base::Result<bool> Manager::SetIfResetRevision(const Session& s, uint64_t revision) {
  if (s.agent_id.empty() || s.stream.empty() || s.invoker.empty())
    return base::Errorf("sessions: SetIfResetRevision requires AgentID, Stream, and Invoker");
  base::WriterLock lock(mu_);
  auto rev = reset_revisions_.find(StreamKey(s.agent_id, s.stream));
  // Comparing and saving happen under one lock, so no ResetAll can slip in between. If the caller
  // read 3 and a ResetAll has made it 4, nothing is saved and the result is false, not an error.
  if ((rev == reset_revisions_.end() ? 0 : rev->second) != revision) return false;
  std::string key = SessionKey(s.agent_id, s.stream, s.invoker);
  std::optional<Session> prev;
  if (auto it = sessions_.find(key); it != sessions_.end()) prev = it->second;
  sessions_[key] = s;
  TRY(CommitLocked({{key, prev}}));
  return true;
}

// Updates the records of all invokers on the stream, with a single write for all of them. Without
// a matching record nothing is written and the count is 0.
base::Partial<int> Manager::BumpLastTurn(std::string_view agent_id, std::string_view stream, int64_t last_turn_ms,
                                         int64_t last_prompt_tokens, int64_t last_context_window, bool clear_dirty) {
  base::WriterLock lock(mu_);
  std::vector<std::pair<std::string, std::optional<Session>>> before;
  for (auto& [k, s] : sessions_) {
    if (!SameStream(s, agent_id, stream)) continue;
    // The copy must be taken before the fields change, or a rollback would restore the new values.
    before.emplace_back(k, s);
    s.last_turn_at_ms = last_turn_ms;
    s.last_prompt_tokens = last_prompt_tokens;
    s.last_context_window = last_context_window;
    if (clear_dirty) s.dirty = false;
  }
  if (before.empty()) return {0, {}};
  return {static_cast<int>(before.size()), CommitLocked(before)};
}

// The mark only moves forward. With 500 stored, 400 and 500 change nothing and cause no write,
// while 700 is saved. A missing record is not created.
base::Error Manager::AdvanceTaskRepliesSeen(std::string_view agent_id, std::string_view stream,
                                            std::string_view invoker, int64_t ts) {
  if (ts <= 0) return {};
  base::WriterLock lock(mu_);
  std::string key = SessionKey(agent_id, stream, invoker);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.task_replies_seen_at_ms >= ts) return {};
  Session prev = it->second;
  it->second.task_replies_seen_at_ms = ts;
  return CommitLocked({{key, prev}});
}

// A missing or already dirty record counts as success without a write. The flag goes away through
// BumpLastTurn with clear_dirty, or when Set or SetIfResetRevision replaces the record.
base::Error Manager::MarkDirty(std::string_view agent_id, std::string_view stream, std::string_view invoker) {
  base::WriterLock lock(mu_);
  std::string key = SessionKey(agent_id, stream, invoker);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.dirty) return {};
  Session prev = it->second;
  it->second.dirty = true;
  return CommitLocked({{key, prev}});
}

// False means there was no such record. The copy is taken before the erase, which ends the life of
// the record that the iterator points to.
base::Result<bool> Manager::Reset(std::string_view agent_id, std::string_view stream, std::string_view invoker) {
  base::WriterLock lock(mu_);
  std::string key = SessionKey(agent_id, stream, invoker);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  Session prev = it->second;
  sessions_.erase(it);
  TRY(CommitLocked({{key, prev}}));
  return true;
}

base::Result<bool> Manager::ResetAll(std::string_view agent_id, std::string_view stream) {
  base::WriterLock lock(mu_);
  std::vector<std::pair<std::string, std::optional<Session>>> before;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (SameStream(it->second, agent_id, stream)) {
      before.emplace_back(it->first, it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (!before.empty()) TRY(CommitLocked(before));
  // Raised even when no record was removed, because a Turn still running may not have saved its
  // session yet and must not do so after the reset. When the commit fails, TRY returns earlier and
  // the revision stays as it was.
  ++reset_revisions_[StreamKey(agent_id, stream)];
  return !before.empty();
}

// Removes the records of all the agent's streams in one commit, so a failed write brings them all
// back. Its reset revisions and stopping entries are left in place.
base::Error Manager::RemoveAgent(std::string_view agent_id) {
  base::WriterLock lock(mu_);
  std::vector<std::pair<std::string, std::optional<Session>>> before;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.agent_id == agent_id) {
      before.emplace_back(it->first, it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (before.empty()) return {};
  return CommitLocked(before);
}

void Manager::TrackStopping(std::string_view agent_id, std::string_view stream,
                            std::shared_ptr<base::Notification> done) {
  if (!done) return;
  base::WriterLock lock(mu_);
  // A stream has one entry; a later call replaces the earlier notification.
  stopping_[StreamKey(agent_id, stream)] = std::move(done);
}

// Takes the writer lock although it is a query, because an entry whose notification has fired is
// erased here. The returned pointer shares ownership, so the caller can wait on it after the entry
// is replaced.
std::shared_ptr<base::Notification> Manager::Stopping(std::string_view agent_id, std::string_view stream) {
  base::WriterLock lock(mu_);
  auto it = stopping_.find(StreamKey(agent_id, stream));
  if (it == stopping_.end()) return nullptr;
  if (it->second->HasBeenNotified()) {
    stopping_.erase(it);
    return nullptr;
  }
  return it->second;
}

}  // namespace domain::conversation::sessions
