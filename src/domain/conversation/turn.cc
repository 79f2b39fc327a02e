// One admitted Turn from its start to its terminal event: the provider call with its prompt,
// the outcome table, and what the transcript and the sessions file keep of it.

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/log.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/agents/public/identity.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/preamble.h"
#include "domain/conversation/public/backstage/backstage.h"
#include "domain/conversation/redact.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/eventlog/public/flow.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript_lines.h"
#include "domain/prompts/conversation.h"
#include "domain/prompts/tool_titles.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/usage/public/ledger.h"
#include "platform/invokers/errors.h"
#include "platform/tokencount/tokencount.h"

namespace domain::conversation {

namespace invokers = platform::invokers;

namespace internal {

// Sizes are in bytes: 200 passes, 201 does not. The characters refused are line feed, carriage
// return and "]", as is white space at either end. An empty stream passes, since none of the tests
// rejects it.
base::Error CheckAgentAndStream(std::string_view agent, std::string_view stream) {
  if (!agents::ValidAgentID(agent)) return base::Errorf("chat: invalid agent id {}", base::Quote(agent));
  if (stream.size() > 200 || stream.find_first_of("\n\r]") != std::string_view::npos ||
      base::strings::TrimSpace(stream).size() != stream.size())
    return base::Errorf("chat: invalid stream {}", base::Quote(stream));
  return {};
}

// Goes through the lines in order and lets a reset marker wipe what came before it, so the answer
// is whether anything follows the last marker. A text line, a marker and a blank line give false;
// one more text line gives true.
bool StreamHasContentInTail(std::string_view tail) {
  bool content = false;
  size_t pos = 0;
  // pos may equal the size, for an empty tail or one that ends in a line feed; the last line is
  // then empty, and the loop leaves through the break.
  while (pos <= tail.size()) {
    size_t nl = tail.find('\n', pos);
    std::string_view line = tail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (memory::IsResetMarker(line))
      content = false;
    else if (!base::strings::TrimSpace(line).empty())
      content = true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return content;
}

// An empty result means the failure concerns neither sign-in nor a missing program;
// RunAdmittedTurn then sends no AuthErrorEvent.
std::string AuthErrorStatus(const base::Error& err) {
  if (invokers::IsAuthError(err)) return "unauthenticated";
  if (invokers::IsBinaryMissingError(err)) return "missing";
  return "";
}

}  // namespace internal

namespace {

// The usage ledger as the preamble's source of reported context windows.
class LedgerWindows final : public agents::preload::ReportedWindows {
 public:
  base::Result<int64_t> ReportedContextWindow(const std::string& usage_dir, std::string_view invoker,
                                              std::string_view provider, std::string_view model,
                                              int64_t now_ms) override {
    return usage::ReportedContextWindow(usage_dir, invoker, provider, model, now_ms);
  }
};

// Which CLI installation a saved session was made with: its resolved path, else its path.
std::string InstallationIdentity(const invokers::Installation& inst) {
  // RunLive uses this form both to test a saved session and to save a new one. If the two
  // differed, a session would not match the installation it was made with.
  return inst.resolved_path.empty() ? inst.path : inst.resolved_path;
}

// Used in the sign-in sentence. Unlike ProductName it returns an empty name unchanged.
std::string InvokerDisplayName(std::string_view name) {
  if (name == "codex") return "Codex";
  if (name == "claude") return "Claude";
  return std::string(name);
}

// A Turn whose Agent has no CLI installation to run on; its text is the sentence shown.
constexpr base::Sentinel kErrNotSetUp{"chat: agent CLI not set up"};

// The CLIs as people know them.
std::string ProductName(std::string_view invoker) {
  if (invoker == "claude") return "Claude Code";
  if (invoker == "codex") return "Codex";
  if (invoker == "pi") return "Pi";
  // Keeps the sentence whole when no tool is known, as when the Agent has no invoker yet.
  return invoker.empty() ? "The AI tool" : std::string(invoker);
}

// What the model's server answered, as the start of a sentence.
std::string ServerAnswer(const invokers::RetryNotice& r) {
  // Zero or less means no HTTP status came back. The text has no final period because the callers
  // continue or close the sentence.
  if (r.http_status > 0) return fmt::format("The model's server answered {}", r.http_status);
  return "The model's server could not be reached";
}

// A retry the CLI started on its own, as the Turn shows it while it waits.
std::string RetrySentence(const invokers::RetryNotice& r, std::string_view invoker) {
  std::string attempt = r.max_retries > 0 ? fmt::format("attempt {} of {}", r.attempt, r.max_retries)
                                          : fmt::format("attempt {}", r.attempt);
  // With status 503, attempt 2 of 10 and claude this reads: The model's server answered 503.
  // Claude Code is trying again (attempt 2 of 10).
  return fmt::format("{}. {} is trying again ({}).", ServerAnswer(r), ProductName(invoker), attempt);
}

// The CLI's own words about a failure, as one sentence of bounded length.
std::string CLISentence(std::string_view said) {
  // Counted in bytes, after white space is collapsed. The ellipsis comes on top, so a cut text can
  // be three bytes longer than this.
  constexpr size_t kLimit = 400;
  std::string s = base::strings::CollapseSpace(said);
  if (s.size() > kLimit) {
    // The cut moves back while the first dropped byte continues a character. If a three-byte
    // character fills bytes 399 to 401, byte 400 is a continuation, so the cut goes to 399 and the
    // character is dropped whole.
    size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut) + "…";
  } else if (!s.empty() && s.back() != '.' && s.back() != '!' && s.back() != '?') {
    // Applies to text that was not cut; a sentence with its own end mark keeps it.
    s += '.';
  }
  return s;
}

// What ended a failed Turn, in one sentence; the error itself is shown only on request. The
// CLI's own sentence (usually the model server's) says it best; the last retry it announced
// says what the server answered; the exit status comes last.
std::string FailureSentence(const base::Error& err, std::string_view invoker,
                            const std::optional<invokers::RetryNotice>& last_retry) {
  // NotSetUp has already written the full sentence into the message, so it is passed on as it is.
  if (base::Is(err, kErrNotSetUp)) return err.Message();
  // Tested ahead of the CLI's own words, so that the advice to start fresh is shown even when the
  // error carries both.
  if (base::Is(err, invokers::kErrContextWindowExceeded)) {
    return "The conversation no longer fits the model's context window. Start fresh to go on.";
  }
  // An empty message is passed over, so the causes below still get their turn.
  if (const auto* said = base::As<invokers::CLIMessageError>(err); said != nullptr && !said->message().empty()) {
    return CLISentence(said->message());
  }
  // A retry seen earlier explains the failure only if the process then ended with an exit error;
  // other failures after a retry keep their own sentence.
  if (last_retry && base::As<base::process::ExitError>(err) != nullptr) {
    return fmt::format("{}, and {} stopped trying.", ServerAnswer(*last_retry), ProductName(invoker));
  }
  if (const auto* exit = base::As<base::process::ExitError>(err)) {
    const base::process::ExitStatus& status = exit->status();
    // An exit status exists just for a process that ended by itself; one ended by a signal is
    // described by that signal instead.
    if (status.exited()) return fmt::format("{} stopped with exit status {}.", ProductName(invoker), status.code());
    return fmt::format("{} was stopped by a signal ({}).", ProductName(invoker),
                       base::process::SignalText(status.signal()));
  }
  if (invokers::IsBinaryMissingError(err)) {
    return fmt::format("{} could not be started: its program was not found. Check Settings › AI tools.",
                       ProductName(invoker));
  }
  if (base::As<invokers::SessionBusyError>(err) != nullptr) {
    return "The previous reply is still ending. Try again in a moment.";
  }
  return std::string(kFailedErrorBody);
}

// The length of the terminal escape sequence at `s[i]` (an ESC): a CSI ("ESC [", parameters,
// intermediates, one final byte), an OSC ("ESC ]" up to BEL or "ESC \\"), or ESC and one byte.
size_t EscapeLength(std::string_view s, size_t i) {
  // The result is at least 1, which CleanText relies on to move forward; an ESC at the very end of
  // the text counts as one byte.
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  if (s[j] == '[') {
    // Traced for ESC [31m: past the bracket, the parameters 3 and 1 are skipped, there are no
    // intermediates, and the final m is taken, which makes five bytes.
    ++j;
    while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
    // When the next byte cannot be a final byte, the sequence ends before it, and CleanText goes
    // on to treat that byte as ordinary text.
    if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E) ++j;
    return j - i;
  }
  if (s[j] == ']') {
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    // Without a terminator the rest of the string counts as part of the sequence and is dropped
    // with it.
    return j - i;
  }
  // If the byte after ESC is not printable ASCII, just the ESC is dropped. That byte may begin a
  // multi-byte character, which must be decoded on its own.
  return s[j] >= 0x20 && s[j] <= 0x7E ? 2 : 1;
}

// Text as the transcript stores it and the chat shows it: valid UTF-8 (U+FFFD for each invalid
// byte), without terminal escape sequences or control characters other than tab and line
// feed. A CLI's raw bytes would otherwise sit in the day file and in every copy of the reply.
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The header has no step: an escape sequence advances by its length, and anything else by the
  // width of the decoded character.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += EscapeLength(s, i);
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    char32_t r = d.rune;
    // Covers the C0 controls except tab and line feed, then DEL, then U+0080 to U+009F. Carriage
    // returns go too, so CR LF becomes a plain line feed.
    bool control = (r < 0x20 && r != '\t' && r != '\n') || r == 0x7F || (r >= 0x80 && r <= 0x9F);
    // The width tells an invalid byte from a real U+FFFD in the input, which decodes to the same
    // rune but is three bytes wide and is copied by the next branch.
    if (r == base::utf8::kRuneError && d.width == 1) {
      base::utf8::AppendRune(out, r);
    } else if (!control) {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

// Whether CleanText would change `s`: most text has nothing to clean, and a large delta is then
// handed on without a copy.
bool NeedsCleaning(std::string_view s) {
  // 0xC2 leads the two-byte forms of U+0080 to U+00BF, so it catches the C1 controls but also
  // characters such as ©. A true answer for those costs a needless copy and nothing else. ESC lies
  // below 0x20 and is caught by the first test.
  for (unsigned char b : s) {
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F || b == 0xC2) return true;
  }
  return !base::utf8::Valid(s);
}

std::string CanceledReply(std::string_view text) {
  // The emptiness test comes after stripping and cleaning, so a reply made up of hidden text or
  // control characters also gets the placeholder.
  std::string clean = CleanText(StripBackstage(text));
  if (base::strings::TrimSpace(clean).empty()) return std::string(kStoppedBeforeReply);
  return clean;
}

// Takes the first figure that was reported, since zero means absent. With both last-round values
// at zero, 100 input, 2000 cache-read and 300 cache-creation tokens give 2400.
int64_t ContextTokens(const memory::AgentTurnMeta& m) {
  if (m.last_round_context_tokens >= 1) return m.last_round_context_tokens;
  if (m.last_round_prompt_tokens >= 1) return m.last_round_prompt_tokens;
  return m.input_tokens + m.cache_read_tokens + m.cache_creation_tokens;
}

// A tool result as the chat shows it: long outputs (a whole file read back) stop at a size a
// details row can hold, at a character boundary.
constexpr size_t kToolOutputLimit = 4096;

std::string BoundedToolOutput(std::string_view output) {
  if (output.size() <= kToolOutputLimit) return std::string(output);
  // Moves back over continuation bytes as in CLISentence. The line feed and ellipsis are added
  // after the cut, so a shortened output can end slightly above the limit.
  size_t cut = kToolOutputLimit;
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
  return std::string(output.substr(0, cut)) + "\n…";
}

// Returns nothing for a kind not handled below, and for a retry chunk that carries no notice; the
// stream handler then emits no event and uses up no sequence number.
std::optional<ReplyChunkEvent> ChunkEvent(const std::string& agent, const std::string& stream,
                                          const std::string& turn_id, int64_t seq, const invokers::StreamChunk& c,
                                          std::string_view invoker) {
  // The sequence number set here is a placeholder: the stream handler numbers events as it sends
  // them, because one chunk may turn into several.
  ReplyChunkEvent ev{.agent_id = agent, .stream = stream, .turn_id = turn_id, .seq = seq, .kind = c.kind, .ts = c.ts};
  if (c.kind == "text" || c.kind == "reasoning") {
    // The text itself is put in by EmitTextPieces, a bounded piece at a time.
    ev.message_start = c.message_start;
  } else if (c.kind == "usage") {
    ev.input_tokens = c.usage.input_tokens;
    ev.output_tokens = c.usage.output_tokens;
    ev.cache_read_tokens = c.usage.cache_read_tokens;
    ev.cache_creation_tokens = c.usage.cache_creation_tokens;
  } else if (c.kind == invokers::kChunkRetry && c.retry) {
    ev.text = RetrySentence(*c.retry, invoker);
  } else if (c.kind == "tool_use") {
    ev.tool_id = c.tool_call.id;
    ev.tool_name = eventlog::ShortToolName(c.tool_call.name);
    ev.tool_title = prompts::ToolDisplayName(c.tool_call.name);
    ev.parent_tool_id = c.tool_call.parent_id;
    ev.tool_input = eventlog::PreviewToolInput(c.tool_call.input.text);
  } else if (c.kind == "tool_result") {
    ev.tool_id = c.tool_call.id;
    ev.tool_name = eventlog::ShortToolName(c.tool_call.name);
    ev.tool_title = prompts::ToolDisplayName(c.tool_call.name);
    ev.tool_output = BoundedToolOutput(c.tool_call.output);
    ev.parent_tool_id = c.tool_call.parent_id;
    ev.is_error = c.tool_call.is_error;
    ev.refused = c.tool_call.refused;
    ev.mode_unavailable = c.tool_call.mode_unavailable;
    // The duration is set only when both times are known and in order: a call at 1000 with its
    // result at 1250 gives 250. Otherwise ms keeps its default.
    if (c.tool_call.use_ts >= 1 && c.tool_call.result_ts >= c.tool_call.use_ts)
      ev.ms = c.tool_call.result_ts - c.tool_call.use_ts;
  } else {
    return std::nullopt;
  }
  return ev;
}

// A text delta reaches the page in pieces of at most this many bytes: a CLI may write one of
// any size (a whole file, an image in base64), and each event is copied whole on its way to
// every window and browser, which then holds it again as a page message.
constexpr size_t kTextPiece = 64 * 1024;

// Hands `ev` to `emit` with `text` in events of at most kTextPiece bytes of it, cut at
// character boundaries, one at a time; only the first starts a message.
void EmitTextPieces(ReplyChunkEvent ev, std::string_view text, const std::function<void(ReplyChunkEvent)>& emit) {
  // Empty text also leaves here as one event, so a message start without text still reaches the
  // page.
  if (text.size() <= kTextPiece) {
    ev.text = std::string(text);
    emit(std::move(ev));
    return;
  }
  const bool starts = ev.message_start;
  for (size_t at = 0; at < text.size();) {
    // 150000 bytes of ASCII become pieces of 65536, 65536 and 18928. In other text the end moves
    // back to a character boundary, but it stays past the start of the piece, so the loop advances
    // even over a run of stray continuation bytes.
    size_t end = std::min(text.size(), at + kTextPiece);
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A copy, because ev is the template for the pieces still to come.
    ReplyChunkEvent piece = ev;
    piece.text = std::string(text.substr(at, end - at));
    piece.message_start = starts && at == 0;
    emit(std::move(piece));
    at = end;
  }
}

// The label takes one line in the catch-up block, so line breaks inside a task name are folded
// into spaces.
std::string SingleLineTaskLabel(std::string_view name) {
  std::string s = base::strings::CollapseSpace(name);
  return s.empty() ? "(unnamed task)" : s;
}

std::string TrimTaskReplyBody(std::string_view body) {
  std::string s(base::strings::TrimSpace(body));
  // Count code points, cut at the 10000th.
  size_t cps = 0, i = 0;
  // i counts bytes and cps counts characters by their lead bytes. The loop stops at the lead byte
  // of character 10001, so the cut falls between characters; a body of exactly 10000 runs to the
  // end and is returned whole.
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cps == 10000) break;
      ++cps;
    }
  }
  if (i >= s.size()) return s;
  // Trimmed again, as the cut may leave white space in front of the notice.
  std::string cut(base::strings::TrimSpace(std::string_view(s).substr(0, i)));
  return cut + "\n\n[task reply body truncated in this runtime catch-up block]";
}

}  // namespace

