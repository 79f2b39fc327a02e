/*
 * Lets the Agent speak first in a chat by deciding on, and then running, a Turn that no user
 * message started. The work is split in two: MaybeStartKickoff gathers facts on the caller's
 * thread, lets ChooseKickoff pick a kind and queues a worker task, and RunKickoff then does the
 * Turn on that worker. Since time passes between the two, RunKickoff repeats the content and
 * greeting checks once it holds the stream's send lock, then claims the Turn through AdmitTurn. An
 * onboarding is marked done after a completed Turn, or, for a user Agent, when its chat already
 * has content.
 */
#include "domain/conversation/kickoff.h"

#include <charconv>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/policy.h"
#include "domain/memory/public/store.h"
#include "domain/prompts/runtime.h"

namespace domain::conversation {

std::string ProfileOnboardingKickoffBody(std::string_view profile_name, std::string_view profile_id) {
  return fmt::format(
      "[Profile onboarding kickoff \u2014 the user just created and selected the blank Profile {} (ID {}). It has no "
      "user Agents. Briefly offer to help create its first user Agent, asking exactly one focused question about what "
      "that Agent should help with. The first user Agent must use ID `main`, while its human-readable name is the "
      "user's choice. Do not create it until the user responds. Keep this an optional invitation: mention that they "
      "can instead open Agents and use Add Agent, which enforces the same `main` ID rule.]",
      base::Quote(profile_name), base::Quote(profile_id));
}

// The order of the tests is the priority. The assistant on the default stream with both
// profile_onboarding_pending and fresh set gets kProfileOnboarding. A user Agent gets a kickoff on
// the default stream alone, so "main" on "sidecar:agents" yields kNone even while its onboarding
// is pending.
KickoffKind ChooseKickoff(const KickoffFacts& f) {
  if (f.agent_id == agents::kAssistantID) {
    if (f.stream == kDefaultStream) {
      if (f.profile_onboarding_pending) return KickoffKind::kProfileOnboarding;
      return f.fresh ? KickoffKind::kAssistantOnboarding : KickoffKind::kNone;
    }
    if (f.stream == kAgentsPageStream) return KickoffKind::kAgentsPage;
    if (f.stream == kSkillsPageStream) return KickoffKind::kSkillsPage;
    return KickoffKind::kNone;
  }
  if (f.stream == kDefaultStream && f.agent_onboarding_pending) return KickoffKind::kAgentOnboarding;
  return KickoffKind::kNone;
}

// Takes the first match only. For "a [ts:12] [kind:reset]" and tag "kind", "[kind:" is found at
// 10, the value starts at 16 and the bracket is at 21, giving "reset". An empty result can also
// mean a tag with an empty value, such as "[ts:]".
std::string TranscriptTagValue(std::string_view text, std::string_view tag) {
  std::string open = "[" + std::string(tag) + ":";
  size_t at = text.find(open);
  if (at == std::string_view::npos) return "";
  size_t start = at + open.size();
  size_t end = text.find(']', start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end - start));
}

// --- the Owner's part ---

namespace {

// Leans towards silence: without a store, or when the tail can't be read, the stream counts as
// having content and no greeting is started on a guess.
bool StreamHasContent(const Components& c, const std::string& stream) {
  if (!c.store) return true;
  base::Result<memory::TranscriptTail> tail = c.store->ReadTranscriptTail(stream, 1024);
  if (!tail.ok()) return true;
  return internal::StreamHasContentInTail(tail->text);
}

// Limits the page greetings to streams without an Agent turn today; other kinds pass straight
// through. A missing store or failed query counts as already greeted.
bool GreetedToday(const Components& c, KickoffKind kind, const std::string& stream) {
  if (kind != KickoffKind::kAgentsPage && kind != KickoffKind::kSkillsPage) return false;
  if (!c.store) return true;
  base::Result<bool> had = c.store->StreamHasAgentTurnToday(stream);
  return !had.ok() || *had;
}

}  // namespace

