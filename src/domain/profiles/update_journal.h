#pragma once
// Making an in-place Profile update reversible, path by path.
//
//   BackUpEntries          records each planned path's prior state, copies the regular files it
//                          replaces into the backup folder and lists the folders it creates;
//   ApplyJournaledWrites   installs the writes;
//   RestoreJournalEntry    puts one recorded path back (RestoreJournaledPaths: all of them, and
//                          removes the created folders).
//
// All access goes through confined Roots (the Profile root, the backup folder), with paths
// relative to them, so no link is ever followed. Durability: the backup copies and their folders
// are on stable storage when BackUpEntries returns (the journal naming them is written after),
// and the installed files and their folders when ApplyJournaledWrites returns (profile.json,
// the commit marker, is written after). A power cut therefore never pairs a journal with empty
// backups, nor a committed version with unwritten files.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/update.h"

namespace platform::rootedfs {
class Root;
}

namespace domain::profiles {

// One path's state before the update.
struct JournalEntry {
  std::string path;
  std::string kind;   // "file", "link", or "" when nothing was there
  uint32_t mode = 0;  // a file's permission bits
  std::string target;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};
TW_JSON_FIELDS(JournalEntry, base::json::Field("path", &JournalEntry::path),
               base::json::OmitEmpty("kind", &JournalEntry::kind), base::json::OmitEmpty("mode", &JournalEntry::mode),
               base::json::OmitEmpty("target", &JournalEntry::target))

struct JournaledWrite {
  UpdateWrite write;
  JournalEntry prior;
};

struct BackedUpEntries {
  std::vector<JournaledWrite> writes;  // in the order of the writes, unchanged paths left out
  // For each write, the shallowest ancestor folder that did not exist; none inside another, in
  // the order first met.
  std::vector<std::string> created_directories;
};

// Reads the prior state of every write's path and backs up the regular files it replaces
// (mode 0600, at the same relative path; parent folders 0755). Writes whose path already holds
// exactly the wanted entry are dropped. The first failure stops; the Profile is never touched.
base::Result<BackedUpEntries> BackUpEntries(const platform::rootedfs::Root& profile,
                                            const platform::rootedfs::Root& backup,
                                            const std::vector<UpdateWrite>& writes);

// The shallowest ancestor folder of `path` that does not exist, or "" when all exist (the path
// itself is never a candidate).
base::Result<std::string> FirstMissingDirectory(const platform::rootedfs::Root& root, std::string_view path);

// Installs the writes in order on the Profile at `profile_root`, emptying each path first. The
// first failure (or the context's cancellation) stops; the paths before it stay installed.
base::Error ApplyJournaledWrites(const base::Context& ctx, const std::string& profile_root,
                                 const std::vector<JournaledWrite>& writes);

// Removes the folders that removing `path` emptied, deepest first; a folder directly under the
// root always stays.
base::Error PruneEmptiedDirectories(const platform::rootedfs::Root& root, std::string_view path);

// Puts `entry`'s path back to its recorded state; restoring twice is restoring once.
base::Error RestoreJournalEntry(const platform::rootedfs::Root& profile, const platform::rootedfs::Root& backup,
                                const JournalEntry& entry);

// Restores every entry from the last to the first, then removes every created folder (from the
// last to the first) that is still a folder; anything else at such a path is left alone.
base::Error RestoreJournaledPaths(const platform::rootedfs::Root& profile, const platform::rootedfs::Root& backup,
                                  const std::vector<JournalEntry>& entries,
                                  const std::vector<std::string>& created_directories);

// Marks a durable step of an update or of its undoing (a backup copy, the journal, a removal or
// a creation, a restore); a no-op unless a test has set a hook.
void ReachedUpdateStep(std::string_view step);

namespace testing {
// Called at every ReachedUpdateStep, on the thread that reached it; an empty one removes it. A
// crash test kills its child here to stop an update at exactly that step.
void SetUpdateStepHook(std::function<void(std::string_view)> hook);
// Observes every read made while a file is copied into the backup (its size), so a test can
// tell a streamed copy from a whole-file read. Not thread-safe; an empty one removes it.
void SetBackupReadObserver(std::function<void(size_t)> observer);
}  // namespace testing

}  // namespace domain::profiles