// Does nothing without a log. A failed append is printed and not returned, so keeping the record
// cannot fail the Turn itself.
template <class T>
void Owner::LogEvent(std::string_view kind, T data, const TurnInput& input, const std::string& turn_id) {
  if (!options_.log) return;
  eventlog::Context ctx{
      .profile_id = options_.profile_id, .agent_id = input.agent_id, .stream = input.stream, .turn_id = turn_id};
  auto appended = options_.log->Append(kind, std::move(data), ctx);
  if (appended.err) base::log::Printf("chat: record {} for {}: {}", kind, turn_id, appended.err);
}

// One event kind closes completed, canceled and failed Turns alike; an empty error field marks
// success. RunReply records a failed call, AppendTranscriptTurns a failed write, and
// RunAdmittedTurn a canceled reply or a completed one that the entity pipeline did not take.
void Owner::LogTurnCompleted(const TurnInput& input, const TurnOutput& out, const base::Error& err) {
  LogEvent("turn.completed",
           eventlog::TurnCompletedData{.agent_reply = out.agent_reply,
                                       .agent_ts = out.agent_ts,
                                       .latency_ms = out.latency_ms,
                                       .error = err ? fmt::format("{}", err) : ""},
           input, out.turn_id);
}

// --- the provider call ---

base::Error Owner::RunReply(const base::Context& ctx, const RuntimeBundle& b, TurnInput& input, TurnOutput& out) {
  const Components& c = b.components;
  // These checks come before turn.started is recorded, so a Turn refused here has neither a start
  // nor a completion event.
  if (!c.store) return base::Errorf("chat: no memory store configured");
  if (input.agent_id.empty()) return base::Errorf("chat: empty AgentID");
  if (input.user_message.empty()) return base::Errorf("chat: empty UserMessage");
  if (input.user_ts == 0) return base::Errorf("chat: missing UserTS");
  // Filled in before the call, because LogTurnCompleted reads it from the output even when the
  // call fails.
  out.turn_id = input.turn_id;
  // Read before the provider runs. If the stream is reset meanwhile, the number has moved by the
  // time PersistTurn saves the session, and the save is refused rather than bringing the old
  // session back.
  if (c.target.invoker && options_.sessions)
    out.reset_revision = options_.sessions->ResetRevision(input.agent_id, input.stream);
  // Latency runs from here, so a repeated call includes the time of the rejected one. The steady
  // clock is not affected by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  LogEvent(
      "turn.started",
      eventlog::TurnStartedData{
          .source = "live", .user_message = input.user_message, .user_ts = input.user_ts, .channel = input.channel},
      input, input.turn_id);
  // Shared with the wrapped handler, which stays in the input after this function has returned.
  auto received = std::make_shared<std::atomic<bool>>(false);
  if (input.stream_handler) {
    // The present handler is copied into the closure before it is replaced; the new one thus calls
    // the old one and not itself.
    input.stream_handler = [inner = input.stream_handler, received](const invokers::StreamChunk& chunk) {
      // A CLI names its session before it has answered anything: until it streams more, the
      // message still counts as not delivered and goes into the next Turn's catch-up.
      if (chunk.kind != invokers::kChunkSession) received->store(true);
      inner(chunk);
    };
  }
  base::Error err = RunLive(ctx, b, input, out);
  if (err) {
    const auto* missing = base::As<invokers::SessionMissingError>(err);
    // The call is repeated only if the error names the rejected session, nothing beyond a session
    // name was streamed, and the Turn was not canceled. After streamed output a second call would
    // show the user two replies to one message.
    if (missing && !missing->session_id().empty() && !received->load() && !ctx.Err() && input.reset_missing_session) {
      // The reset must succeed first. RunLive looks the session up again, and with the record gone
      // it starts a fresh one with the full preamble. If the reset fails, both errors are returned
      // and there is no second call.
      if (base::Error reset = input.reset_missing_session(missing->session_id())) {
        err = base::Join(err, reset);
      } else if (ctx.Err()) {
        err = ctx.Err();
      } else {
        // The second attempt starts with a clean output, but keeps the revision read before the
        // first one. Reading it again here would hide a reset that came in between.
        uint64_t rev = out.reset_revision;
        out = TurnOutput{};
        out.turn_id = input.turn_id;
        out.reset_revision = rev;
        err = RunLive(ctx, b, input, out);
      }
    }
  }
  if (err) {
    // PersistFailedTurn and the cancel path derive the undelivered mark from this, which decides
    // whether a later Turn repeats the message.
    out.provider_received = received->load();
    LogTurnCompleted(input, out, err);
    return err;
  }
  out.latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return {};
}

