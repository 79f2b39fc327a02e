// The pending-message journal: every message the Owner accepted or queued is written to a
// small per-Agent file before the send is acknowledged, and leaves it once its Turn is in the
// transcript. Whatever a crash left there is stored at the next start as a Turn that was not
// answered, so an acknowledged message is never lost. Nothing is sent again: the CLI's tools
// may already have acted on it.

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/memory/public/store.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::memory {

// The journal's form of the entries a Turn could not write; read back only by the journal.
using base::json::Field;
using base::json::OmitEmpty;
// These key names are the file format, so a renamed key no longer matches what an earlier run left
// in a journal.
TW_JSON_FIELDS(AgentTurnMeta, OmitEmpty("model", &AgentTurnMeta::model), OmitEmpty("effort", &AgentTurnMeta::effort),
               OmitEmpty("inputTokens", &AgentTurnMeta::input_tokens),
               OmitEmpty("outputTokens", &AgentTurnMeta::output_tokens),
               OmitEmpty("cacheReadTokens", &AgentTurnMeta::cache_read_tokens),
               OmitEmpty("cacheCreationTokens", &AgentTurnMeta::cache_creation_tokens),
               OmitEmpty("contextWindow", &AgentTurnMeta::context_window),
               OmitEmpty("latencyMs", &AgentTurnMeta::latency_ms), OmitEmpty("tools", &AgentTurnMeta::tools),
               OmitEmpty("degraded", &AgentTurnMeta::degraded),
               OmitEmpty("lastRoundPromptTokens", &AgentTurnMeta::last_round_prompt_tokens),
               OmitEmpty("lastRoundContextTokens", &AgentTurnMeta::last_round_context_tokens),
               OmitEmpty("canceled", &AgentTurnMeta::canceled), OmitEmpty("failed", &AgentTurnMeta::failed),
               OmitEmpty("undelivered", &AgentTurnMeta::undelivered),
               OmitEmpty("finalReplyOnly", &AgentTurnMeta::final_reply_only))
TW_JSON_FIELDS(TranscriptTurn, Field("ts", &TranscriptTurn::ts), Field("speaker", &TranscriptTurn::speaker),
               Field("stream", &TranscriptTurn::stream), OmitEmpty("channel", &TranscriptTurn::channel),
               Field("body", &TranscriptTurn::body), OmitEmpty("agent", &TranscriptTurn::agent),
               OmitEmpty("turnId", &TranscriptTurn::turn_id), OmitEmpty("answer", &TranscriptTurn::answer))

}  // namespace domain::memory

namespace domain::conversation {

using base::json::Field;
using base::json::OmitEmpty;

// `turnId` is left out while a message is queued, and `entries` appears only once a Turn ended and
// its transcript write failed. Recovery tells its cases apart by these two.
TW_JSON_FIELDS(PendingMessage, OmitEmpty("turnId", &PendingMessage::turn_id), Field("stream", &PendingMessage::stream),
               Field("body", &PendingMessage::body), Field("clientNonce", &PendingMessage::client_nonce),
               Field("ts", &PendingMessage::ts), OmitEmpty("queued", &PendingMessage::queued),
               OmitEmpty("entries", &PendingMessage::entries))

namespace {

// The file holds one object with a `messages` list rather than a bare array.
struct JournalFile {
  std::vector<PendingMessage> messages;
};
TW_JSON_FIELDS(JournalFile, Field("messages", &JournalFile::messages))

base::Result<std::vector<PendingMessage>> ReadJournal(const std::string& path) {
  // Both callers hold `journal_mu_` here, so a read cannot fall between another thread's read and
  // write of the same file.
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok()) {
    // A missing file is the normal empty state: `JournalUpdate` unlinks the journal when its last
    // message leaves.
    if (base::Is(text.error(), base::kErrNotExist)) return std::vector<PendingMessage>{};
    return text.error();
  }
  JournalFile file;
  // The callers treat this error differently: `JournalUpdate` goes on with an empty list, while
  // `RecoverJournals` skips the Agent.
  if (base::Error err = base::json::Unmarshal(*text, file)) return base::Wrapf(err, "read {}: {}", path, err);
  return std::move(file.messages);
}

}  // namespace

