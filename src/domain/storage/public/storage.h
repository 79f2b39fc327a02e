#pragma once
// How much disk space the application's own data takes: the memory search indexes and
// transcripts of the Agent folders directly under HOME/agents (the default Profile's Agents and
// the assistant), the event log and the speech models. Measured on demand by walking the
// folders; nothing is cached.
//
// Only regular files count. Symbolic links met during a walk are neither counted nor followed
// (so a link cannot make a walk loop), nor are devices, pipes and sockets. The index files are
// the exception: they are looked up through a link, so an index kept elsewhere counts with its
// own size. Missing folders measure 0; any other failure to read a folder or a file fails the
// whole measurement.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace domain::storage {

struct Sizes {
  int64_t index_bytes = 0;        // .index.sqlite, -wal and -shm of every Agent folder
  int64_t event_log_bytes = 0;    // every *.jsonl file under the event log folder
  int64_t transcript_bytes = 0;   // every file under each Agent folder's memory/
  int64_t voice_model_bytes = 0;  // every file under the speech models folder
  int64_t total_bytes = 0;        // the four above
  int64_t last_event_ms = 0;      // newest modification (Unix ms) of the counted event files; 0: none
  friend bool operator==(const Sizes&, const Sizes&) = default;
};
TW_JSON_FIELDS(Sizes, base::json::Field("indexBytes", &Sizes::index_bytes),
               base::json::Field("eventLogBytes", &Sizes::event_log_bytes),
               base::json::Field("transcriptBytes", &Sizes::transcript_bytes),
               base::json::Field("voiceModelBytes", &Sizes::voice_model_bytes),
               base::json::Field("totalBytes", &Sizes::total_bytes),
               base::json::Field("lastEventMs", &Sizes::last_event_ms))

// Measures the home named by the environment (TARNWICK_HOME, TARNWICK_EVENTS_DIR). The first
// failure ends the measurement and is returned as it is.
base::Result<Sizes> Measure();

// The three index files of one Agent folder, each looked up through a link; a missing one adds
// nothing.
base::Result<int64_t> AgentIndexBytes(const std::string& agent_dir);

// Every regular file in `dir` and below, links not followed. A missing folder (or one that
// vanishes during the walk) adds nothing.
base::Result<int64_t> DirBytes(const std::string& dir);

struct EventLogFigures {
  int64_t bytes = 0;
  int64_t last_modified_ms = 0;
};
// The regular files named *.jsonl in `dir` and below: their sizes and the newest of their
// modification times.
base::Result<EventLogFigures> EventLogBytes(const std::string& dir);

}  // namespace domain::storage