base::Error Owner::NotSetUp(const std::string& agent) {
  // The Agent's CLI has no installation this run can use yet.
  std::string name;
  // Naming the tool is best effort: without a runtime, or when readiness fails or reports nothing,
  // the name stays empty and the sentence speaks of "The AI tool".
  if (options_.runtime) {
    base::Result<std::optional<NotReady>> ready = options_.runtime->Readiness(agent);
    if (ready.ok() && *ready) name = (*ready)->invoker;
  }
  // Wrapping the sentinel lets FailureSentence recognise the error and show this text unchanged.
  return base::Wrapf(kErrNotSetUp,
                     "{} is not set up to reply yet. Finish its setup in Settings › AI tools, then send again.",
                     ProductName(name));
}

base::Error Owner::RunLive(const base::Context& ctx, const RuntimeBundle& b, TurnInput& input, TurnOutput& out) {
  const Components& c = b.components;
  if (!b.pipeline || !b.pipeline->live) return NotSetUp(input.agent_id);
  const LiveDeps& live = *b.pipeline->live;
  sessions::Manager* const sessions = live.sessions;
  if (sessions) {
    // An earlier call on this stream has not finished stopping. The Turn is refused before any
    // prompt is built; the signal was tracked below when a call reported the session as busy, and
    // is forgotten once it fires.
    if (auto busy = sessions->Stopping(input.agent_id, input.stream))
      return base::Error::Make<invokers::SessionBusyError>(busy);
  }
  if (!live.invoker) return base::Errorf("chat: live invoker not configured");
  if (live.model.empty()) return base::Errorf("chat: live model not configured");
  // Stays empty without a registry. A resumed session can still run then, with the role "agent",
  // while a fresh one needs the Agent and fails further down.
  std::optional<agents::Agent> agent;
  if (live.registry) {
    base::Result<agents::Agent> got = live.registry->Get(input.agent_id);
    if (!got.ok()) return base::Wrapf(got.error(), "chat: get agent {}: {}", base::Quote(input.agent_id), got.error());
    agent = std::move(got).release_value();
  }
  std::string role = agent && agent->IsAssistant() ? "assistant" : "agent";
  std::string invoker_name = live.invoker->Name();
  providers::catalog::Selection sel = providers::catalog::Recorded(invoker_name, live.provider, live.model);
  std::optional<sessions::Session> resumed;
  if (sessions) {
    // A record that exists but may not be resumed counts as none: the Turn takes the fresh path,
    // and its new session is saved as a changed one.
    auto s = sessions->Get(input.agent_id, input.stream, sel.invoker);
    if (s && s->Resumable(sel.invoker, sel.provider, sel.model, InstallationIdentity(live.installation), false))
      resumed = s;
  }
  // Serves as the creation and bootstrap time of a new session, and as the lower bound of the
  // reply's timestamp.
  int64_t start = NowMS();
  std::string prompt, system_prompt, resume_id;
  int64_t mark = 0;
  if (resumed) {
    // The cutoff is the last task reply this session has been given, or the session's start if
    // none was recorded.
    int64_t k = resumed->task_replies_seen_at_ms >= 1 ? resumed->task_replies_seen_at_ms : resumed->bootstrapped_at_ms;
    base::Result<std::vector<memory::TranscriptTaskRunReply>> replies = c.store->TaskRunRepliesAfter(input.stream, k);
    if (!replies.ok()) return base::Wrapf(replies.error(), "chat: load task replies: {}", replies.error());
    std::string tasks;
    mark = k;
    if (!replies->empty()) {
      // Runs over the replies dropped below as well as those listed. If the mark covered only the
      // listed ones, the order of the list could bring dropped replies back in a later Turn.
      for (const auto& r : *replies) mark = std::max(mark, r.ts);
      // At most the last ten are listed. With 14 replies skip is 4, entries 4 to 13 are used, and
      // the catch-up is told that four were left out.
      size_t skip = replies->size() > 10 ? replies->size() - 10 : 0;
      std::vector<prompts::TaskReply> list;
      for (size_t i = skip; i < replies->size(); ++i) {
        const auto& r = (*replies)[i];
        list.push_back(
            {SingleLineTaskLabel(r.task_name), r.task_id, r.task_run_id, r.status, r.ts, TrimTaskReplyBody(r.body)});
      }
      tasks = prompts::TaskReplyCatchup(list, static_cast<int>(skip));
    }
    // Counted from the session's start, not from the task reply mark: the two kinds of catch-up
    // have separate cutoffs.
    base::Result<std::vector<memory::TranscriptUndeliveredTurn>> undelivered =
        c.store->UndeliveredTurns(input.stream, resumed->bootstrapped_at_ms);
    if (!undelivered.ok())
      return base::Wrapf(undelivered.error(), "chat: load undelivered Turns: {}", undelivered.error());
    std::string missed;
    if (!undelivered->empty()) {
      std::vector<prompts::UndeliveredMessage> list;
      for (const auto& u : *undelivered) list.push_back({u.user_ts, u.user_message, u.stopped});
      missed = prompts::UndeliveredCatchup(list);
    }
    // Joined with a blank line and then trimmed, so that no leading gap remains when there are
    // missed messages but no task replies.
    std::string catchup = missed.empty() ? tasks : std::string(base::strings::TrimSpace(tasks + "\n\n" + missed));
    // An assistant's message goes through the template even without a catch-up; for other roles an
    // empty catch-up leaves the user's message untouched.
    if (!catchup.empty() || role == "assistant")
      prompt = prompts::UserMessage(catchup, input.user_message);
    else
      prompt = input.user_message;
    // The resumed call relies on this id for its earlier context: system_prompt stays empty, and
    // no preamble is built.
    resume_id = resumed->session_id;
  } else {
    if (!agent) return base::Errorf("chat: live registry not configured");
    base::Result<std::unique_ptr<agents::IdentitySource>> source = agents::SourceFor(&*agent);
    if (!source.ok()) return base::Wrapf(source.error(), "chat: identity source: {}", source.error());
    // A live configuration overrides the level set on the Agent itself.
    std::string level = live.configuration ? live.configuration->preload_level : agent->knobs.preload_level;
    static constexpr std::string_view kLevels[] = {"none", "minimal", "light", "balanced", "rich", "max"};
    // A level outside the list falls back to balanced instead of failing the Turn.
    if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) level = "balanced";
    agents::preload::PreloadPlan plan = agents::preload::Plan(level);
    base::Result<agents::ComposedPrompt> sys = agents::ComposeSystemPromptFrom(&*agent, source->get(), plan);
    if (!sys.ok()) return base::Wrapf(sys.error(), "chat: compose system prompt: {}", sys.error());
    system_prompt = sys->text;
    std::string preload;
    if (c.preload) {
      // The window the CLI last reported for this model in the Agent's usage records, else the
      // catalog's: an unlisted model is still bounded once it has run.
      LedgerWindows ledger;
      base::Result<int64_t> window = agents::preload::ContextWindow(*c.preload, ledger, invoker_name, live.provider,
                                                                    live.model, live.listed_context_window, NowMS());
      if (!window.ok()) return base::Wrapf(window.error(), "chat: context window: {}", window.error());
      // The system prompt has to be composed before this point, because its token count is part of
      // fitting the plan to the window.
      plan = agents::preload::WithinContextWindow(plan, *window, platform::tokencount::Count(system_prompt));
      base::Result<std::string> built = agents::preload::Build(*c.preload, input.stream, plan);
      if (!built.ok()) return base::Wrapf(built.error(), "chat: build preamble: {}", built.error());
      preload = std::move(built).release_value();
    }
    base::Result<std::string> preamble = ComposePreamble(*agent, live.registry.get(), input.stream, std::move(preload));
    if (!preamble.ok()) return std::move(preamble).release_error();
    prompt = prompts::UserMessage(*preamble, input.user_message);
    // Reads from zero just to set the mark; the replies are not listed in this prompt. Later
    // resumed Turns then offer only newer ones. Without any replies the mark stays 0, and the next
    // Turn falls back to the bootstrap time.
    base::Result<std::vector<memory::TranscriptTaskRunReply>> replies = c.store->TaskRunRepliesAfter(input.stream, 0);
    if (!replies.ok()) return base::Wrapf(replies.error(), "chat: load task replies: {}", replies.error());
    for (const auto& r : *replies) mark = std::max(mark, r.ts);
  }
  // Added after both branches, so fresh and resumed sessions alike get the profile in front of the
  // whole prompt.
  if (role == "assistant" && !input.target_profile_id.empty())
    prompt =
        prompts::ProfileContext(input.target_profile_id, input.target_profile_name, input.target_profile_empty_user) +
        "\n\n" + prompt;

  // The empty release lets the scope exit below call it without a test, even when there is no tool
  // server. A registration that brings no release of its own gets the same one.
  ToolMCPAccess access{.release = [] {}};
  if (options_.tool_mcp) {
    base::Result<ToolMCPAccess> got =
        options_.tool_mcp->RegisterTurn(ToolTurnRequest{.record_signal = input.record_signal,
                                                        .record_service = ServiceRecorder(input),
                                                        .profile_id = options_.profile_id,
                                                        .target_profile_id = input.target_profile_id,
                                                        .agent_id = input.agent_id,
                                                        .turn_id = input.turn_id,
                                                        .stream = input.stream,
                                                        .role = role});
    if (!got.ok()) return base::Wrapf(got.error(), "chat: register MCP tools: {}", got.error());
    access = std::move(got).release_value();
    if (!access.release) access.release = [] {};
  }
  // Runs on each return from here on, so the tools stay registered during the provider call and
  // are withdrawn on failures too. It is declared after access and therefore runs while access
  // still exists.
  internal::ScopeExit release_tools([&] { access.release(); });

  if (!resumed) {
    // Tested before the transcript is touched, so a Turn already canceled leaves no reset marker
    // behind.
    if (ctx.Err()) return ctx.Err();
    base::Result<memory::TranscriptTail> tail = c.store->ReadTranscriptTail(input.stream, 1024);
    if (!tail.ok()) return base::Wrapf(tail.error(), "chat: read fresh-session boundary: {}", tail.error());
    // The marker is needed only when something follows the last one; this keeps an empty or
    // freshly reset stream from collecting markers.
    if (internal::StreamHasContentInTail(tail->text)) {
      // One millisecond before the user's message, so the marker sorts ahead of it: a message at
      // 5000 puts the boundary at 4999.
      if (base::Error err = c.store->AppendTranscriptMarker(input.stream, input.user_ts - 1))
        return base::Wrapf(err, "chat: record fresh-session boundary: {}", err);
      if (input.session_reset) input.session_reset(input.user_ts - 1);
    }
  }

  invokers::Request req;
  req.provider = live.provider;
  req.role = role;
  req.model = live.model;
  req.system_prompt = system_prompt;
  req.prompt = prompt;
  req.effort = live.effort;
  req.service_tier = live.service_tier;
  req.permission_mode = live.permission_mode;
  req.session_id = resume_id;
  req.mcp_url = access.url;
  req.mcp_connection = access.connection;
  eventlog::Context ev_ctx{
      .profile_id = options_.profile_id, .agent_id = input.agent_id, .stream = input.stream, .turn_id = input.turn_id};
  InstallAnswerHandlers(req, input, invoker_name);
  // Owns the wrapper for the length of the call. Without an answers object the live invoker is
  // used directly, and the reference below points at whichever applies.
  std::unique_ptr<invokers::Invoker> hiding = input.answers ? HideSecretAnswers(*live.invoker, input.answers) : nullptr;
  invokers::Invoker& invoker = hiding ? *hiding : *live.invoker;
  eventlog::Recorded rec = input.stream_handler
                               ? eventlog::LoggedStream(ctx, options_.log, invoker, input.stream_handler, ev_ctx, req)
                               : eventlog::Logged(ctx, options_.log, invoker, ev_ctx, req);
  // Copied before the error test, so that images made before a failure or a cancel can still be
  // put into the partial reply.
  out.generated_images = rec.response.generated_images;
  if (rec.error) {
    // Remembers the signal for the end of the busy call. The check at the top of this function
    // then refuses Turns on this stream until it fires.
    if (const auto* busy = base::As<invokers::SessionBusyError>(rec.error); busy && sessions)
      sessions->TrackStopping(input.agent_id, input.stream, busy->done());
    return base::Wrapf(rec.error, "chat: agent invocation: {}", rec.error);
  }
  const invokers::Response& resp = rec.response;
  if (sessions && !resp.session_id.empty()) {
    // The record is written anew if there was none to resume, or if the session id, provider or
    // installation differs. Otherwise PersistTurn just moves the counters of the existing record.
    bool changed = !resumed || resp.session_id != resumed->session_id || resumed->provider != live.provider ||
                   resumed->installation != InstallationIdentity(live.installation);
    if (changed) {
      // A resumed session that came back under another id keeps its old creation and bootstrap
      // times, so the cutoff for undelivered messages does not jump forward.
      out.bootstrap_session = PendingSession{.provider = live.provider,
                                             .installation = InstallationIdentity(live.installation),
                                             .invoker = invoker_name,
                                             .session_id = resp.session_id,
                                             .model = live.model,
                                             .created_at = resumed ? resumed->created_at : start,
                                             .bootstrapped_at_ms = resumed ? resumed->bootstrapped_at_ms : start,
                                             .task_replies_seen_at_ms = mark};
    }
  }
  out.agent_reply = CleanText(StripBackstage(resp.text));
  // White space alone counts as no answer. RunAdmittedTurn compares against this same placeholder
  // when the Turn was canceled.
  if (base::strings::TrimSpace(out.agent_reply).empty()) out.agent_reply = std::string(kEmptyResponse);
  // The maximum keeps the reply from being dated before the call if the system clock was set back
  // meanwhile.
  out.agent_ts = std::max(NowMS(), start);
  // The reply sorts after the Turn's answers in the transcript.
  if (input.answers && input.answers->LastTS() > 0) out.agent_ts = std::max(out.agent_ts, input.answers->LastTS() + 1);
  // When the CLI names no session, the resumed one is reported; a fresh call then reports an empty
  // id.
  out.session_id = !resp.session_id.empty() ? resp.session_id : (resumed ? resumed->session_id : "");
  out.task_replies_seen_at_ms = mark;
  memory::AgentTurnMeta meta;
  meta.model = live.model;
  meta.effort = live.effort;
  meta.input_tokens = resp.usage.input_tokens;
  meta.output_tokens = resp.usage.output_tokens;
  meta.cache_read_tokens = resp.usage.cache_read_tokens;
  meta.cache_creation_tokens = resp.usage.cache_creation_tokens;
  meta.context_window = resp.usage.context_window;
  meta.last_round_prompt_tokens = resp.usage.last_round_prompt_tokens;
  meta.last_round_context_tokens = resp.usage.last_round_context_tokens;
  meta.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(resp.latency).count();
  for (const auto& call : resp.tool_calls) meta.tools.push_back(call.name);
  meta.final_reply_only = true;
  out.agent_meta = std::move(meta);
  return {};
}