// With a store the path comes from its root: root `/a` gives `/a/memory/pending-messages.json`.
// With null, the path remembered for the Agent is used, and only if there is none does the runtime
// supply a store, with which the method calls itself once.
base::Result<std::string> Owner::JournalPath(const std::string& agent, const memory::Store* store) {
  if (store) {
    std::string path = platform::paths::Join({store->RootDir(), std::string(kJournalFile)});
    base::MutexLock lock(journal_mu_);
    // Overwritten on each call with a store, so later calls with null follow the root seen last.
    journal_paths_[agent] = path;
    return path;
  }
  {
    // The block ends the lock before the runtime is asked and before the call below, which takes
    // `journal_mu_` again.
    base::MutexLock lock(journal_mu_);
    auto it = journal_paths_.find(agent);
    if (it != journal_paths_.end()) return it->second;
  }
  Components c = TRY(options_.runtime->ConversationComponents(agent));
  if (!c.store) return base::Errorf("chat: no memory store configured");
  return JournalPath(agent, c.store);
}

// One read, change and write of the whole file under `journal_mu_`. `change` runs with that lock
// held, so it may edit only the list it is given and must not call another journal method. An
// error means the change may not be on disk.
base::Error Owner::JournalUpdate(const std::string& agent, const memory::Store* store,
                                 const std::function<void(std::vector<PendingMessage>&)>& change) {
  // Resolved before the lock below, because `JournalPath` takes `journal_mu_` itself.
  base::Result<std::string> path = JournalPath(agent, store);
  if (!path.ok()) {
    base::log::Printf("chat: pending messages of {}: {}", base::Quote(agent), path.error());
    return path.error();
  }
  base::Error err;
  {
    base::MutexLock lock(journal_mu_);
    base::Result<std::vector<PendingMessage>> entries = ReadJournal(*path);
    // A damaged journal is replaced: the messages it held cannot be told apart any more.
    if (!entries.ok()) {
      base::log::Printf("chat: pending messages of {}: {}", base::Quote(agent), entries.error());
      entries = std::vector<PendingMessage>{};
    }
    // The count before the change separates a journal that was empty all along, where the disk is
    // left alone, from one whose last message just left, where the file is removed. A damaged file
    // counts as 0 too, so a change that only removes messages leaves it in place.
    size_t before = entries->size();
    change(*entries);
    if (entries->empty() && before == 0) return {};
    if (entries->empty()) {
      // A file that is already gone is the wanted result, so ENOENT is not an error.
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        err = base::Errno("unlink", *path, errno);
        base::log::Printf("chat: clear pending messages {}: {}", *path, err);
      }
    } else {
      base::Result<std::string> text = base::json::Marshal(JournalFile{std::move(*entries)});
      // Returns before the disk is touched, so the previous journal stays as it was.
      if (!text.ok()) return text.error();
      std::string dir = path->substr(0, path->rfind('/'));
      // The folder may not exist yet when an Agent's first message arrives. The modes keep message
      // text to the account that runs the program.
      err = platform::filestore::MkdirAll(dir, 0700);
      if (!err) err = platform::atomicfile::Write(*path, *text, 0600);
      if (err) base::log::Printf("chat: record pending messages {}: {}", *path, err);
    }
  }
  // Unlink and write failures are already logged at this point, which is why callers with nothing
  // to undo can drop the result.
  return err;
}

// Adds a record, or replaces the one with the same stream and nonce. A queued record with nonce
// `n1` and no Turn, followed by a put of `n1` with Turn `t7`, leaves a single record that carries
// `t7`.
base::Error Owner::JournalPut(const std::string& agent, const memory::Store* store, PendingMessage entry) {
  base::Error err = JournalUpdate(agent, store, [&](std::vector<PendingMessage>& list) {
    // The message's earlier record (the queued one, now claimed by its Turn) is replaced.
    std::erase_if(list, [&](const PendingMessage& e) {
      // Matched by nonce and not by Turn id, since the queued record has no Turn id to match.
      return e.stream == entry.stream && e.client_nonce == entry.client_nonce;
    });
    // The move has to come after the erase, whose predicate still reads `entry`.
    list.push_back(std::move(entry));
  });
  // The home took a write again: a kept Turn may go in now.
  if (!err) PokeKeptTurns();
  return err;
}

void Owner::JournalDropTurn(const std::string& agent, const memory::Store* store, const std::string& turn_id) {
  // Queued records have an empty `turn_id`, so an empty argument would match and drop every one of
  // them.
  if (turn_id.empty()) return;
  (void)JournalUpdate(agent, store, [&](std::vector<PendingMessage>& list) {
    std::erase_if(list, [&](const PendingMessage& e) { return e.turn_id == turn_id; });
  });
}

