// Session policy: when a stream starts over with a fresh provider session, the background loop
// that checks it, and the start-overs the user and a rejected resume ask for.

#include "domain/conversation/policy.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "domain/agents/public/identity.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/preamble.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript_lines.h"
#include "domain/prompts/conversation.h"
#include "domain/providers/public/catalog/catalog.h"
#include "platform/localtime/localtime.h"
#include "platform/tokencount/tokencount.h"

namespace domain::conversation {

namespace localtime = platform::localtime;

namespace {

// One hour. ShouldAutoResetIn requires strictly more than this, which is why NextAutoResetAtIn
// adds one extra millisecond.
constexpr int64_t kIdleMs = 3'600'000;
// Floor for the loop's timed wait. A deadline that has already passed would otherwise give a zero
// or negative wait, and a session that stays due, say because ResetAll failed, would make the loop
// spin.
constexpr std::chrono::milliseconds kShortestTimer{1000};

// Only these streams expire through idling. Others can still start over in MaybeAutoReset after a
// model switch or a large prompt.
bool IdleEligible(std::string_view stream) {
  return stream == "in-app-default" || stream == "sidecar:agents" || stream == "sidecar:skills";
}

std::string Or(std::string_view v, std::string_view fallback) { return std::string(v.empty() ? fallback : v); }

}  // namespace

// Needs both a new calendar date in the zone and more than an hour of quiet. A last turn at 23:30
// is not due at 00:10, since only 40 minutes have passed, but is due just after 00:30. A last turn
// at 09:00 is not due at 20:00 the same day.
bool ShouldAutoResetIn(const localtime::Zone& zone, std::string_view stream, int64_t last_ms, int64_t now_ms) {
  if (last_ms <= 0 || !IdleEligible(stream) || now_ms - last_ms <= kIdleMs) return false;
  return localtime::Date(base::FromUnixMilli(last_ms), zone) != localtime::Date(base::FromUnixMilli(now_ms), zone);
}

bool ShouldAutoReset(std::string_view stream, int64_t last_ms, int64_t now_ms) {
  return ShouldAutoResetIn(localtime::Zone::Local(), stream, last_ms, now_ms);
}

// Gives the first moment at which ShouldAutoResetIn can turn true, or 0 for never, so the two must
// change together. After a turn at 15:00 the later bound is midnight; after one at 23:30 it is one
// millisecond past 00:30.
int64_t NextAutoResetAtIn(const localtime::Zone& zone, std::string_view stream, int64_t last_ms) {
  if (last_ms < 1 || !IdleEligible(stream)) return 0;
  base::SystemTime next_day = localtime::Date(base::FromUnixMilli(last_ms), zone) + std::chrono::days(1);
  int64_t midnight = base::UnixMilli(localtime::StartOfDate(next_day, zone));
  return std::max(midnight, last_ms + kIdleMs + 1);
}

int64_t NextAutoResetAt(std::string_view stream, int64_t last_ms) {
  return NextAutoResetAtIn(localtime::Zone::Local(), stream, last_ms);
}

// Warns from 40% of the window, ahead of the 50% at which FootprintRotates fires: for a
// 200,000-token window, at 80,000 and 100,000 tokens. An unknown size, given as zero, never warns.
bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t prompt_tokens, int64_t context_window) {
  return invoker != "codex" && prompt_tokens > 0 && context_window > 0 &&
         prompt_tokens >= static_cast<int64_t>(static_cast<double>(context_window) * 0.4);
}

// Takes no invoker, so the codex exemption is left to the caller.
bool FootprintRotates(int64_t prompt_tokens, int64_t context_window) {
  return prompt_tokens >= 1 && context_window >= 1 &&
         prompt_tokens >= static_cast<int64_t>(static_cast<double>(context_window) * 0.5);
}

bool IsResetDividerLine(std::string_view line) { return memory::IsResetMarker(line); }

// --- the Owner's side ---

bool Owner::ShuttingDown() {
  base::MutexLock lock(mu_);
  return shutting_down_;
}

void Owner::ResetWake::Poke() {
  base::MutexLock lock(mu);
  // Set under the lock and tested before the loop waits, so a poke that arrives during a sweep is
  // not lost. Several pokes merge into one extra pass.
  poked = true;
  cv.Signal();
}