// --- persistence ---

base::Error Owner::AppendTranscriptTurns(const Components& c, const TurnInput& input, const TurnOutput& out) {
  if (!c.store) return base::Errorf("chat: no memory store configured");
  // Entries are gathered in transcript order, the message, its answers, then the reply, and handed
  // over together at the end.
  std::vector<memory::TranscriptTurn> entries;
  // The user's message and each answer set: user entries of the Turn's stream and channel.
  auto user = [&](int64_t ts, const std::string& body, bool answer) {
    entries.push_back({.ts = ts,
                       .speaker = "user",
                       .stream = input.stream,
                       .channel = input.channel,
                       .body = CleanText(body),
                       .turn_id = out.turn_id,
                       .answer = answer});
  };
  // The flag leaves out the user's message alone; answers and the reply are written in either
  // case.
  if (!input.skip_user_persist) user(input.user_ts, input.user_message, false);
  if (input.answers) {
    for (const AnsweredQuestions& a : input.answers->List()) user(a.ts, a.body, true);
  }
  // A failed Turn's partial text arrives here without having been cleaned, so the cleaning cannot
  // be left to the callers. Repeating it on a finished reply changes nothing.
  entries.push_back({.ts = out.agent_ts,
                     .speaker = "agent",
                     .stream = input.stream,
                     .body = CleanText(out.agent_reply),
                     .agent = out.agent_meta,
                     .turn_id = out.turn_id});
  // A failed write is also recorded as this Turn's completion, with the error, before it goes back
  // to the caller.
  if (base::Error err = StoreTurnEntries(c.store, input, out.turn_id, std::move(entries))) {
    LogTurnCompleted(input, out, err);
    return err;
  }
  return {};
}