void Owner::JournalDropQueued(const std::string& agent, const std::string& stream, const std::string& nonce) {
  (void)JournalUpdate(agent, nullptr, [&](std::vector<PendingMessage>& list) {
    // `queued` is part of the match: once a Turn has claimed the message, its record has the same
    // stream and nonce but must stay until that Turn is stored.
    std::erase_if(list,
                  [&](const PendingMessage& e) { return e.queued && e.stream == stream && e.client_nonce == nonce; });
  });
}

// Works Agent by Agent, and a failure skips only that Agent or message, whose record then stays in
// the file. Messages whose reply is already in the transcript are dropped; the rest are stored as
// kept entries, as a Turn made for a queued message, or as a failed Turn under the id they had.
void Owner::RecoverJournals() {
  if (!options_.runtime || !options_.registry) return;
  base::Result<std::vector<agents::Agent>> listed = options_.registry->List();
  if (!listed.ok()) {
    base::log::Printf("chat: pending messages: list agents: {}", listed.error());
    return;
  }
  for (const agents::Agent& agent : *listed) {
    base::Result<std::string> path = JournalPath(agent.id, nullptr);
    if (!path.ok()) continue;
    std::vector<PendingMessage> entries;
    {
      // Only the read is locked. The steps below work on the copy, because `JournalDropTurn` and
      // `JournalPut` take this lock themselves.
      base::MutexLock lock(journal_mu_);
      base::Result<std::vector<PendingMessage>> read = ReadJournal(*path);
      if (!read.ok()) {
        base::log::Printf("chat: pending messages of {}: {}", base::Quote(agent.id), read.error());
        continue;
      }
      entries = std::move(read).release_value();
    }
    if (entries.empty()) continue;
    // A Turn whose reply reached the transcript just before the crash is complete.
    std::erase_if(entries, [&](const PendingMessage& e) {
      // A queued message has no Turn, so the transcript cannot hold a reply to it.
      if (e.turn_id.empty()) return false;
      // A page that cannot be read counts as not stored, so the message goes on to be recovered
      // rather than dropped.
      base::Result<RecentTranscript> page = ReadPage(e.turn_id, agent.id, e.stream, 0, 0);
      bool stored = page.ok() && std::any_of(page->bubbles.begin(), page->bubbles.end(), [&](const auto& b) {
                      return b.role == "agent" && b.turn_id == e.turn_id;
                    });
      // This changes the file; the surrounding erase changes only the local copy.
      if (stored) JournalDropTurn(agent.id, nullptr, e.turn_id);
      return stored;
    });
    if (entries.empty()) continue;
    base::Result<base::OnceClosure> release = options_.runtime->AcquireRead(agent.id);
    if (!release.ok()) continue;
    // Declared after `release`, so it runs first on the way out, on `continue` as well, while the
    // closure still exists.
    internal::ScopeExit done([&] { std::move (*release)(); });
    base::Result<Components> c = options_.runtime->ConversationComponents(agent.id);
    if (!c.ok() || !c->store) continue;
    // Oldest first, so the transcript takes them in time order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PendingMessage& a, const PendingMessage& b) { return a.ts < b.ts; });
    for (PendingMessage& e : entries) {
      TurnInput input;
      input.agent_id = agent.id;
      input.stream = e.stream;
      input.channel = "in-app";
      input.user_message = e.body;
      input.user_ts = e.ts;
      if (!e.entries.empty()) {
        // The Turn ended but its entries could not be written: they go in as they were.
        base::MutexLock lock(unsaved_mu_);
        std::vector<PendingMessage>& kept = unsaved_[agent.id];
        // One kept record for each Turn id, so the same Turn is not written twice from this list.
        std::erase_if(kept, [&](const PendingMessage& k) { return k.turn_id == e.turn_id; });
        kept.push_back(std::move(e));
        // Set before the attempt: if the write fails, `KeptTurnsLoop` sees the flag and retries.
        // If it succeeds and no Agent has kept Turns left, the write clears it again.
        kept_pending_->store(true);
        if (base::Error err = WriteUnsavedTurnsLocked(agent.id, c->store))
          base::log::Printf("chat: store kept turns of {}: {}", base::Quote(agent.id), err);
        continue;
      }
      if (e.turn_id.empty()) {
        base::Result<std::string> id = NewTurnID();
        // Without an id the queued record stays in the file for the next start.
        if (!id.ok()) continue;
        // The queued record is replaced by one with the Turn, so the store below clears it.
        input.turn_id = *id;
        // A copy, because `e.queued` is still read below. For a message queued at ts 1000, the
        // failed Turn is stored with `false` for having reached the CLI and with time 1001, just
        // after the user's message.
        PendingMessage claimed = e;
        claimed.turn_id = *id;
        claimed.queued = false;
        (void)JournalPut(agent.id, c->store, std::move(claimed));
      } else {
        input.turn_id = e.turn_id;
      }
      // A queued message never reached the CLI; an accepted one may have.
      PersistFailedTurn(*c, std::string(kFailedClosed), !e.queued, e.ts + 1, input);
    }
  }
}

