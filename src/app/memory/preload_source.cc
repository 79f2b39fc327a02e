/*
 * Passes the preamble's reads on to the Store it holds by reference, which must outlive this
 * adapter, and returns the Store's results and errors unchanged.
 */
#include "app/memory/preload_source.h"

#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript_read.h"

namespace app::memory {

std::string PreloadSource::AgentID() const { return store_.AgentID(); }
base::Result<std::string> PreloadSource::LoadGlobalUserMD() { return store_.LoadGlobalUserMD(); }
base::Result<std::string> PreloadSource::LoadUserMD() { return store_.LoadUserMD(); }
base::Result<std::string> PreloadSource::LoadMemoryMD() { return store_.LoadMemoryMD(); }

// The Store's block is unpacked into plain arguments, so the visitor needs no memory type; its
// return value goes back to the Store's walk.
base::Error PreloadSource::ConversationNewestFirst(std::string_view stream, const BlockVisitor& visit) {
  return store_.ConversationNewestFirst(
      stream, [&](const domain::memory::ConversationBlock& b) { return visit(b.raw, b.ts, b.message); });
}

// Goes to the memory domain's free function and leaves `store_` untouched.
std::string PreloadSource::TranscriptForPrompt(std::string_view raw) {
  return domain::memory::TranscriptForPrompt(raw);
}

base::Error PreloadSource::SignalsBefore(int64_t before_ms, const SignalVisitor& visit) {
  return store_.SignalsBefore(before_ms, [&](const domain::memory::Signal& s) { return visit(s.ts, s.body); });
}

std::string PreloadSource::AbsPath(std::string_view index_path) const { return store_.AbsPath(index_path); }

}  // namespace app::memory
