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

namespace domain::conversation {

using base::json::Field;
using base::json::OmitEmpty;

TW_JSON_FIELDS(PendingMessage, OmitEmpty("turnId", &PendingMessage::turn_id), Field("stream", &PendingMessage::stream),
               Field("body", &PendingMessage::body), Field("clientNonce", &PendingMessage::client_nonce),
               Field("ts", &PendingMessage::ts), OmitEmpty("queued", &PendingMessage::queued))

namespace {

struct JournalFile {
  std::vector<PendingMessage> messages;
};
TW_JSON_FIELDS(JournalFile, Field("messages", &JournalFile::messages))

base::Result<std::vector<PendingMessage>> ReadJournal(const std::string& path) {
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::vector<PendingMessage>{};
    return text.error();
  }
  JournalFile file;
  if (base::Error err = base::json::Unmarshal(*text, file)) return base::Wrapf(err, "read {}: {}", path, err);
  return std::move(file.messages);
}

}  // namespace

base::Result<std::string> Owner::JournalPath(const std::string& agent, const memory::Store* store) {
  if (store) {
    std::string path = platform::paths::Join({store->RootDir(), std::string(kJournalFile)});
    base::MutexLock lock(journal_mu_);
    journal_paths_[agent] = path;
    return path;
  }
  {
    base::MutexLock lock(journal_mu_);
    auto it = journal_paths_.find(agent);
    if (it != journal_paths_.end()) return it->second;
  }
  Components c = TRY(options_.runtime->ConversationComponents(agent));
  if (!c.store) return base::Errorf("chat: no memory store configured");
  return JournalPath(agent, c.store);
}

void Owner::JournalUpdate(const std::string& agent, const memory::Store* store,
                          const std::function<void(std::vector<PendingMessage>&)>& change) {
  base::Result<std::string> path = JournalPath(agent, store);
  if (!path.ok()) {
    base::log::Printf("chat: pending messages of {}: {}", base::Quote(agent), path.error());
    return;
  }
  base::MutexLock lock(journal_mu_);
  base::Result<std::vector<PendingMessage>> entries = ReadJournal(*path);
  // A damaged journal is replaced: the messages it held cannot be told apart any more.
  if (!entries.ok()) {
    base::log::Printf("chat: pending messages of {}: {}", base::Quote(agent), entries.error());
    entries = std::vector<PendingMessage>{};
  }
  size_t before = entries->size();
  change(*entries);
  if (entries->empty() && before == 0) return;
  if (entries->empty()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      base::log::Printf("chat: clear pending messages {}: {}", *path, base::Errno("unlink", errno));
    return;
  }
  base::Result<std::string> text = base::json::Marshal(JournalFile{std::move(*entries)});
  if (!text.ok()) return;
  std::string dir = path->substr(0, path->rfind('/'));
  if (base::Error err = platform::filestore::MkdirAll(dir, 0700)) {
    base::log::Printf("chat: record pending messages {}: {}", *path, err);
    return;
  }
  if (base::Error err = platform::atomicfile::Write(*path, *text, 0600))
    base::log::Printf("chat: record pending messages {}: {}", *path, err);
}

void Owner::JournalPut(const std::string& agent, const memory::Store* store, PendingMessage entry) {
  JournalUpdate(agent, store, [&](std::vector<PendingMessage>& list) {
    // The message's earlier record (the queued one, now claimed by its Turn) is replaced.
    std::erase_if(list, [&](const PendingMessage& e) {
      return e.stream == entry.stream && e.client_nonce == entry.client_nonce;
    });
    list.push_back(std::move(entry));
  });
}

void Owner::JournalDropTurn(const std::string& agent, const memory::Store* store, const std::string& turn_id) {
  if (turn_id.empty()) return;
  JournalUpdate(agent, store, [&](std::vector<PendingMessage>& list) {
    std::erase_if(list, [&](const PendingMessage& e) { return e.turn_id == turn_id; });
  });
}

void Owner::JournalDropQueued(const std::string& agent, const std::string& stream, const std::string& nonce) {
  JournalUpdate(agent, nullptr, [&](std::vector<PendingMessage>& list) {
    std::erase_if(list,
                  [&](const PendingMessage& e) { return e.queued && e.stream == stream && e.client_nonce == nonce; });
  });
}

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
      if (e.turn_id.empty()) return false;
      base::Result<RecentTranscript> page = ReadPage(e.turn_id, agent.id, e.stream, 0, 0);
      bool stored = page.ok() && std::any_of(page->bubbles.begin(), page->bubbles.end(), [&](const auto& b) {
                      return b.role == "agent" && b.turn_id == e.turn_id;
                    });
      if (stored) JournalDropTurn(agent.id, nullptr, e.turn_id);
      return stored;
    });
    if (entries.empty()) continue;
    base::Result<base::OnceClosure> release = options_.runtime->AcquireRead(agent.id);
    if (!release.ok()) continue;
    internal::ScopeExit done([&] { std::move (*release)(); });
    base::Result<Components> c = options_.runtime->ConversationComponents(agent.id);
    if (!c.ok() || !c->store) continue;
    for (PendingMessage& e : entries) {
      TurnInput input;
      input.agent_id = agent.id;
      input.stream = e.stream;
      input.channel = "in-app";
      input.user_message = e.body;
      input.user_ts = e.ts;
      if (e.turn_id.empty()) {
        base::Result<std::string> id = NewTurnID();
        if (!id.ok()) continue;
        // The queued record is replaced by one with the Turn, so the store below clears it.
        input.turn_id = *id;
        PendingMessage claimed = e;
        claimed.turn_id = *id;
        claimed.queued = false;
        JournalPut(agent.id, c->store, std::move(claimed));
      } else {
        input.turn_id = e.turn_id;
      }
      // A queued message never reached the CLI; an accepted one may have.
      PersistFailedTurn(*c, std::string(kFailedClosed), !e.queued, e.ts + 1, input);
    }
  }
}

}  // namespace domain::conversation