// Writes a finished Turn's entries, or keeps them for a retry. An error means kept, not lost, so
// the caller must not store the Turn a second time. `entries` must not be empty, as the failure
// path reads its first element.
base::Error Owner::StoreTurnEntries(memory::Store* store, const TurnInput& input, const std::string& turn_id,
                                    std::vector<memory::TranscriptTurn> entries) {
  const std::string& agent = input.agent_id;
  // Filled under `unsaved_mu_` and announced after it is released, so events are not emitted with
  // the lock held.
  std::vector<PendingMessage> saved;
  base::Error err;
  {
    base::MutexLock lock(unsaved_mu_);
    // Older kept Turns go first to hold the order. If `t1` is kept and still cannot be written,
    // `t2` is not tried but joins the list behind it.
    err = WriteUnsavedTurnsLocked(agent, store, &saved);
    if (!err) err = AppendTurnEntries(store, input, turn_id, entries);
    if (!err) {
      // The message is in the transcript with its outcome: the journal lets go of it.
      JournalDropTurn(agent, store, turn_id);
    } else {
      // Kept, in memory and in the journal: a home that cannot be written may refuse the
      // journal too, which the retry writes again. Entries written before the failure are
      // skipped as duplicates when they go in again.
      const std::string day =
          platform::paths::Join({store->RootDir(), memory::TranscriptRel(entries.front().ts)});
      base::log::Printf("chat: turn {} not saved in {}, kept to save later: {}", turn_id, day, err);
      PendingMessage kept{
          .turn_id = turn_id, .stream = input.stream, .body = input.user_message, .ts = input.user_ts};
      // The user's message is not stored for such a Turn, so the record takes the time of its
      // first entry.
      if (input.skip_user_persist) kept.ts = entries.front().ts;
      // Moved only after the lines above have read `entries.front()`.
      kept.entries = std::move(entries);
      std::vector<PendingMessage>& list = unsaved_[agent];
      std::erase_if(list, [&](const PendingMessage& k) { return k.turn_id == turn_id; });
      list.push_back(kept);
      kept_pending_->store(true);
      (void)JournalKeepLocked(agent, store);
    }
  }
  if (err) {
    // The retry clock starts now.
    base::MutexLock lock(kept_wake_->mu);
    // Signals without setting `poked`: the loop wakes, sees `kept_pending_` and waits its delay,
    // as an immediate retry would likely meet the same failure.
    kept_wake_->cv.Signal();
  }
  // Runs on failure too: some older Turns may have been written before the one that failed.
  AnnounceSavedTurns(agent, saved);
  // This Agent has nothing kept now, but other Agents may, and their writes may work again.
  if (!err) PokeKeptTurns();
  return err;
}

// The caller holds `unsaved_mu_`, and `JournalUpdate` takes `journal_mu_` inside it. Code that
// needs both must keep this order or risk a deadlock.
base::Error Owner::JournalKeepLocked(const std::string& agent, const memory::Store* store) {
  auto found = unsaved_.find(agent);
  if (found == unsaved_.end()) return {};
  const std::vector<PendingMessage>& list = found->second;
  return JournalUpdate(agent, store, [&](std::vector<PendingMessage>& journal) {
    // Every kept Turn of the Agent, also those whose earlier journal write failed.
    for (const PendingMessage& k : list) {
      auto it =
          std::find_if(journal.begin(), journal.end(), [&](const PendingMessage& e) { return e.turn_id == k.turn_id; });
      if (it == journal.end()) {
        journal.push_back(k);
      } else {
        // Only the entries are added; the record made at acceptance keeps its own nonce, body and
        // time.
        it->entries = k.entries;
      }
    }
  });
}