void Owner::MaybeStartKickoff(std::string_view profile_in, std::string_view agent_in, std::string_view stream_in) {
  std::string profile = profile_in.empty() ? options_.profile_id : std::string(profile_in);
  std::string agent(agent_in.empty() ? kDefaultAgent : agent_in);
  std::string stream(stream_in.empty() ? kDefaultStream : stream_in);
  if (!options_.runtime) return;
  bool assistant = agent == agents::kAssistantID;
  if (assistant) {
    if (profile.empty()) return;
    base::Result<conversation::AssistantReadiness> ready = AssistantReadiness();
    if (!ready.ok() || !ready->ready) return;
  } else {
    // Only a reported NotReady stops a user Agent here; a failed readiness read goes on to Bundle
    // and AcquireRead, which can still end the attempt.
    base::Result<std::optional<NotReady>> ready = options_.runtime->Readiness(agent);
    if (ready.ok() && ready->has_value()) return;
  }
  if (!options_.registry) return;
  // The facts hold string_views into the local agent and stream strings, so those must stay alive
  // and unchanged until ChooseKickoff returns.
  KickoffFacts facts{.agent_id = agent, .stream = stream};
  PendingProfileOnboarding pending;
  if (assistant && stream == kDefaultStream && options_.profile_onboarding) {
    auto got = options_.profile_onboarding->PendingOnboarding(profile);
    // A failed read must not pass for "nothing pending", or a fresh installation could get the
    // assistant's onboarding in place of the Profile's.
    if (!got.ok()) {
      base::log::Printf("chat: read Profile onboarding state for {}: {}", base::Quote(profile), got.error());
      return;
    }
    if (got->has_value()) {
      facts.profile_onboarding_pending = true;
      pending = **got;
    }
  }
  // Skipped when a Profile onboarding is pending, as that wins anyway. A failed check counts as
  // not fresh.
  if (!facts.profile_onboarding_pending && options_.fresh_installation) {
    base::Result<bool> fresh = options_.fresh_installation();
    facts.fresh = fresh.ok() && *fresh;
  }
  if (!assistant && options_.agent_onboarding) {
    base::Result<bool> got = options_.agent_onboarding->IsOnboardingPending(agent);
    if (!got.ok()) {
      base::log::Printf("chat: read agent onboarding state for {}: {}", base::Quote(agent), got.error());
      return;
    }
    facts.agent_onboarding_pending = *got;
  }
  KickoffKind kind = ChooseKickoff(facts);
  if (kind == KickoffKind::kNone) return;
  base::Result<RuntimeBundle> b = Bundle(agent);
  if (!b.ok()) return;
  // A Profile onboarding skips the content check and may open in a stream that already has text.
  // The unchecked agent_onboarding pointer below is sound because kAgentOnboarding can only be
  // chosen after that pointer was found set.
  if (kind != KickoffKind::kProfileOnboarding && StreamHasContent(b->components, stream)) {
    if (kind == KickoffKind::kAgentOnboarding) (void)options_.agent_onboarding->CompleteOnboarding(agent);
    return;
  }
  if (GreetedToday(b->components, kind, stream)) return;
  // Counted before the task is queued, so a drain can't see zero while the task has yet to run.
  // The task copies its strings because this call returns before it ends, and its guard calls Done
  // on every path.
  kickoff_wg_->Add();
  workers_.Start("chat-kickoff", [this, profile, agent, stream, kind, pending, wg = kickoff_wg_] {
    internal::ScopeExit done([wg] { wg->Done(); });
    try {
      RunKickoff(profile, agent, stream, kind, pending);
    } catch (const std::exception& e) {
      (void)ReportPanic("", e.what());
    } catch (...) {
      (void)ReportPanic("", "unknown exception");
    }
  });
}

