/*
 * Runs one dictation at a time, from Start through a series of Append calls to Finish or Cancel.
 * Appended audio collects in a buffer, and background decodes turn snapshots of it into partial
 * text or, once the buffer is long enough, into committed text whose audio is then dropped. The
 * active dictation is guarded by mu_, which is released while the transcriber or the emit callback
 * runs. Each step that takes the lock again must therefore check that its dictation is still the
 * active one.
 */
#include <array>

#include "base/check.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "domain/voice/internal.h"
#include "domain/voice/owner.h"

namespace domain::voice {
namespace {

std::string NewDictationID() { return base::RandomUUID(); }

}  // namespace

namespace internal {

// Blank pieces at the ends add no stray spaces: {"a", "b"} with the tail " c\n" gives "a b c".
std::string JoinTranscript(const std::vector<std::string>& committed, std::string_view tail) {
  std::string out;
  for (const std::string& c : committed) {
    if (!out.empty()) out += ' ';
    out += c;
  }
  std::string_view t = base::strings::TrimSpace(tail);
  if (!t.empty()) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return std::string(base::strings::TrimSpace(out));
}

}  // namespace internal

// Needs mu_ held and an active dictation. A running Decode keeps its own reference, so the object
// outlives the reset.
void Owner::EndActiveLocked() {
  active_->cancel();
  active_.reset();
}

// The model is looked up before the lock is taken, so an unknown or missing model is reported even
// while another dictation is active. A refused Start leaves last_call alone and so does not
// prolong the active dictation.
base::Result<std::string> Owner::Start(const std::string& requested) {
  std::string model_id = requested.empty() ? catalog_.default_model_id : requested;
  ModelDefinition model = TRY(catalog_.Find(model_id));
  auto dir = models_dir_();
  if (!dir.ok()) return base::Wrap(dir.error(), "resolve Voice models");
  std::string model_dir = TRY(internal::InstalledModelDir(*dir, model));
  base::MutexLock lock(mu_);
  if (active_) {
    // A page that was closed never cancels its dictation; one left untouched long enough is
    // ended here so that it does not lock dictation until restart.
    if (active_->calls > 0 || clock_.SteadyNow() - active_->last_call < kAbandonedAfter) {
      return base::Error::New("Voice dictation is already active");
    }
    base::log::Printf("voice: dictation {} was abandoned; ending it", active_->id);
    EndActiveLocked();
  }
  auto d = std::make_shared<Dictation>();
  d->id = NewDictationID();
  d->model_id = model.id;
  d->model_dir = model_dir;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  d->ctx = ctx;
  d->cancel = cancel;
  d->last_call = clock_.SteadyNow();
  active_ = d;
  return d->id;
}

// Sequence numbers must rise by exactly one. A refused chunk changes neither the sequence nor the
// audio, so its number stays free.
base::Error Owner::Append(const std::string& dictation_id, int64_t sequence, std::string_view pcm) {
  if (pcm.empty() || pcm.size() % 2 != 0) return base::Error::New("Voice audio must contain non-empty PCM16 samples");
  base::MutexLock lock(mu_);
  if (!active_ || active_->id != dictation_id) return base::Error::New("Voice dictation is no longer active");
  Dictation& d = *active_;
  d.last_call = clock_.SteadyNow();
  if (d.finishing) return base::Error::New("Voice dictation is finishing");
  if (sequence != d.last_sequence + 1) {
    return base::Errorf("Voice audio sequence {} arrived after {}", sequence, d.last_sequence);
  }
  // total_bytes counts the whole dictation, whereas pcm shrinks with each commit and could not
  // serve for this limit.
  if (d.total_bytes + static_cast<int64_t>(pcm.size()) > kDictationLimitBytes) {
    return base::Error::New("Voice dictation exceeds five minutes");
  }
  d.last_sequence = sequence;
  d.total_bytes += static_cast<int64_t>(pcm.size());
  d.pcm.append(pcm);
  d.bytes_since_decode += static_cast<int64_t>(pcm.size());
  if (static_cast<int64_t>(d.pcm.size()) >= kCommitBytes) d.commit_pending = true;
  if (d.bytes_since_decode >= kPartialStepBytes) d.pending = true;
  LaunchPendingLocked();
  return {};
}

// Needs mu_ held and an active dictation. While a decode runs the flags simply stay set, so
// requests merge into a single next decode.
void Owner::LaunchPendingLocked() {
  Dictation& d = *active_;
  if (d.decoding || d.finishing || (!d.pending && !d.commit_pending)) return;
  bool commit = d.commit_pending;
  d.pending = false;
  d.commit_pending = false;
  d.bytes_since_decode = 0;
  d.decoding = true;
  d.revision++;
  d.decode_done = std::make_shared<internal::Signal>();
  decodes_.Start("voice-decode", [this, dict = active_, snapshot = d.pcm, revision = d.revision, commit]() mutable {
    Decode(std::move(dict), std::move(snapshot), revision, commit);
  });
}

void Owner::Decode(std::shared_ptr<Dictation> dict, std::string snapshot, int64_t revision, bool commit) {
  base::Result<std::string> got = transcriber_->Transcribe(dict->ctx, dict->model_dir, snapshot, kSampleRate);
  std::optional<DictationEvent> event;
  {
    base::MutexLock lock(mu_);
    Dictation& d = *dict;
    // Taken out before a following launch stores a new signal in the same field; otherwise the
    // waiter on this decode would be missed.
    std::shared_ptr<internal::Signal> done = std::move(d.decode_done);
    d.decoding = false;
    if (active_ != dict) {
      if (done) done->Notify();
      return;
    }
    if (!got.ok()) {
      event =
          DictationEvent{d.id, revision, internal::JoinTranscript(d.committed, d.last_partial), got.error().Message()};
    } else if (commit) {
      if (!got->empty()) d.committed.push_back(*got);
      // Only the decoded prefix goes. Audio appended during the decode stays for the next one.
      d.pcm.erase(0, snapshot.size());
      d.last_partial.clear();
      d.bytes_since_decode = static_cast<int64_t>(d.pcm.size());
      event = DictationEvent{d.id, revision, internal::JoinTranscript(d.committed, ""), ""};
    } else if (*got != d.last_partial) {
      d.last_partial = *got;
      event = DictationEvent{d.id, revision, internal::JoinTranscript(d.committed, *got), ""};
    }
    if (done) done->Notify();
    // After a failure nothing restarts here; the next Append does it, which avoids a tight loop of
    // failing decodes.
    if (got.ok() && !d.finishing) {
      if (static_cast<int64_t>(d.pcm.size()) >= kCommitBytes) d.commit_pending = true;
      LaunchPendingLocked();
    }
  }
  // Called without mu_, so a callback that calls back into the owner does not deadlock.
  if (event && emit_) emit_(*event);
}

base::Result<std::string> Owner::Finish(const base::Context& ctx, const std::string& dictation_id) {
  std::shared_ptr<internal::Signal> done;
  std::shared_ptr<Dictation> dict;
  {
    base::MutexLock lock(mu_);
    if (!active_ || active_->id != dictation_id) return base::Error::New("Voice dictation is no longer active");
    dict = active_;
    // Stays set even if this call gives up waiting: no more audio is taken, but Finish can be
    // called again.
    dict->finishing = true;
    dict->calls++;
    dict->last_call = clock_.SteadyNow();
    done = dict->decode_done;
  }
  auto end_call = [&] {
    base::MutexLock lock(mu_);
    dict->calls--;
    dict->last_call = clock_.SteadyNow();
  };
  if (done && !done->Wait(ctx)) {
    end_call();
    return ctx.Err();
  }
  std::string pcm;
  std::vector<std::string> committed;
  std::string last_partial;
  {
    base::MutexLock lock(mu_);
    dict->calls--;
    // Cancel may have ended the dictation during the wait.
    if (active_ != dict) return base::Error::New("Voice dictation is no longer active");
    pcm = std::move(dict->pcm);
    committed = std::move(dict->committed);
    last_partial = std::move(dict->last_partial);
    EndActiveLocked();
  }
  std::string tail;
  if (!pcm.empty()) {
    // Uses the caller's context, because EndActiveLocked has already cancelled the dictation's
    // own.
    auto got = transcriber_->Transcribe(ctx, dict->model_dir, pcm, kSampleRate);
    if (!got.ok()) return base::Wrap(got.error(), "transcribe Voice audio");
    // A blank final result must not wipe out words already shown as partial text.
    tail = base::strings::TrimSpace(*got).empty() ? last_partial : *got;
  }
  return internal::JoinTranscript(committed, tail);
}

base::Error Owner::Cancel(const std::string& dictation_id) {
  base::MutexLock lock(mu_);
  if (!active_ || active_->id != dictation_id) return base::Error::New("Voice dictation is no longer active");
  EndActiveLocked();
  return {};
}

}  // namespace domain::voice