// The caller holds `unsaved_mu_`. Writes the Agent's kept Turns from the front and stops at the
// first failure, leaving that Turn and those behind it in the list. `saved`, if given, receives
// the Turns that went in, also when an error is returned.
base::Error Owner::WriteUnsavedTurnsLocked(const std::string& agent, memory::Store* store,
                                           std::vector<PendingMessage>* saved) {
  auto found = unsaved_.find(agent);
  if (found == unsaved_.end()) return {};
  std::vector<PendingMessage>& list = found->second;
  while (!list.empty()) {
    const PendingMessage& k = list.front();
    // The entries carry their own text and times, so only the Agent and stream are filled in.
    TurnInput key;
    key.agent_id = agent;
    key.stream = k.stream;
    TRY(AppendTurnEntries(store, key, k.turn_id, k.entries));
    base::log::Printf("chat: saved kept turn {} of {}", k.turn_id, base::Quote(agent));
    // Dropped only after the append. A crash between the two leaves the record, and its entries
    // are skipped as duplicates the next time.
    JournalDropTurn(agent, store, k.turn_id);
    // `k` refers to this front element, so it must not be used from here on.
    if (saved) saved->push_back(std::move(list.front()));
    list.erase(list.begin());
  }
  // The Agent's key goes with its last Turn, so an empty map means that nothing is kept, and the
  // flag below can rely on that.
  unsaved_.erase(found);
  if (unsaved_.empty()) kept_pending_->store(false);
  return {};
}

void Owner::AnnounceSavedTurns(const std::string& agent, const std::vector<PendingMessage>& saved) {
  for (const PendingMessage& k : saved) {
    // Searched from the end, so the last agent entry is taken as the reply. A Turn without one
    // gets no event.
    auto reply = std::find_if(k.entries.rbegin(), k.entries.rend(),
                              [](const memory::TranscriptTurn& e) { return e.speaker == "agent"; });
    if (reply == k.entries.rend()) continue;
    // The chat that read "not saved yet" now shows the reply as any other.
    TurnCompletedEvent ev{.agent_id = agent,
                          .stream = k.stream,
                          .turn_id = k.turn_id,
                          .state = "completed",
                          .agent_reply_clean = reply->body,
                          .agent_ts = reply->ts,
                          .referenced_files = options_.referenced_files
                                                  ? options_.referenced_files->Project(reply->body, "agent", {})
                                                  : EmptyProjection()};
    // Without metadata the event keeps its default values.
    if (reply->agent) {
      const memory::AgentTurnMeta& m = *reply->agent;
      ev.latency_ms = m.latency_ms;
      ev.final_reply_only = m.final_reply_only;
      ev.model = m.model;
      ev.effort = m.effort;
      ev.input_tokens = m.input_tokens;
      ev.output_tokens = m.output_tokens;
      ev.cache_read_tokens = m.cache_read_tokens;
      ev.cache_creation_tokens = m.cache_creation_tokens;
      ev.context_window = m.context_window;
    }
    Emit(std::move(ev));
  }
}

// Tries each Agent with kept Turns once. False means at least one could not be served, which makes
// `KeptTurnsLoop` wait longer.
bool Owner::RetryKeptTurns() {
  if (!options_.runtime) return true;
  std::vector<std::string> agents;
  {
    base::MutexLock lock(unsaved_mu_);
    // The names are copied because the writes below erase from this map, and the lock is not held
    // while the runtime is asked.
    for (const auto& [agent, list] : unsaved_) agents.push_back(agent);
  }
  bool all = true;
  for (const std::string& agent : agents) {
    // Taken before `unsaved_mu_`, so waiting for the runtime does not block Turns that need that
    // lock.
    base::Result<base::OnceClosure> release = options_.runtime->AcquireRead(agent);
    if (!release.ok()) {
      all = false;
      continue;
    }
    internal::ScopeExit done([&] { std::move (*release)(); });
    base::Result<Components> c = options_.runtime->ConversationComponents(agent);
    if (!c.ok() || !c->store) {
      all = false;
      continue;
    }
    std::vector<PendingMessage> saved;
    {
      base::MutexLock lock(unsaved_mu_);
      if (base::Error err = WriteUnsavedTurnsLocked(agent, c->store, &saved)) {
        all = false;
        // The journal may take them although the transcript does not: then a crash keeps them.
        (void)JournalKeepLocked(agent, c->store);
      }
    }
    AnnounceSavedTurns(agent, saved);
  }
  return all;
}

