/*
 * Offers Agents' Signals as tools of a Turn, giving each result twice: as text to read and as a
 * JSON value for programs. RegisterTools chooses the tools by the kind of Turn and binds handlers
 * that check the ids, open the memory through Backend, run one operation on the Store and release
 * it. A search over a time range wraps the Store's cursor together with the resolved range, so its
 * later pages use the same window. Handlers share the backend and refer to the clock, which must
 * outlive them.
 */
#include "domain/memory/mcp/adapter.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "domain/memory/public/store.h"
#include "domain/toolhost/registrar.h"
#include "platform/localtime/localtime.h"

namespace domain::memory::mcp {

namespace {

using base::json::Value;
using toolhost::ToolOutput;

constexpr std::string_view kEntityNotice =
    "Entity filtering matches extracted names and aliases only. Unindexed records, including legacy Facts, may be "
    "missing. Broaden to text or regex without entity when completeness matters.\n";
constexpr std::string_view kLegacyNotice =
    "Legacy Facts from the previous memory system may contain repeated, outdated, or misinterpreted information. "
    "Verify them against their sources; they are not new Signals.\n";
// Tells a wrapped cursor from a plain one of the Store, which is passed through as it is. This
// relies on the Store's own cursors not beginning with this text.
constexpr std::string_view kTimeCursorPrefix = "time:";

// A time-ranged page's cursor: the Store's own cursor with the range the caller first gave and
// that range resolved to absolute times, so later pages keep the first page's window.
struct RangeCursor {
  std::string cursor;
  // Optional only for decoding: a wrapped cursor that arrives without it is rejected.
  std::optional<toolhost::TimeRange> input;
  toolhost::TimeRange resolved;
};
TW_JSON_FIELDS(RangeCursor, base::json::Field("cursor", &RangeCursor::cursor),
               base::json::OmitEmpty("input", &RangeCursor::input),
               base::json::Field("resolved", &RangeCursor::resolved))

struct ResolvedSearch {
  // Unset when the search has no time filter.
  std::optional<toolhost::ResolvedTimeRange> range;
  // The range as given on the first page, copied unchanged into each following cursor.
  std::optional<toolhost::TimeRange> original;
  // The cursor as the Store knows it, with any wrapping removed.
  std::string store_cursor;
};

std::string Trim(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

std::string LocalTime(int64_t ts) { return toolhost::FormatTime(ts, platform::localtime::Zone::Local()); }

// Splits the caller's cursor and range into what the Store needs. Without a wrapped cursor the
// range is resolved against `now`; with one, the range stored inside it is used. A search for
// "today" continued after midnight thus still covers the day on which it began.
base::Result<ResolvedSearch> ResolveSignalTimeRange(const SearchSignalsInput& in, base::SystemTime now) {
  const platform::localtime::Zone zone = platform::localtime::Zone::Local();
  ResolvedSearch out;
  // An empty cursor, meaning the first page, also takes this branch.
  if (in.cursor.substr(0, kTimeCursorPrefix.size()) != kTimeCursorPrefix) {
    out.store_cursor = in.cursor;
    out.original = in.time_range;
    out.range = TRY(toolhost::ResolveTimeRange(in.time_range, now, zone));
    return out;
  }
  // Every way in which decoding can fail gives this one message.
  const base::Error invalid = base::Error::New("invalid time-range cursor");
  base::Result<std::string> raw = DecodeBase64URL(std::string_view(in.cursor).substr(kTimeCursorPrefix.size()));
  if (!raw.ok()) return invalid;
  RangeCursor c;
  if (base::json::Unmarshal(raw.value(), c) || c.cursor.empty() || !c.input) return invalid;
  if (in.time_range) {
    auto same = [](const toolhost::TimeRange& a, const toolhost::TimeRange& b) {
      return a.from == b.from && a.before == b.before;
    };
    // On later pages the caller may omit the range, repeat the first one, or send back the
    // resolved one reported in the result. Another range would change the window in the middle of
    // the listing.
    if (!same(*in.time_range, *c.input) && !same(*in.time_range, c.resolved)) {
      return base::Error::New("time_range changed during pagination; omit cursor to start a new query");
    }
  }
  out.original = c.input;
  out.store_cursor = c.cursor;
  // Resolves the stored absolute range and not `c.input`, which `now` could shift. A failure is
  // blamed on the cursor, since the range came from there.
  base::Result<std::optional<toolhost::ResolvedTimeRange>> range = toolhost::ResolveTimeRange(c.resolved, now, zone);
  if (!range.ok()) return invalid;
  out.range = std::move(range).value();
  return out;
}

// Sets the same keys for every Signal, whatever it lacks, so readers of the JSON can count on
// them.
Value SignalToMap(const Signal& s) {
  Value m = Value::EmptyObject();
  m.Set("id", s.id);
  m.Set("legacy", s.legacy);
  m.Set("ts", s.ts);
  // A time of 0 means none is known; it becomes an empty string and not a date in 1970.
  m.Set("ts_local", s.ts == 0 ? std::string() : LocalTime(s.ts));
  m.Set("body", s.body);
  Value sources = Value::EmptyArray();
  for (const SignalSource& src : s.sources) {
    Value o = Value::EmptyObject();
    o.Set("kind", src.kind);
    o.Set("ref", src.ref);
    sources.Append(std::move(o));
  }
  m.Set("sources", std::move(sources));
  auto strings = [](const std::vector<std::string>& v) -> Value {
    // An empty list of quotes or superseded ids becomes null, while `sources` above stays an empty
    // array.
    if (v.empty()) return Value(nullptr);
    Value a = Value::EmptyArray();
    for (const std::string& x : v) a.Append(x);
    return a;
  };
  m.Set("raw_quotes", strings(s.raw_quotes));
  m.Set("supersedes", strings(s.supersedes));
  return m;
}

std::string Folders(Store& store) {
  return fmt::format("Signal folder: {}\nLegacy Facts folder (if present): {}\n", store.SignalsDir(),
                     store.AbsPath("facts"));
}

std::string_view KindLabel(const Signal& s) { return s.legacy ? "legacy Fact" : "Signal"; }

base::Result<ToolOutput> RunSearchSignals(Store& store, const SearchSignalsInput& in, base::SystemTime now) {
  ResolvedSearch r = TRY(ResolveSignalTimeRange(in, now));
  SearchPredicate p;
  // Legacy Facts are always searched, which is why the page is scanned for them below and a notice
  // added.
  p.include_legacy = true;
  // Without a range both bounds keep the predicate's defaults.
  if (r.range) {
    p.from_ms = r.range->from_ms;
    p.before_ms = r.range->before_ms;
  }
  p.text_substring = in.text;
  p.regex = in.regex;
  p.entity = in.entity;
  p.ids = in.ids;
  p.include_superseded = in.include_superseded;
  // A limit of 0 or less becomes 50; larger values are passed on without a cap here.
  p.limit = in.limit < 1 ? 50 : in.limit;
  p.cursor = r.store_cursor;
  SearchPage page = TRY(store.SearchSignals(p));

  std::string next = page.next_cursor;
  // Wrapped only if there is another page and a range to preserve. A Store cursor "abc" is put in
  // JSON with both ranges, encoded as Base64URL and prefixed with "time:"; otherwise it goes out
  // plain.
  if (!next.empty() && r.range) {
    RangeCursor c{next, r.original, {r.range->from, r.range->before}};
    next = std::string(kTimeCursorPrefix) + Base64URL(TRY(base::json::Marshal(c)));
  }
  const bool entity = !base::strings::TrimSpace(in.entity).empty();
  // Judged by this page alone, so the notice can appear on one page and not on the next.
  bool legacy = false;
  for (const Signal& s : page.signals) legacy = legacy || s.legacy;

  std::string text;
  if (entity) text += kEntityNotice;
  if (legacy) text += kLegacyNotice;
  text += Folders(store);
  if (page.signals.empty()) {
    text += "No signals match.";
  } else {
    text += fmt::format("{} record(s):\n", page.signals.size());
    for (const Signal& s : page.signals) {
      text += fmt::format("- [{}] [{}] {} [id:{}]\n", LocalTime(s.ts), KindLabel(s), s.body, s.id);
    }
    // Shows the wrapped cursor, the same value as `next_cursor` in the JSON.
    if (!next.empty()) text += fmt::format("\n(more — pass cursor={} to continue)\n", next);
  }

  Value st = Value::EmptyObject();
  st.Set("signals_directory", store.SignalsDir());
  st.Set("legacy_facts_directory", store.AbsPath("facts"));
  // Notices that do not apply are set to empty strings, and an absent range to null, so the keys
  // are there in every result.
  st.Set("legacy_notice", legacy ? std::string(kLegacyNotice) : std::string());
  Value list = Value::EmptyArray();
  for (const Signal& s : page.signals) list.Append(SignalToMap(s));
  st.Set("signals", std::move(list));
  st.Set("next_cursor", next);
  st.Set("entity_notice", entity ? std::string(kEntityNotice) : std::string());
  if (r.range) {
    Value tr = Value::EmptyObject();
    // These are the resolved bounds; ResolveSignalTimeRange accepts them if the caller sends them
    // back with the cursor.
    tr.Set("from", r.range->from);
    tr.Set("before", r.range->before);
    st.Set("time_range", std::move(tr));
  } else {
    st.Set("time_range", Value(nullptr));
  }
  return ToolOutput{std::move(text), std::move(st)};
}

// The blank test only guards the lookup; the id reaches the Store as it was given. The JSON is
// that of a search record with the folder and notice keys added.
base::Result<ToolOutput> RunGetSignal(Store& store, const std::string& signal_id) {
  if (base::strings::TrimSpace(signal_id).empty()) return base::Error::New("signal_id is required");
  Signal s = TRY(store.GetSignal(signal_id));
  std::string text = Folders(store);
  if (s.legacy) text += kLegacyNotice;
  text += fmt::format("{} {} [{}]\n{}\n", KindLabel(s), s.id, LocalTime(s.ts), s.body);
  for (const std::string& q : s.raw_quotes) text += fmt::format("  > {}\n", q);
  for (const SignalSource& src : s.sources) {
    // A source without a ref prints its kind alone: {"agent-tool", ""} gives "source: agent-tool",
    // while {"turn", "t1"} gives "source: turn:t1".
    text +=
        src.ref.empty() ? fmt::format("  source: {}\n", src.kind) : fmt::format("  source: {}:{}\n", src.kind, src.ref);
  }
  if (!s.supersedes.empty()) text += fmt::format("  supersedes: {}\n", fmt::join(s.supersedes, ", "));
  Value st = SignalToMap(s);
  st.Set("signals_directory", store.SignalsDir());
  st.Set("legacy_facts_directory", store.AbsPath("facts"));
  st.Set("legacy_notice", s.legacy ? std::string(kLegacyNotice) : std::string());
  return ToolOutput{std::move(text), std::move(st)};
}

// Writes one Signal of the calling Agent and reports it.
base::Result<ToolOutput> RunWrite(Store& store, const toolhost::TurnContext& turn, const std::string& body,
                                  const std::vector<std::string>& quotes, const std::string& supersedes,
                                  int64_t now_ms) {
  Signal s;
  s.body = Trim(body);
  s.ts = now_ms;
  s.sources.push_back({"agent-tool", ""});
  // The Turn is named as a second source only when its id is known.
  if (!turn.turn_id.empty()) s.sources.push_back({"turn", turn.turn_id});
  s.raw_quotes = quotes;
  // An empty id means a plain add_signal; supersede_signal passes exactly one.
  if (!supersedes.empty()) s.supersedes = {supersedes};
  AppendSignalResult r = TRY(store.AppendSignal(s));
  // The Turn is told only of Signals really written, not of duplicates, and only if it has a
  // callback. It gets the body as the caller sent it, before trimming.
  if (!r.deduped && turn.record_signal) turn.record_signal(r.signal_id, body);
  std::string text = r.deduped ? fmt::format(
                                     "Deduped against existing signal {} (within dedup window — no new "
                                     "signal written).",
                                     r.matching_signal_id)
                               : fmt::format("Wrote signal {}.", r.signal_id);
  Value st = Value::EmptyObject();
  st.Set("signal_id", r.signal_id);
  st.Set("deduped", r.deduped);
  st.Set("matching_signal_id", r.matching_signal_id);
  return ToolOutput{std::move(text), std::move(st)};
}

constexpr std::string_view kHalvorNotReadable = "Halvor's Memory is not readable by user Agents";
constexpr std::string_view kAssistantHasNoStore = "the assistant has no Signal store; target a user Agent";

}  // namespace

base::Result<OpenedMemory> Backend::OpenAgentMemory(const std::string& profile_id, const std::string& agent_id) const {
  if (agent_id.empty()) return base::Error::New("mcp: agent id is required");
  if (resolver_ == nullptr) return base::Error::New("mcp: Profile Memory store resolver is required");
  base::Result<OpenedMemory> opened = resolver_->OpenMemory(profile_id, agent_id);
  if (!opened.ok()) {
    base::Error err = std::move(opened).release_error();
    // The message is copied before `err` is moved into the wrap; read in the same call, it could
    // come from an error already emptied.
    std::string text = err.Message();
    return base::Wrapf(std::move(err), "mcp: open memory for {}: {}", base::Quote(agent_id), text);
  }
  return opened;
}

base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  // No backend means no memory tools and is not an error, but a backend without a resolver fails
  // here, before any tool is added.
  if (!backend_) return {};
  if (backend_->resolver() == nullptr) return base::Error::New("mcp: Profile Memory store resolver is required");
  // The handlers run after this method has returned, so they own what they need: a share of the
  // backend and a copy of the Turn. Only the clock stays a reference, to the Clock object itself.
  std::shared_ptr<Backend> backend = backend_;
  base::Clock& clock = clock_;
  const toolhost::TurnContext t = turn;
  const std::string tool_profile = turn.ToolProfileID();
  toolhost::ToolRegistrar tools(server, log, turn);