base::Error Owner::AppendTurnEntries(memory::Store* store, const TurnInput& input, const std::string& turn_id,
                                     const std::vector<memory::TranscriptTurn>& entries) {
  // Entries are appended one at a time. The first failure ends the loop, and entries before it
  // remain stored.
  for (const memory::TranscriptTurn& e : entries) {
    if (base::Error err = store->AppendTranscriptTurn(e)) {
      // Tested first because answers carry the speaker "user" too and would otherwise be reported
      // as the user's message.
      if (e.answer) return base::Wrapf(err, "append answer: {}", err);
      if (e.speaker == "user") return base::Wrapf(err, "append user turn: {}", err);
      return base::Wrapf(err, "append agent turn: {}", err);
    }
    // Answers are stored but get no transcript.appended event.
    if (e.answer) continue;
    LogEvent("transcript.appended",
             eventlog::TranscriptAppendedData{.speaker = e.speaker,
                                              .ts = e.ts,
                                              .day_path = memory::TranscriptRel(e.ts),
                                              .body_len = static_cast<int64_t>(e.body.size())},
             input, turn_id);
  }
  return {};
}

base::Error Owner::PersistTurn(const Components& c, const TurnInput& input, const TurnOutput& out) {
  // The transcript comes first, and its failure is the only one returned: the session record then
  // stays as it was. Problems with the sessions file after this point are printed, and the Turn
  // still counts as persisted.
  TRY(AppendTranscriptTurns(c, input, out));
  if (!options_.sessions || !c.target.invoker) return {};
  const std::string& agent = input.agent_id;
  const std::string& stream = input.stream;
  if (out.bootstrap_session) {
    const PendingSession& p = *out.bootstrap_session;
    sessions::Session s{.provider = p.provider,
                        .installation = p.installation,
                        .agent_id = agent,
                        .stream = stream,
                        .invoker = p.invoker,
                        .session_id = p.session_id,
                        .created_at = p.created_at,
                        .model = p.model,
                        .bootstrapped_at_ms = p.bootstrapped_at_ms,
                        .last_turn_at_ms = out.agent_ts,
                        .last_prompt_tokens = out.agent_meta ? ContextTokens(*out.agent_meta) : 0,
                        .last_context_window = out.agent_meta ? out.agent_meta->context_window : 0,
                        .task_replies_seen_at_ms = p.task_replies_seen_at_ms};
    // A result of false is passed over in silence: the stream was reset while the Turn ran, and
    // its session must not come back.
    base::Result<bool> saved = options_.sessions->SetIfResetRevision(s, out.reset_revision);
    if (!saved.ok()) base::log::Printf("chat: persist provider session ({}, {}): {}", agent, stream, saved.error());
    return {};
  }
  bool canceled = out.agent_meta && out.agent_meta->canceled;
  // Matching no record is reported only for a Turn that was not canceled, since a first Turn
  // stopped early may have no saved session to match.
  auto [n, err] =
      options_.sessions->BumpLastTurn(agent, stream, out.agent_ts, out.agent_meta ? ContextTokens(*out.agent_meta) : 0,
                                      out.agent_meta ? out.agent_meta->context_window : 0, !canceled);
  if (err)
    base::log::Printf("chat: BumpLastTurn({}, {}): {}", agent, stream, err);
  else if (n == 0 && !canceled)
    base::log::Printf("chat: BumpLastTurn({}, {}) matched no session row", agent, stream);
  // After a cancel the mark stays where it was, so the task replies offered in that Turn are
  // offered again in the next.
  if (!canceled && out.task_replies_seen_at_ms > 0) {
    if (base::Error adv = options_.sessions->AdvanceTaskRepliesSeen(agent, stream, c.target.invoker->Name(),
                                                                    out.task_replies_seen_at_ms))
      base::log::Printf("chat: AdvanceTaskRepliesSeen({}, {}): {}", agent, stream, adv);
  }
  return {};
}