void Owner::PokeKeptTurns() {
  // The atomic check spares the usual case, with nothing kept, from touching the wake state.
  if (kept_pending_->load()) kept_wake_->Poke();
}

// Runs until `quit` is set, sleeping while nothing is kept. Failed rounds double the delay: 1, 2,
// 4, 8, 16, 32, then 60 seconds, since 64 is capped. A complete round returns it to 1.
void Owner::KeptTurnsLoop() {
  constexpr auto kFirst = std::chrono::milliseconds(1000), kLongest = std::chrono::milliseconds(60'000);
  auto delay = kFirst;
  for (;;) {
    {
      ResetWake& wake = *kept_wake_;
      base::MutexLock lock(wake.mu);
      // Nothing kept: sleep until a Turn is kept or the Owner stops.
      while (!wake.quit && !wake.poked && !kept_pending_->load()) wake.cv.Wait(wake.mu);
      // Fixed once before the wait loop, so a wakeup that changes nothing does not extend the
      // delay.
      auto until = std::chrono::steady_clock::now() + delay;
      while (!wake.quit && !wake.poked && kept_pending_->load()) {
        if (!wake.cv.WaitUntil(wake.mu, until)) break;
      }
      if (wake.quit) return;
      // Cleared before the retry, so a poke that arrives while it runs starts another round
      // instead of being lost.
      wake.poked = false;
    }
    // Stays true if the retry throws, so the next delay is the first one. The catches keep the
    // exception from ending the loop.
    bool done = true;
    try {
      done = RetryKeptTurns();
    } catch (const std::exception& e) {
      (void)ReportPanic("", e.what());
    } catch (...) {
      (void)ReportPanic("", "unknown exception");
    }
    delay = done ? kFirst : std::min(delay * 2, kLongest);
  }
}

// Builds history bubbles from the Turns kept in memory, in list order. An empty `turn_id` selects
// every kept Turn of the stream.
std::vector<TranscriptBubble> Owner::KeptBubbles(const std::string& agent, const std::string& stream,
                                                 const std::string& turn_id) {
  std::vector<TranscriptBubble> out;
  base::MutexLock lock(unsaved_mu_);
  auto found = unsaved_.find(agent);
  if (found == unsaved_.end()) return out;
  for (const PendingMessage& k : found->second) {
    if (k.stream != stream || (!turn_id.empty() && k.turn_id != turn_id)) continue;
    for (const memory::TranscriptTurn& e : k.entries) {
      TranscriptBubble b{.kind = e.answer ? "answer" : "message",
                         .role = e.speaker,
                         .body = e.body,
                         .ts = e.ts,
                         .stream = e.stream,
                         .turn_id = k.turn_id};
      // The mark is put on the bubble only, not on the kept entry, so it does not reach the
      // transcript when the entry is written later.
      if (e.speaker == "agent") {
        // Shown as the live chat showed it: the reply, and that it is not saved yet.
        b.meta = TranscriptMeta{.failed = std::string(kFailedUnsaved)};
        b.failure = std::string(kReplyNotSavedText);
      }
      out.push_back(std::move(b));
    }
  }
  return out;
}

// One last attempt for each Agent, without events since no `saved` list is passed. A Turn that
// fails again is left to its journal record, if that could be written, for `RecoverJournals` at
// the next start.
void Owner::WriteUnsavedTurnsAtStop() {
  if (!options_.runtime) return;
  std::vector<std::string> agents;
  {
    base::MutexLock lock(unsaved_mu_);
    for (const auto& [agent, list] : unsaved_) agents.push_back(agent);
  }
  for (const std::string& agent : agents) {
    base::Result<base::OnceClosure> release = options_.runtime->AcquireRead(agent);
    if (!release.ok()) continue;
    internal::ScopeExit done([&] { std::move (*release)(); });
    base::Result<Components> c = options_.runtime->ConversationComponents(agent);
    if (!c.ok() || !c->store) continue;
    // Declared after `done`, so the mutex is released before the runtime's read hold.
    base::MutexLock lock(unsaved_mu_);
    if (base::Error err = WriteUnsavedTurnsLocked(agent, c->store))
      base::log::Printf("chat: store kept turns of {} at stop: {}", base::Quote(agent), err);
  }
}

}  // namespace domain::conversation