// Tests three reasons in turn, idle time, model switch and prompt footprint, and the first that
// holds settles it. A pair with a turn in progress is left for a later pass.
void Owner::MaybeAutoReset(const std::string& agent, const std::string& stream) {
  if (!options_.runtime || !options_.sessions) return;
  Key key{agent, stream};
  {
    base::MutexLock lock(mu_);
    // Checking and claiming the pair under one lock keeps two callers from resetting it at once.
    // The lock is then released, so the store and runtime calls below run without it.
    if (resetting_.count(key) || !RecordLocked(agent, stream).owner_turn_id.empty()) return;
    resetting_.insert(key);
  }
  // Frees the claim on every early return and on an exception. A leftover key would block all
  // later checks of this pair.
  internal::ScopeExit done([&] {
    base::MutexLock lock(mu_);
    resetting_.erase(key);
  });

  // A pair may have several sessions; the one with the newest turn speaks for it, and on a tie the
  // first found stays.
  std::optional<sessions::Session> latest;
  for (sessions::Session& s : options_.sessions->All()) {
    if (s.agent_id != agent || s.stream != stream) continue;
    if (!latest || s.last_turn_at_ms > latest->last_turn_at_ms) latest = std::move(s);
  }
  if (!latest || latest->session_id.empty()) return;
  const sessions::Session& s = *latest;

  bool due = ShouldAutoReset(stream, s.last_turn_at_ms, NowMS());
  if (!due && !s.model.empty()) {
    // If the live model can't be resolved, that is only logged and the footprint test still runs.
    base::Result<std::string> live = options_.runtime->ConversationModel(agent);
    if (!live.ok()) {
      base::log::Printf("chat: maybeAutoReset: resolve live model for {}: {}", base::Quote(agent), live.error());
    } else if (!live->empty()) {
      providers::catalog::Selection current = providers::catalog::Parse(*live);
      providers::catalog::Selection recorded = providers::catalog::Recorded(s.invoker, s.provider, s.model);
      if (current.invoker != recorded.invoker || current.provider != recorded.provider ||
          current.model != recorded.model) {
        base::log::Printf("chat: resetting session for ({}, {}): model switched {} → {}", agent, stream, s.model,
                          current.Key());
        due = true;
      }
    }
  }
  if (!due && s.invoker != "codex") {
    int64_t window = s.last_context_window;
    // With no recorded window size the runtime is asked for one. Without prompt tokens the lookup
    // is skipped, as FootprintRotates would say no anyway.
    if (window == 0 && s.last_prompt_tokens > 0) {
      providers::catalog::Selection sel = providers::catalog::Recorded(s.invoker, s.provider, s.model);
      window = options_.runtime->ContextWindow(sel.model.empty() ? "" : sel.Key());
    }
    if (FootprintRotates(s.last_prompt_tokens, window)) {
      base::log::Printf("chat: rotating session for ({}, {}): prompt footprint {} of {}-token window", agent, stream,
                        s.last_prompt_tokens, window);
      due = true;
    }
  }
  if (!due) return;

  base::Result<bool> removed = options_.sessions->ResetAll(agent, stream);
  if (!removed.ok()) {
    base::log::Printf("chat: maybeAutoReset: ResetAll: {}", removed.error());
    return;
  }
  // Nothing was removed, so no marker or event may announce a reset.
  if (!*removed) return;
  // The sessions are gone from here on, so a bundle or marker failure is only logged and the event
  // still goes out. Marker and event share this timestamp.
  int64_t now = NowMS();
  base::Result<RuntimeBundle> b = Bundle(agent);
  if (!b.ok()) {
    base::log::Printf("chat: maybeAutoReset: bundle for {}: {}", base::Quote(agent), b.error());
  } else if (memory::Store* store = b->components.store) {
    if (base::Error err = store->AppendTranscriptMarker(stream, now))
      base::log::Printf("chat: maybeAutoReset: AppendTranscriptMarker: {}", err);
  }
  Emit(SessionResetEvent{.agent_id = agent, .stream = stream, .ts = now});
  PokeAutoReset();
}

void Owner::SweepAutoReset() {
  if (!options_.runtime || !options_.sessions) return;
  std::vector<Key> seen;
  for (const sessions::Session& s : options_.sessions->All()) {
    Key k{s.agent_id, s.stream};
    if (std::find_if(seen.begin(), seen.end(),
                     [&](const Key& o) { return o.agent_id == k.agent_id && o.stream == k.stream; }) != seen.end())
      continue;
    seen.push_back(k);
    MaybeAutoReset(k.agent_id, k.stream);
  }
}

// Covers idle resets only; a model switch or a large footprint has no deadline and is noticed when
// a pass runs. Returns 0 when no session has a deadline.
int64_t Owner::NextAutoResetDeadline() {
  if (!options_.runtime || !options_.sessions) return 0;
  int64_t best = 0;
  for (const sessions::Session& s : options_.sessions->All()) {
    int64_t at = NextAutoResetAt(s.stream, s.last_turn_at_ms);
    if (at != 0 && (best == 0 || at < best)) best = at;
  }
  return best;
}