// Writes through AppendTranscriptTurns directly, so the session record is left alone. A blank
// partial reply is replaced by a placeholder, and undelivered is set when nothing beyond a session
// name was received. A write error is only printed, because the Turn is already ending as failed.
void Owner::PersistFailedTurn(const Components& c, const std::string& kind, bool received, int64_t ts,
                              const TurnInput& input, const std::string& partial) {
  memory::AgentTurnMeta meta;
  meta.failed = kind;
  meta.undelivered = !received;
  meta.model = c.target.selection.model;
  meta.effort = c.target.effort;
  TurnOutput out;
  out.turn_id = input.turn_id;
  out.agent_reply = base::strings::TrimSpace(partial).empty() ? std::string(kFailedBeforeReply) : partial;
  out.agent_ts = ts;
  out.agent_meta = std::move(meta);
  if (base::Error err = AppendTranscriptTurns(c, input, out))
    base::log::Printf("chat: persist failed turn {}: {}", input.turn_id, err);
}

base::Error Owner::ResetMissingSession(const Components& c, const std::string& agent, const std::string& stream,
                                       const std::string& session_id) {
  if (!options_.sessions || !c.target.invoker) return base::Errorf("chat: no live session to reset");
  std::string name = c.target.invoker->Name();
  auto s = options_.sessions->Get(agent, stream, name);
  // The record must still name the rejected session; one saved in the meantime under another id is
  // not removed.
  if (!s || s->session_id != session_id) return base::Errorf("chat: rejected session is no longer current");
  base::Result<bool> removed = options_.sessions->Reset(agent, stream, name);
  if (!removed.ok()) return base::Wrapf(removed.error(), "chat: reset missing session: {}", removed.error());
  // The lookup and the removal are separate calls, so the record can vanish in between; that ends
  // the retry as well.
  if (!*removed) return base::Errorf("chat: rejected session was already reset");
  int64_t now = NowMS();
  // Written after the record is gone and before the event, so the page hears of a reset only once
  // the transcript has it. If this write fails, RunReply does not repeat the call.
  if (base::Error err = c.store->AppendTranscriptMarker(stream, now))
    return base::Wrapf(err, "chat: record session reset: {}", err);
  Emit(SessionResetEvent{.agent_id = agent, .stream = stream, .ts = now});
  PokeAutoReset();
  return {};
}

// --- the Turn ---