// Takes the read lease first, then the stream's send lock, which may block behind another send.
// Guards are destroyed in reverse order, so the Turn is finished before the read lease is given
// back.
void Owner::RunKickoff(const std::string& profile, const std::string& agent, const std::string& stream,
                       KickoffKind kind, PendingProfileOnboarding pending) {
  base::Result<base::OnceClosure> read = options_.runtime->AcquireRead(agent);
  if (!read.ok()) return;
  base::OnceClosure release_read = std::move(read).release_value();
  // Tells the guard whether this function still owns release_read; after the hand-over
  // RunAdmittedTurn has it.
  bool handed_over = false;
  internal::ScopeExit release_admission([&] {
    if (!handed_over && release_read) std::move(release_read)();
  });
  base::Result<RuntimeBundle> b = Bundle(agent);
  if (!b.ok()) return;
  const Components& c = b->components;
  base::OnceClosure release_send = options_.runtime->AcquireSend(agent, stream);
  internal::ScopeExit release_stream([&] {
    if (release_send) std::move(release_send)();
  });
  // The situation may have changed since the decision.
  if (kind == KickoffKind::kProfileOnboarding) {
    if (!options_.profile_onboarding) return;
    // The state read here replaces the captured one, so the message carries the current name, and
    // an onboarding completed meanwhile ends the task.
    auto again = options_.profile_onboarding->PendingOnboarding(profile);
    if (!again.ok() || !again->has_value()) return;
    pending = **again;
  } else if (StreamHasContent(c, stream)) {
    if (kind == KickoffKind::kAgentOnboarding && options_.agent_onboarding)
      (void)options_.agent_onboarding->CompleteOnboarding(agent);
    return;
  }
  if (GreetedToday(c, kind, stream)) return;
  Admission adm;
  base::Error err;
  auto admitted = AdmitTurn(Mode::kKickoffIfIdle, agent, stream, QueuedState{});
  adm = std::move(admitted.value);
  err = std::move(admitted.error);
  // Without a claim there is nothing to finish, which is why the finish guard is only set up below
  // this line.
  if (err || !adm.claimed) return;
  bool run_queued = true;
  // From here every exit, including the early returns in the switch, must end the claimed Turn. It
  // releases the send lock itself, leaving release_stream nothing to do. This Done belongs to
  // send_wg_; the worker's own guard handles kickoff_wg_.
  internal::ScopeExit finish([&] {
    if (release_send) std::move(release_send)();
    FinishInFlight(agent, stream, adm.turn_id, run_queued);
    send_wg_->Done();
  });
  std::string body;
  switch (kind) {
    case KickoffKind::kAgentOnboarding: {
      base::Result<agents::Agent> a = options_.registry->Get(agent);
      if (!a.ok()) return;
      base::Result<std::string> guide = prompts::AgentOnboardingGuide(prompts::AgentContextOf(a->context));
      if (!guide.ok()) {
        base::log::Printf("chat: agent onboarding prompt for {}: {}", base::Quote(agent), guide.error());
        return;
      }
      body = std::move(guide).release_value();
      break;
    }
    case KickoffKind::kProfileOnboarding:
      body = ProfileOnboardingKickoffBody(pending.profile_name, pending.profile_id);
      break;
    case KickoffKind::kAssistantOnboarding:
      body = std::string(kAssistantOnboardingKickoff);
      break;
    case KickoffKind::kAgentsPage:
      body = std::string(kAgentsPageKickoff);
      break;
    case KickoffKind::kSkillsPage:
      body = std::string(kSkillsPageKickoff);
      break;
    case KickoffKind::kNone:
      return;
  }
  TurnInput input;
  input.target_profile_id = profile;
  input.agent_id = agent;
  input.stream = stream;
  input.channel = "in-app";
  input.turn_id = adm.turn_id;
  input.user_message = std::move(body);
  input.user_ts = NowMS();
  // Keeps the kickoff text out of the transcript, so the chat shows the Agent speaking first.
  input.skip_user_persist = true;
  handed_over = true;
  auto [result, run_err] =
      RunAdmittedTurn(nullptr, agent, stream, adm.turn_id, *b, input, std::nullopt, std::move(release_read));
  // A Turn that failed or was cut short leaves the onboarding pending, so a later opening can try
  // again.
  if (run_err || result.state != "completed") return;
  if (kind == KickoffKind::kAgentOnboarding && options_.agent_onboarding) {
    if (base::Error e = options_.agent_onboarding->CompleteOnboarding(agent))
      base::log::Printf("chat: complete agent onboarding for {}: {}", base::Quote(agent), e);
  } else if (kind == KickoffKind::kProfileOnboarding && options_.profile_onboarding) {
    if (base::Error e = options_.profile_onboarding->CompleteOnboarding(profile))
      base::log::Printf("chat: complete Profile onboarding for {}: {}", base::Quote(profile), e);
  }
}

}  // namespace domain::conversation