void Owner::AutoResetLoop() {
  for (;;) {
    // Stays 0 if the pass throws, so the loop then sleeps until poked instead of retrying on a
    // timer.
    int64_t deadline = 0;
    try {
      SweepAutoReset();
      deadline = NextAutoResetDeadline();
    } catch (const std::exception& e) {
      (void)ReportPanic("", e.what());
    } catch (...) {
      (void)ReportPanic("", "unknown exception");
    }
    auto wait = std::chrono::milliseconds(std::max<int64_t>(deadline - NowMS(), kShortestTimer.count()));
    // Fixed once, so a spurious wakeup does not lengthen the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    ResetWake& wake = *reset_wake_;
    // Taken only after the sweep, because MaybeAutoReset may poke, which needs this same mutex.
    base::MutexLock lock(wake.mu);
    while (!wake.poked && !wake.quit) {
      if (deadline == 0) {
        wake.cv.Wait(wake.mu);
      } else if (!wake.cv.WaitUntil(wake.mu, until)) {
        break;
      }
    }
    if (wake.quit) return;
    wake.poked = false;
  }
}

// Unlike MaybeAutoReset, this looks at neither a running turn nor the claim set. Empty ids fall
// back to the defaults before they are checked.
base::Error Owner::ResetSession(std::string_view agent_id, std::string_view stream_in) {
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  if (!options_.sessions) return base::Errorf("chat: sessions not configured");
  std::string agent = Or(agent_id, kDefaultAgent), stream = Or(stream_in, kDefaultStream);
  TRY(internal::CheckAgentAndStream(agent, stream));
  bool removed = TRY(options_.sessions->ResetAll(agent, stream));
  base::Result<RuntimeBundle> b = Bundle(agent);
  if (!b.ok()) base::log::Printf("chat: ResetSession: bundle for {}: {}", base::Quote(agent), b.error());
  memory::Store* store = b.ok() ? b->components.store : nullptr;
  bool content = false;
  if (!removed && store) {
    base::Result<memory::TranscriptTail> tail = store->ReadTranscriptTail(stream, 1024);
    // When no session was removed, the transcript decides whether there is anything to reset. An
    // unreadable tail counts as content, so the reset goes ahead.
    content = !tail.ok() || internal::StreamHasContentInTail(tail->text);
  }
  if (!removed && !content) return {};
  int64_t now = NowMS();
  if (store) {
    if (base::Error err = store->AppendTranscriptMarker(stream, now))
      base::log::Printf("chat: ResetSession: AppendTranscriptMarker: {}", err);
  }
  Emit(SessionResetEvent{.agent_id = agent, .stream = stream, .ts = now});
  PokeAutoReset();
  return {};
}

// Builds the system prompt and the preamble as text and counts the tokens of each. Any step that
// fails ends the estimate with its error.
base::Result<BootstrapTokens> Owner::EstimateBootstrapTokens(std::string_view agent_id, std::string_view stream_in) {
  if (!options_.registry) return base::Errorf("chat: registry not configured");
  if (!options_.runtime) return kErrRuntimeNotConfigured;
  std::string agent_name = Or(agent_id, kDefaultAgent), stream = Or(stream_in, kDefaultStream);
  Components c = TRY(options_.runtime->ConversationComponents(agent_name));
  base::Result<agents::Agent> agent = options_.registry->Get(agent_name);
  if (!agent.ok()) return base::Wrapf(agent.error(), "chat: get agent {}: {}", base::Quote(agent_name), agent.error());
  base::Result<std::unique_ptr<agents::IdentitySource>> source = agents::SourceFor(&*agent);
  if (!source.ok()) return base::Wrapf(source.error(), "chat: identity source: {}", source.error());
  std::string level = c.configuration ? c.configuration->preload_level : agent->knobs.preload_level;
  static constexpr std::string_view kLevels[] = {"none", "minimal", "light", "balanced", "rich", "max"};
  // An unknown or empty level becomes "balanced", so Plan is only given a listed name.
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) level = "balanced";
  agents::preload::PreloadPlan plan = agents::preload::Plan(level);
  base::Result<agents::ComposedPrompt> sys = agents::ComposeSystemPromptFrom(&*agent, source->get(), plan);
  if (!sys.ok()) return base::Wrapf(sys.error(), "chat: compose system prompt: {}", sys.error());
  std::string preload;
  if (c.preload) {
    base::Result<std::string> built = agents::preload::Build(*c.preload, stream, plan);
    if (!built.ok()) return base::Wrapf(built.error(), "chat: build preamble: {}", built.error());
    preload = std::move(built).release_value();
  }
  std::string preamble = TRY(ComposePreamble(*agent, options_.registry.get(), stream, std::move(preload)));
  return BootstrapTokens{platform::tokencount::Count(sys->text), platform::tokencount::Count(preamble)};
}

}  // namespace domain::conversation