base::Partial<TurnResult> Owner::RunAdmittedTurn(std::function<void(const TurnStartedEvent&)> on_started,
                                                 const std::string& agent, const std::string& stream,
                                                 const std::string& turn_id, const RuntimeBundle& bundle,
                                                 TurnInput& input, std::optional<CommittedUserMessage> user,
                                                 base::OnceClosure release) {
  const Components& c = bundle.components;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Shared by the Turn registry and the stream handler, so it stays valid for the handler after
  // the Turn has left the registry.
  auto state = std::make_shared<TurnState>();
  state->agent_id = agent;
  state->stream = stream;
  state->cancel = cancel;
  state->state.store(internal::kStreaming);
  // These tell the catch block what the page has seen. terminal is set just before the terminal
  // event is sent, so an exception thrown while sending it does not cause a second one.
  bool started = false, terminal = false;
  // Set once the entity pipeline took over the Turn's last steps and its release.
  bool took_over = false;
  TurnResult result;
  // Exit steps on every way out: the Turn leaves the registry, its context ends, its timing
  // and admission are released.
  internal::ScopeExit exit([&, cancel = cancel] {
    // Moves only a Turn still streaming to failed; a completed or canceled state stays as it is.
    int expected = internal::kStreaming;
    state->state.compare_exchange_strong(expected, internal::kFailed);
    {
      base::MutexLock lock(mu_);
      turns_.erase(turn_id);
    }
    cancel();
    // Once the pipeline has taken over, release has been moved away, and the Turn's activity and
    // timing are no longer this function's to end.
    if (!took_over) {
      if (options_.log)
        eventlog::ReleaseActivity(options_.log, {.profile_id = options_.profile_id, .turn_id = turn_id});
      FinishTurnTiming(agent, stream, turn_id);
      if (release) std::move(release)();
    }
    // The stream's last use moved: the reset loop recomputes its deadline.
    PokeAutoReset();
  });
  try {
    ChatStreamState snap;
    {
      base::MutexLock lock(mu_);
      // Registered before the start event goes out, so a lookup made in answer to that event finds
      // the Turn.
      turns_[turn_id] = state;
      StreamRecord& r = RecordLocked(agent, stream);
      // The stream's record is changed only while this Turn owns it. Otherwise the page gets a
      // plain snapshot, and the other Turn's entry stays intact.
      if (r.owner_turn_id == turn_id) {
        r.active_turn_id = turn_id;
        r.running_turns[turn_id] = NowMS();
        snap = ChangedLocked(agent, stream);
      } else {
        snap = SnapshotLocked(agent, stream);
      }
    }
    started = true;
    TurnStartedEvent started_ev{
        .agent_id = agent, .stream = stream, .turn_id = turn_id, .user_message = user, .stream_state = snap};
    // The start event goes first, then the stream state it belongs with, then the caller's own
    // callback.
    Emit(started_ev);
    Emit(snap);
    if (on_started) on_started(started_ev);

    // Written only by the stream handler, read after the call returned.
    std::string streamed;
    invokers::Usage last_usage;
    std::optional<invokers::RetryNotice> last_retry;
    int64_t seq = 0;
    const std::string chunk_invoker = c.target.invoker ? c.target.invoker->Name() : "";
    // Whether the stream's record holds a retry sentence of this Turn, so that text clears it
    // without taking the lock for every chunk.
    bool retry_kept = false;
    const auto keep_retry = [&](std::string sentence) {
      base::MutexLock lock(mu_);
      StreamRecord& r = RecordLocked(agent, stream);
      // Another Turn may own the record by now, and its retry sentence must not be overwritten or
      // cleared.
      if (r.owner_turn_id == turn_id) r.retry = std::move(sentence);
    };
    // The locals are captured by reference, so the handler may run only while this function does.
    input.stream_handler = [&, state](const invokers::StreamChunk& chunk) {
      // Chunks that arrive after a cancel are dropped here, so streamed holds no more than what
      // came before the stop.
      if (state->state.load() != internal::kStreaming) return;
      if (chunk.kind == "text") {
        // Messages are joined with a blank line: "A" followed by a new message "B" gives "A", an
        // empty line, then "B". The first one gets no gap before it.
        if (chunk.message_start && !streamed.empty()) streamed += "\n\n";
        streamed += chunk.text;
        // Text means the retry worked, so the waiting sentence is taken down; last_retry is kept
        // for the failure sentence.
        if (retry_kept) {
          keep_retry("");
          retry_kept = false;
        }
      } else if (chunk.kind == "usage") {
        // Each usage chunk replaces the one before. The cancel path reads this, as no finished
        // response exists there.
        last_usage = chunk.usage;
      } else if (chunk.kind == invokers::kChunkRetry) {
        last_retry = chunk.retry;
        if (chunk.retry) {
          keep_retry(RetrySentence(*chunk.retry, chunk_invoker));
          retry_kept = true;
        }
      }
      if (auto ev = ChunkEvent(agent, stream, turn_id, seq, chunk, chunk_invoker)) {
        if (chunk.kind == "text" || chunk.kind == "reasoning") {
          std::string cleaned;
          std::string_view shown = chunk.text;
          // shown may point into cleaned, which is declared outside the condition so that the
          // buffer lasts until the pieces are sent.
          if (NeedsCleaning(shown)) shown = cleaned = CleanText(shown);
          EmitTextPieces(std::move(*ev), shown, [&](ReplyChunkEvent piece) {
            // Numbers run on across pieces and chunk kinds: a text chunk cut in three at number 4
            // takes 4, 5 and 6, and the next event is 7.
            piece.seq = seq++;
            Emit(std::move(piece));
          });
        } else {
          // Other kinds carry their own text (a retry's sentence), put in by ChunkEvent.
          ev->seq = seq++;
          Emit(std::move(*ev));
        }
      }
    };
    input.session_reset = [this, agent, stream](int64_t ts) {
      Emit(SessionResetEvent{.agent_id = agent, .stream = stream, .ts = ts});
    };
    input.reset_missing_session = [this, &c, agent, stream, ctx = ctx](const std::string& id) -> base::Error {
      if (ctx.Err()) return ctx.Err();
      return ResetMissingSession(c, agent, stream, id);
    };
    auto signals = std::make_shared<internal::SignalWrites>();
    input.record_signal = [signals](const std::string& id, const std::string& body) { signals->Record(id, body); };

    TurnOutput out;
    base::Error err = RunReply(ctx, bundle, input, out);
    // Taken once the call has returned, so it holds what the tools recorded while the provider
    // ran.
    std::vector<memory::entities::SignalItem> written = signals->Snapshot();
    // A completed or failed Turn hands what it wrote to the entity pipeline, which then ends it.
    auto start_entities = [&](base::Error reply_error) {
      // A false result leaves the remaining steps to the caller and the exit block. Nothing has
      // been moved at that point, so release is still usable.
      if (!c.entities || written.empty()) return false;
      out.reply_error = std::move(reply_error);
      // Set before release is moved, so the exit block does not try to end the Turn's timing and
      // admission as well.
      took_over = true;
      StartEntityPipeline(std::move(release), c, std::move(written), input, out);
      return true;
    };
    std::string invoker_name = c.target.invoker ? c.target.invoker->Name() : "";
    auto project = [&](const std::string& text) {
      return options_.referenced_files ? options_.referenced_files->Project(text, "agent", {}) : EmptyProjection();
    };

    if (!err) {
      int expected = internal::kStreaming;
      // Decides the race with a cancel: whoever moves the state away from streaming first wins. If
      // the cancel was first, the finished reply is handled as canceled below.
      bool completing = state->state.compare_exchange_strong(expected, internal::kCompleting);
      ClearActiveTurn(agent, stream, turn_id);
      if (completing) {
        // Done before the reply is stored, so the transcript and the completed event carry the
        // same text.
        out.agent_reply = CompleteGeneratedImages(agent, std::move(out.agent_reply), out.generated_images);
        // Only a transcript failure comes back from PersistTurn, so a problem in the sessions file
        // does not turn the reply into a failed one.
        if (base::Error perr = PersistTurn(c, input, out)) {
          state->state.store(internal::kFailed);
          terminal = true;
          // The reply is kept and written later; the user reads that it is not saved yet.
          Emit(TurnFailedEvent{.agent_id = agent,
                               .stream = stream,
                               .turn_id = turn_id,
                               .error = std::string(kReplyNotSavedText),
                               .unsaved = true});
          // What the tools recorded is handed on even though the reply is not stored. The result
          // can be ignored: the Turn returns either way, and the exit block acts on took_over.
          start_entities(perr);
          return {{.turn_id = turn_id, .agent_id = agent, .state = "failed"}, perr};
        }
        state->state.store(internal::kCompleted);
        TurnCompletedEvent ev{.agent_id = agent,
                              .stream = stream,
                              .turn_id = turn_id,
                              .state = "completed",
                              .agent_reply_clean = out.agent_reply,
                              .agent_ts = out.agent_ts,
                              .latency_ms = out.latency_ms,
                              .referenced_files = project(out.agent_reply)};
        if (out.agent_meta) {
          ev.final_reply_only = out.agent_meta->final_reply_only;
          ev.model = out.agent_meta->model;
          ev.effort = out.agent_meta->effort;
          ev.input_tokens = out.agent_meta->input_tokens;
          ev.output_tokens = out.agent_meta->output_tokens;
          ev.cache_read_tokens = out.agent_meta->cache_read_tokens;
          ev.cache_creation_tokens = out.agent_meta->cache_creation_tokens;
          ev.context_window = out.agent_meta->context_window;
        }
        terminal = true;
        Emit(std::move(ev));
        // If the pipeline takes the Turn, its end is not recorded here; without signals or
        // entities this is the last step.
        if (!start_entities({})) {
          LogTurnCompleted(input, out, {});
          EmitPipelineActivity(agent, stream, false, out);
        }
        return {{.turn_id = turn_id,
                 .agent_id = agent,
                 .state = "completed",
                 .agent_reply = out.agent_reply,
                 .agent_ts = out.agent_ts,
                 .session_id = out.session_id,
                 .latency_ms = out.latency_ms},
                {}};
      }
      // Canceled while the reply came back: keep what the user saw.
      if (!streamed.empty() || out.agent_reply == kEmptyResponse) out.agent_reply = StripBackstage(streamed);
      // By now agent_reply is the streamed text, or the full reply if nothing had been streamed
      // before the cancel.
      out.agent_reply = CanceledReply(CompleteGeneratedImages(agent, out.agent_reply, out.generated_images));
      if (!out.agent_meta) out.agent_meta.emplace();
      // PersistTurn reads this flag and then leaves the task reply mark where it is.
      out.agent_meta->canceled = true;
      out.agent_meta->final_reply_only = false;
      LogTurnCompleted(input, out, base::kErrCanceled);
      TurnCanceledEvent ev{
          .agent_id = agent, .stream = stream, .turn_id = turn_id, .referenced_files = EmptyProjection()};
      // out may still carry the session the provider named, so a canceled Turn whose call finished
      // can save it and be resumed later.
      if (base::Error perr = PersistTurn(c, input, out)) {
        // The cancel event still goes out, with an empty projection and without the reply text.
        base::log::Printf("chat: persist canceled turn {} (post-reply): {}", turn_id, perr);
      } else {
        ev.agent_reply_clean = out.agent_reply;
        ev.agent_ts = out.agent_ts;
        ev.referenced_files = project(out.agent_reply);
        SnapshotTurnActivity(agent, stream, turn_id, false);
      }
      terminal = true;
      Emit(std::move(ev));
      return {{.turn_id = turn_id, .agent_id = agent, .state = "canceled"}, {}};
    }

    ClearActiveTurn(agent, stream, turn_id);
    // The state is tested as well because a stopped call may come back with an error other than
    // the cancel itself.
    if (base::Is(err, base::kErrCanceled) || state->state.load() == internal::kCanceled) {
      state->state.store(internal::kCanceled);
      // Marks this invoker's saved session, which the interrupted call may have used; a failure to
      // do so is ignored.
      if (options_.sessions && c.target.invoker)
        (void)options_.sessions->MarkDirty(agent, stream, c.target.invoker->Name());
      // A separate output without a pending session: PersistTurn therefore saves no new record
      // here and only moves the counters of an existing one.
      TurnOutput partial;
      partial.turn_id = input.turn_id;
      partial.agent_reply =
          CanceledReply(CompleteGeneratedImages(agent, StripBackstage(streamed), out.generated_images));
      partial.agent_ts = NowMS();
      memory::AgentTurnMeta meta;
      meta.canceled = true;
      // Set when the provider answered nothing before the stop, so that the message can go into
      // the next Turn's catch-up.
      meta.undelivered = !out.provider_received;
      // The counts come from the last usage chunk, because a failed call fills in no metadata of
      // its own.
      meta.input_tokens = last_usage.input_tokens;
      meta.output_tokens = last_usage.output_tokens;
      meta.cache_read_tokens = last_usage.cache_read_tokens;
      meta.cache_creation_tokens = last_usage.cache_creation_tokens;
      meta.context_window = last_usage.context_window;
      meta.last_round_prompt_tokens = last_usage.last_round_prompt_tokens;
      meta.last_round_context_tokens = last_usage.last_round_context_tokens;
      meta.model = c.target.selection.model;
      meta.effort = c.target.effort;
      partial.agent_meta = std::move(meta);
      TurnCanceledEvent ev{
          .agent_id = agent, .stream = stream, .turn_id = turn_id, .referenced_files = EmptyProjection()};
      if (base::Error perr = PersistTurn(c, input, partial)) {
        base::log::Printf("chat: persist canceled turn {}: {}", turn_id, perr);
      } else {
        ev.agent_reply_clean = partial.agent_reply;
        ev.agent_ts = partial.agent_ts;
        ev.referenced_files = project(partial.agent_reply);
        SnapshotTurnActivity(agent, stream, turn_id, false);
      }
      terminal = true;
      Emit(std::move(ev));
      return {{.turn_id = turn_id, .agent_id = agent, .state = "canceled"}, {}};
    }

    state->state.store(internal::kFailed);
    bool auth = invokers::IsAuthError(err);
    // The part of the reply that came is kept; the sentence says what failed, and the error
    // itself is kept behind it, for the chat and for its history after a restart.
    std::string partial = CompleteGeneratedImages(agent, StripBackstage(streamed), out.generated_images);
    // Stored before the failure is announced, with whatever part of the reply had arrived.
    PersistFailedTurn(c, auth ? "auth" : "error", out.provider_received, NowMS(), input, partial);
    // Sign-in failures get their own sentence ahead of the list in FailureSentence; the full error
    // text goes into detail.
    TurnFailure failure{.sentence = auth ? fmt::format("{} couldn't reply because sign-in needs attention.",
                                                       InvokerDisplayName(invoker_name))
                                         : FailureSentence(err, invoker_name, last_retry),
                        .detail = fmt::format("{}", err)};
    // Avoids showing the same words twice when the error has nothing to add to the sentence.
    if (failure.detail == failure.sentence) failure.detail.clear();
    TurnFailedEvent failed{
        .agent_id = agent, .stream = stream, .turn_id = turn_id, .error = failure.sentence, .detail = failure.detail};
    // The final snapshot releases the live activity, so the failure shows the tree it took.
    std::optional<ActivitySnapshot> final_activity = SnapshotTurnActivity(agent, stream, turn_id, false, failure);
    // The final snapshot is preferred; the log's live activity is asked only when that snapshot is
    // missing or has no roots.
    if (final_activity && !final_activity->tree.roots.empty()) {
      failed.debug = std::move(final_activity->tree);
    } else if (options_.log) {
      auto live = eventlog::LiveActivity(options_.log, {.profile_id = options_.profile_id, .turn_id = turn_id});
      if (live.ok() && !live->tree.roots.empty()) failed.debug = live->tree;
    }
    terminal = true;
    Emit(std::move(failed));
    // Sent in addition to the failure event, and only for the two statuses that AuthErrorStatus
    // knows.
    if (std::string status = internal::AuthErrorStatus(err); !status.empty()) {
      Emit(AuthErrorEvent{.agent_id = agent,
                          .stream = stream,
                          .turn_id = turn_id,
                          .invoker = invoker_name,
                          .provider = invokers::AuthErrorProvider(err),
                          .status = status,
                          .error = fmt::format("{}", err)});
    }
    // Runs after the failure event, so signals recorded before the error are still processed, with
    // the error passed along.
    start_entities(err);
    return {{.turn_id = turn_id, .agent_id = agent, .state = "failed"}, err};
  } catch (const std::exception& e) {
    base::Error perr = ReportPanic(turn_id, e.what());
    if (!terminal && started) {
      // The same guarded move as in the exit block: a cancel that came first keeps its state.
      int expected = internal::kStreaming;
      state->state.compare_exchange_strong(expected, internal::kFailed);
      // The exception may have come before the normal paths cleared the stream, which would
      // otherwise go on showing this Turn as active.
      ClearActiveTurn(agent, stream, turn_id);
      Emit(TurnFailedEvent{.agent_id = agent, .stream = stream, .turn_id = turn_id, .error = fmt::format("{}", perr)});
    }
    if (!terminal) result = {.turn_id = turn_id, .agent_id = agent, .state = "failed"};
    return {result, perr};
  }
}

}  // namespace domain::conversation