  // Runs `fn` on the opened memory of (profile, agent), releasing it afterwards.
  auto with_memory = [backend](const std::string& profile, const std::string& agent,
                               const std::function<base::Result<ToolOutput>(Store&)>& fn) -> base::Result<ToolOutput> {
    OpenedMemory m = TRY(backend->OpenAgentMemory(profile, agent));
    // The result is kept without TRY so that the release below also runs when `fn` returns an
    // error. `fn` must not keep the Store reference beyond its own call.
    base::Result<ToolOutput> out = fn(*m.store);
    m.release.Reset();
    return out;
  };

  // This branch returns before the writing tools are added, so an assistant's Turn gets only
  // search and fetch.
  if (turn.kind == toolhost::kKindAssistant) {
    // The assistant has no memory to fall back on, so a blank id is an error here, unlike in
    // `readable` below.
    auto target = [](const std::string& agent_id) -> base::Error {
      if (base::strings::TrimSpace(agent_id).empty()) return base::Error::New("agent_id is required");
      if (agent_id == "assistant") return base::Error::New(std::string(kAssistantHasNoStore));
      return {};
    };
    tools.Add("search_signals",
              [=, &clock](const base::Context&, const std::string&,
                          const AssistantSearchSignalsInput& in) -> base::Result<ToolOutput> {
                TRY(target(in.agent_id));
                std::string profile = in.profile_id.empty() ? tool_profile : in.profile_id;
                return with_memory(profile, in.agent_id,
                                   [&](Store& s) { return RunSearchSignals(s, in, clock.Now()); });
              });
    tools.Add(
        "get_signal",
        [=](const base::Context&, const std::string&, const AssistantGetSignalInput& in) -> base::Result<ToolOutput> {
          TRY(target(in.agent_id));
          std::string profile = in.profile_id.empty() ? tool_profile : in.profile_id;
          return with_memory(profile, in.agent_id, [&](Store& s) { return RunGetSignal(s, in.signal_id); });
        });
    return {};
  }

  // Gives the trimmed id of the Agent to read, with a blank one meaning the caller: "  " becomes
  // `t.agent_id`. The assistant's id is refused after that default is applied.
  auto readable = [t](const std::string& agent_id) -> base::Result<std::string> {
    std::string id = Trim(agent_id);
    if (id.empty()) id = t.agent_id;
    if (id == "assistant") return base::Error::New(std::string(kHalvorNotReadable));
    return id;
  };
  tools.Add("search_signals",
            [=, &clock](const base::Context&, const std::string&,
                        const AgentSearchSignalsInput& in) -> base::Result<ToolOutput> {
              std::string id = TRY(readable(in.agent_id));
              // The Profile is fixed by the Turn, and the input has no field for it, so a user
              // Agent reads only within its own. The clock is read at each call, not at
              // registration.
              return with_memory(tool_profile, id, [&](Store& s) { return RunSearchSignals(s, in, clock.Now()); });
            });
  tools.Add("get_signal",
            [=](const base::Context&, const std::string&, const AgentGetSignalInput& in) -> base::Result<ToolOutput> {
              std::string id = TRY(readable(in.agent_id));
              return with_memory(tool_profile, id, [&](Store& s) { return RunGetSignal(s, in.signal_id); });
            });
  tools.Add(
      "add_signal",
      [=, &clock](const base::Context&, const std::string&, const AddSignalInput& in) -> base::Result<ToolOutput> {
        if (base::strings::TrimSpace(in.body).empty()) return base::Error::New("body is required");
        // Writes go to the calling Agent's memory; the input offers no way to name another.
        return with_memory(tool_profile, t.agent_id,
                           [&](Store& s) { return RunWrite(s, t, in.body, in.raw_quotes, "", clock.NowUnixMilli()); });
      });
  tools.Add("supersede_signal",
            [=, &clock](const base::Context&, const std::string&,
                        const SupersedeSignalInput& in) -> base::Result<ToolOutput> {
              if (base::strings::TrimSpace(in.body).empty()) return base::Error::New("body is required");
              std::string old = Trim(in.supersedes_id);
              if (old.empty()) return base::Error::New("supersedes_id is required");
              // `old` can be captured by reference because with_memory runs the function before it
              // returns.
              return with_memory(tool_profile, t.agent_id, [&](Store& s) {
                return RunWrite(s, t, in.body, in.raw_quotes, old, clock.NowUnixMilli());
              });
            });
  return {};
}

// The resolver is kept as a plain pointer and the clock as a reference, so both must outlive the
// adapter and the tools it registers.
std::shared_ptr<Adapter> NewProfileAdapter(StoreResolver* resolver, base::Clock& clock) {
  return std::make_shared<Adapter>(std::make_shared<Backend>(resolver), clock);
}

}  // namespace domain::memory::mcp
