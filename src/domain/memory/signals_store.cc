// Signals in the memory Store: appends with dedup and supersession, queries, search and the
// entity cache.

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <variant>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "domain/memory/db.h"
#include "domain/memory/index.h"
#include "domain/memory/public/store.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "platform/filestore/filestore.h"

namespace domain::memory {
namespace {

using Arg = std::variant<int64_t, std::string>;

void BindAll(sql::Stmt& st, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    if (const int64_t* v = std::get_if<int64_t>(&args[i])) {
      st.Bind(idx, *v);
    } else {
      st.Bind(idx, std::get<std::string>(args[i]));
    }
  }
}

constexpr int64_t kDedupWindowMS = 30000;
constexpr int64_t kWideDedupWindowMS = 300000;

int64_t DedupWindow(const std::vector<SignalSource>& sources) {
  for (const SignalSource& s : sources) {
    if (s.kind == "email" || s.kind == "webhook") return kWideDedupWindowMS;
  }
  return kDedupWindowMS;
}

// prefix + " (?,?,...)"; the ids become the statement's arguments after `args`.
std::string InClause(std::string_view prefix, const std::vector<std::string>& ids, std::vector<Arg>& args) {
  std::string out(prefix);
  out += " (";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "?" : ",?";
    args.emplace_back(ids[i]);
  }
  out += ")";
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

base::Error CannotHold(std::string_view field, std::string_view what) {
  return base::Errorf("memory: AppendSignal: {} cannot hold {}", field, base::Quote(what));
}

// Line breaks in a body become spaces (the body hash does not change: runs of white space
// count as one). Everything else the day-file grammar cannot carry is refused, because it
// would read back as another Signal.
base::Error MakeRepresentable(Signal& s) {
  for (char& c : s.body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (int64_t at = IndexFirstTag(s.body); at >= 0) {
    std::string_view rest = std::string_view(s.body).substr(static_cast<size_t>(at));
    return CannotHold("body", rest.substr(0, rest.find(':') + 1));
  }
  auto check_value = [](std::string_view field, std::string_view v, bool comma) -> base::Error {
    if (v.find(']') != std::string_view::npos) return CannotHold(field, "]");
    if (HasLineBreak(v)) return CannotHold(field, "\n");
    if (comma && v.find(',') != std::string_view::npos) return CannotHold(field, ",");
    return {};
  };
  TRY(check_value("id", s.id, true));
  for (const SignalSource& src : s.sources) {
    if (src.kind != "user:explicit" && src.kind.find(':') != std::string::npos) {
      return CannotHold("source kind", ":");
    }
    TRY(check_value("source kind", src.kind, false));
    TRY(check_value("source ref", src.ref, false));
  }
  for (const std::string& id : s.supersedes) TRY(check_value("supersedes id", id, true));
  return {};
}

std::string JoinSpaced(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += " ";
    out += ids[i];
  }
  return out + "]";
}

base::Result<int64_t> CountLocked(sql::Conn& conn, std::string_view query, const std::vector<Arg>& args) {
  sql::Stmt st = TRY(conn.Prepare(query));
  BindAll(st, args);
  bool row = TRY(st.Step());
  if (!row) return base::Error::New("memory: count query returned no row");
  return st.Int(0);
}

bool IsLegacyPath(std::string_view path) { return path.substr(0, 6) == "facts/"; }

constexpr std::string_view kSignalRows = "FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.fact_id IS NOT NULL";
constexpr std::string_view kLive = " AND NOT EXISTS (SELECT 1 FROM supersedes_edges e WHERE e.parent = c.fact_id)";

// A text search asks the word index, then the trigram index, for the rows that may hold the
// term, and takes the first answer of at most this many rows per row of the page: those rows
// are read and sorted. More candidates than that mean a frequent term, whose page the walk of
// the ts index newest first fills sooner than the candidates could be read.
constexpr int64_t kCandidatesPerRow = 4;
// The most pieces of a long term asked for: each more narrows little and costs a list read.
// They are taken from its first characters only, so a long term costs no more to plan.
constexpr size_t kMaxTrigrams = 16;
constexpr size_t kMaxTrigramChars = 256;
// The most words of a long term asked of the word index, for the same reason.
constexpr size_t kMaxWords = 16;

void AppendQuoted(std::string& out, std::string_view term) {
  out += '"';
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The word index's phrase of a term of two or more words, in parts, for a query that names
// every term it asks for (see ExplicitPhrase).
struct WordPhrase {
  std::string head;                // the reversed term of the first word (words ending in it); empty when left out
  std::string head_word;           // the first word's forward term, when the word is shorter than a term
  std::vector<std::string> inner;  // the inner words' forward terms
  std::string tail;                // the last word's forward term (words beginning with it); empty when left out
};

// A text index's query for the rows that may hold a term. With a guard, a query of the same
// index whose rows are among the query's and which costs less: when the guard finds too many,
// so would the query, which is then not run. With a phrase, the query's prefix terms may be
// named one by one instead (ExplicitPhrase).
struct TextQuery {
  std::string_view table;
  std::string match;
  std::string guard;
  std::optional<WordPhrase> phrase;
};

void AddPhraseTerm(std::string& out, std::string_view term, bool prefix) {
  if (!out.empty()) out += " + ";
  AppendQuoted(out, term);
  if (prefix) out += " *";
}

// The word index's queries for rows holding the words of `needle` (in its normal form) in its
// order. The phrase: a word ending in its first word, words equal to its inner ones and a word
// beginning with its last; a first or last word of fewer than three characters is left out (as
// a prefix it would expand to a large part of the vocabulary), which only widens it. Its guard
// is the phrase of the words themselves, which the index answers without expanding a prefix, so
// a frequent phrase costs no more than a page's worth of it. Before it, for three words or more,
// the phrase of the inner words alone, which costs no prefix either and is often enough: common
// words in an order never written. None for a single word (the trigram index answers those) or
// a NUL. Every query is a superset of the rows that contain the term, so the exact test still
// runs on each.
std::vector<TextQuery> WordQueries(std::string_view needle) {
  if (needle.find('\0') != std::string_view::npos) return {};
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at <= needle.size() && words.size() < kMaxWords) {
    size_t end = std::min(needle.find(' ', at), needle.size());
    if (end == at) return {};  // no normal form: empty words would misplace the phrase
    words.push_back(needle.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() < 2) return {};
  // A term cut after kMaxWords words ends with a whole word of it, which is then inner.
  const bool cut = at < needle.size();
  std::string inner, exact, phrase;
  WordPhrase parts;
  char reversed[kReversedTermMaxBytes];
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view word = words[k];
    const bool first = k == 0, last = k + 1 == words.size() && !cut;
    AddPhraseTerm(exact, ForwardWordTerm(word), false);
    if (!first && !last) {
      AddPhraseTerm(inner, ForwardWordTerm(word), false);
      AddPhraseTerm(phrase, ForwardWordTerm(word), false);
      parts.inner.emplace_back(ForwardWordTerm(word));
    } else if (RuneCount(word) >= 3) {
      if (first) {
        parts.head.assign(reversed, ReversedWordTerm(word, reversed));
        if (RuneCount(word) < kWordTermRunes) parts.head_word = std::string(word);
        AddPhraseTerm(phrase, parts.head, true);
      } else {
        parts.tail = std::string(ForwardWordTerm(word));
        AddPhraseTerm(phrase, parts.tail, true);
      }
    }
  }
  std::vector<TextQuery> out;
  if (!inner.empty()) out.push_back({"text_words", inner, "", std::nullopt});
  if (!phrase.empty() && phrase != inner) out.push_back({"text_words", phrase, exact, std::move(parts)});
  return out;
}

// The trigram index's query for rows holding every three-character piece of `needle` (in its
// normal form): each piece a quoted string, all of them required. None when the needle has
// fewer than three characters (the index cannot answer) or a NUL (which the query text cannot
// carry). A superset of the rows that contain it, so the exact test still runs on each.
std::optional<std::string> TrigramQuery(std::string_view needle) {
  if (needle.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> starts;  // where each character begins
  for (size_t i = 0; i < needle.size() && starts.size() < kMaxTrigramChars;) {
    starts.push_back(i);
    i += base::utf8::DecodeRune(needle.substr(i)).width;
  }
  if (starts.size() < 3) return std::nullopt;
  const size_t end = starts.size() < kMaxTrigramChars ? needle.size() : starts.back();
  starts.push_back(end);
  std::vector<std::string_view> pieces;
  for (size_t k = 0; k + 3 < starts.size(); ++k) {
    std::string_view piece = needle.substr(starts[k], starts[k + 3] - starts[k]);
    if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
  }
  std::string out;
  // Spread over the whole term when it has more pieces than are asked for.
  const size_t n = std::min(pieces.size(), kMaxTrigrams);
  for (size_t k = 0; k < n; ++k) {
    std::string_view piece = pieces[n == pieces.size() ? k : k * (pieces.size() - 1) / (n - 1)];
    if (!out.empty()) out += " AND ";
    AppendQuoted(out, piece);
  }
  return out;
}

struct ListCursor {
  int64_t ts = 0;
  std::string id;
};
TW_JSON_FIELDS(ListCursor, base::json::Field("ts", &ListCursor::ts), base::json::Field("id", &ListCursor::id))

}  // namespace

std::string Base64URL(std::string_view in) { return base::Base64URLEncode(in); }

base::Result<std::string> DecodeBase64URL(std::string_view in) { return base::Base64URLDecode(in); }

std::string EncodeCursor(int64_t ts, std::string_view id) {
  return Base64URL(MUST(base::json::Marshal(ListCursor{ts, std::string(id)})));
}

base::Result<std::pair<int64_t, std::string>> DecodeCursor(std::string_view cursor) {
  std::string raw = TRY(DecodeBase64URL(cursor));
  ListCursor c = TRY(base::json::UnmarshalAs<ListCursor>(raw));
  return std::make_pair(c.ts, std::move(c.id));
}

base::Result<AppendSignalResult> Store::AppendSignal(Signal s) {
  if (TrimSpace(s.body).empty()) return base::Error::New("memory: AppendSignal: empty body");
  if (s.ts == 0) return base::Error::New("memory: AppendSignal: missing TS");
  TRY(MakeRepresentable(s));

  base::MutexLock lock(write_mu_);
  const std::string rel = SignalsRel(s.ts);
  const std::string body_hash = ComputeBodyHash(s.body);
  const int64_t window = DedupWindow(s.sources);
  const int64_t after = s.ts < INT64_MIN + window ? INT64_MIN : s.ts - window;
  const std::string given_id = s.id;

  AppendSignalResult result;
  TRY(RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    result = {};
    s.id = given_id;
    TRY(IndexFileLocked(rel));
    sql::Conn& conn = *TRY(WriterLocked());
    {
      base::Result<sql::Stmt> st = conn.Prepare(
          "SELECT c.fact_id FROM chunks c JOIN files f ON f.id = c.file_id "
          "WHERE c.fact_id IS NOT NULL AND f.path GLOB 'signals/*' AND c.body_hash = ? AND c.ts > ? "
          "ORDER BY c.ts DESC LIMIT 1");
      if (!st.ok()) return base::Wrap(st.error(), "memory: dedup lookup");
      st->Bind(1, body_hash);
      st->Bind(2, after);
      base::Result<bool> row = st->Step();
      if (!row.ok()) return base::Wrap(row.error(), "memory: dedup lookup");
      if (*row) {
        result.deduped = true;
        result.matching_signal_id = std::string(st->Text(0));
        return {};
      }
    }
    if (!s.id.empty()) {
      base::Result<int64_t> n = CountLocked(conn, "SELECT count(*) FROM chunks WHERE fact_id = ?", {s.id});
      if (!n.ok()) return base::Wrap(n.error(), "memory: id check");
      if (*n > 0) return base::Errorf("memory: signal id {} already exists", base::Quote(s.id));
    } else {
      s.id = TRY(GenerateUniqueSignalIDLocked());
    }
    if (!s.supersedes.empty()) {
      std::vector<Arg> args;
      std::string query = InClause("SELECT fact_id FROM chunks WHERE fact_id IN", s.supersedes, args);
      std::set<std::string, std::less<>> found;
      base::Result<sql::Stmt> st = conn.Prepare(query);
      if (!st.ok()) return base::Wrap(st.error(), "memory: supersedes lookup");
      BindAll(*st, args);
      while (true) {
        base::Result<bool> row = st->Step();
        if (!row.ok()) return base::Wrap(row.error(), "memory: supersedes lookup");
        if (!*row) break;
        found.emplace(st->Text(0));
      }
      std::vector<std::string> missing;
      for (const std::string& id : s.supersedes) {
        if (!found.count(id)) missing.push_back(id);
      }
      if (!missing.empty()) {
        return base::Errorf("memory: supersedes refers to unknown signal id(s) {} (owner-local rule)",
                            JoinSpaced(missing));
      }
    }
    return {};
  }));
  if (result.deduped) return result;

  const std::string abs = AbsPath(rel);
  if (base::Error err = platform::filestore::MkdirAll(SignalsDir(), 0755)) {
    return base::Wrap(err, "memory: mkdir signals");
  }
  const std::string entry = FormatSignalBullet(s);
  TRY(AppendToFile(abs, entry));
  base::Result<std::string> after_append = platform::filestore::ReadWholeFile(abs);
  if (!after_append.ok()) return base::Wrap(after_append.error(), "memory: read after append");
  std::string_view content = entry;
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::string joined = s.body;
  joined += ' ';
  for (size_t q = 0; q < s.raw_quotes.size(); ++q) {
    if (q > 0) joined += ' ';
    joined += s.raw_quotes[q];
  }
  const std::string normalized = NormalizeSignalBody(joined);
  const std::string file_hash = HashBytes(*after_append);
  const int64_t offset = static_cast<int64_t>(after_append->size()) - static_cast<int64_t>(entry.size());

  TRY(IndexAppendedLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    sql::Conn& conn = *TRY(WriterLocked());
    base::Result<sql::Tx> tx = sql::Tx::Begin(conn);
    if (!tx.ok()) return base::Wrap(tx.error(), "memory: begin tx");
    int64_t file_id = TRY(UpsertFileTx(conn, rel, file_hash));
    {
      base::Result<sql::Stmt> st = conn.Prepare(
          "INSERT INTO chunks(file_id, content, normalized_content, fact_id, ts, body_hash, offset, length) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      if (!st.ok()) return base::Wrap(st.error(), "memory: insert signal chunk");
      st->Bind(1, file_id);
      st->Bind(2, content);
      st->Bind(3, normalized);
      st->Bind(4, s.id);
      st->Bind(5, s.ts);
      st->Bind(6, body_hash);
      st->Bind(7, offset);
      st->Bind(8, static_cast<int64_t>(content.size()));
      if (base::Error err = st->Exec()) return base::Wrap(err, "memory: insert signal chunk");
    }
    for (const std::string& parent : s.supersedes) {
      base::Result<sql::Stmt> st =
          conn.Prepare("INSERT OR IGNORE INTO supersedes_edges(successor, parent) VALUES (?, ?)");
      if (!st.ok()) return base::Wrap(st.error(), "memory: insert supersedes edge");
      st->Bind(1, s.id);
      st->Bind(2, parent);
      if (base::Error err = st->Exec()) return base::Wrap(err, "memory: insert supersedes edge");
    }
    if (base::Error err = tx->Commit()) return base::Wrap(err, "memory: commit");
    return {};
  }));
  result.signal_id = s.id;
  return result;
}

base::Result<std::string> Store::GenerateUniqueSignalIDLocked() {
  sql::Conn& conn = *TRY(WriterLocked());
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = TRY(NewSignalID());
    base::Result<int64_t> n = CountLocked(conn, "SELECT count(*) FROM chunks WHERE fact_id = ?", {id});
    if (!n.ok()) return base::Wrap(n.error(), "memory: id collision check");
    if (*n == 0) return id;
  }
  return base::Error::New("memory: signal id collision retries exhausted");
}

base::Result<Signal> Store::GetSignal(std::string_view id) {
  bool found = false;
  std::string content, path;
  TRY(Read([&](sql::Conn& conn) -> base::Error {
    found = false;
    sql::Stmt st = TRY(
        conn.Prepare("SELECT c.content, f.path FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.fact_id = ?"));
    st.Bind(1, id);
    found = TRY(st.Step());
    if (found) {
      content = std::string(st.Text(0));
      path = std::string(st.Text(1));
    }
    return {};
  }));
  if (!found)
    return base::Error::WithCause(fmt::format("memory: signal {} not found", base::Quote(id)), kErrSignalNotFound);
  std::optional<Signal> s = ParseSignalEntry(content);
  if (!s) return base::Errorf("memory: signal {} failed to parse from index", base::Quote(id));
  s->legacy = IsLegacyPath(path);
  return *s;
}

namespace {

// The contents of every row of a query, through the guarded read path.
base::Result<std::vector<std::string>> ReadRowTexts(Store& store, std::string_view query,
                                                    const std::vector<Arg>& args) {
  std::vector<std::string> out;
  TRY(store.Read([&](sql::Conn& conn) -> base::Error {
    out.clear();
    sql::Stmt st = TRY(conn.Prepare(query));
    BindAll(st, args);
    while (TRY(st.Step())) out.emplace_back(st.Text(0));
    return {};
  }));
  return out;
}

base::Result<int64_t> CountRows(Store& store, std::string_view query, const std::vector<Arg>& args) {
  int64_t n = 0;
  TRY(store.Read([&](sql::Conn& conn) -> base::Error {
    n = TRY(CountLocked(conn, query, args));
    return {};
  }));
  return n;
}

std::vector<Signal> ParseAll(const std::vector<std::string>& contents) {
  std::vector<Signal> out;
  out.reserve(contents.size());
  for (const std::string& c : contents) {
    if (std::optional<Signal> s = ParseSignalEntry(c)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

base::Result<std::vector<Signal>> Store::RecentSignals(int64_t days) {
  if (days <= 0) return std::vector<Signal>();
  return SignalsSince(NowMS() - days * 86400000);
}

base::Result<std::vector<Signal>> Store::SignalsSince(int64_t since_ms) {
  if (since_ms <= 0) return std::vector<Signal>();
  std::string query = "SELECT c.content " + std::string(kSignalRows) + " AND f.path GLOB 'signals/*'" +
                      std::string(kLive) + " AND c.ts >= ? ORDER BY c.ts DESC, c.fact_id ASC";
  base::Result<std::vector<std::string>> rows = ReadRowTexts(*this, query, {since_ms});
  if (!rows.ok()) return base::Wrap(rows.error(), "memory: signals since");
  return ParseAll(*rows);
}

base::Error Store::SignalsBefore(int64_t before_ms, const std::function<bool(const Signal&)>& visit) {
  // Pages in the order of the whole walk, the read lock released between them, so a visitor
  // that stops early (the preload preamble's budget) costs only the pages it saw. Ties of ts
  // go by row id, which the ts index holds, so the scan needs no sort.
  // Pages grow from 64 to 256 rows: a short walk reads little more than it uses, a long one
  // makes few queries.
  int64_t page = 64;
  const std::string base =
      "SELECT c.content, c.ts, c.id FROM chunks c INDEXED BY idx_chunks_ts "
      "JOIN files f ON f.id = c.file_id WHERE +c.fact_id IS NOT NULL AND f.path GLOB "
      "'signals/*'" +
      std::string(kLive);
  bool first = true, nulls = false;
  int64_t last_ts = 0, last_row = 0;
  while (true) {
    std::string query = base;
    std::vector<Arg> args;
    if (nulls) {
      // Rows without a time stamp come after all others (and only when there is no bound).
      query += " AND c.ts IS NULL";
    } else {
      query += " AND c.ts IS NOT NULL";
      if (before_ms > 0) {
        query += " AND c.ts < ?";
        args.emplace_back(before_ms);
      }
    }
    if (!first && nulls) {
      query += " AND c.id < ?";
      args.emplace_back(last_row);
    } else if (!first) {
      // "<=" is the range the index scan starts from; the rest skips the rows already seen.
      query += " AND c.ts <= ? AND (c.ts < ? OR c.id < ?)";
      args.emplace_back(last_ts);
      args.emplace_back(last_ts);
      args.emplace_back(last_row);
    }
    query += " ORDER BY c.ts DESC, c.id DESC LIMIT " + std::to_string(page);
    struct Row {
      std::string content;
      int64_t ts;
      int64_t row;
    };
    std::vector<Row> rows;
    base::Error err = Read([&](sql::Conn& conn) -> base::Error {
      rows.clear();
      sql::Stmt st = TRY(conn.Prepare(query));
      BindAll(st, args);
      while (TRY(st.Step())) rows.push_back({std::string(st.Text(0)), st.Int(1), st.Int(2)});
      return {};
    });
    if (err) return base::Wrap(err, "memory: signals before");
    for (const Row& row : rows) {
      std::optional<Signal> sig = ParseSignalEntry(row.content);
      if (sig && !visit(*sig)) return {};
    }
    if (static_cast<int64_t>(rows.size()) < page) {
      if (nulls || before_ms > 0) return {};
      nulls = true;
      first = true;
      continue;
    }
    page = std::min<int64_t>(page * 2, 256);
    first = false;
    last_ts = rows.back().ts;
    last_row = rows.back().row;
  }
}

base::Result<bool> Store::IsLiveSignal(std::string_view id) {
  int64_t n = TRY(CountRows(*this, "SELECT count(*) FROM supersedes_edges WHERE parent = ?", {std::string(id)}));
  return n == 0;
}

base::Result<int64_t> Store::CountSignals() {
  return CountRows(*this, "SELECT count(*) " + std::string(kSignalRows) + " AND f.path GLOB 'signals/*'", {});
}

base::Result<int64_t> Store::CountLegacyFacts() {
  return CountRows(*this, "SELECT count(*) " + std::string(kSignalRows) + " AND f.path GLOB 'facts/*'", {});
}

base::Result<int64_t> Store::CountLiveSignals() {
  return CountRows(
      *this, "SELECT count(*) " + std::string(kSignalRows) + " AND f.path GLOB 'signals/*'" + std::string(kLive), {});
}

namespace {

using RowIds = std::optional<std::vector<int64_t>>;

// The rows a text index (its table and MATCH query) finds, when it is there and finds at
// most `most`; none otherwise. An index file without the table (a rebuild filling a new file)
// answers by the ts walk alone.
base::Result<RowIds> FewCandidates(sql::Conn& conn, std::string_view table, const std::string& match, int64_t most) {
  {
    sql::Stmt st = TRY(conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    st.Bind(1, table);
    if (!TRY(st.Step())) return RowIds();
  }
  const std::string t(table);
  sql::Stmt st =
      TRY(conn.Prepare("SELECT rowid FROM " + t + " WHERE " + t + " MATCH ? LIMIT " + std::to_string(most + 1)));
  st.Bind(1, match);
  std::vector<int64_t> ids;
  while (TRY(st.Step())) {
    if (static_cast<int64_t>(ids.size()) == most) return RowIds();
    ids.push_back(st.Int(0));
  }
  return RowIds(std::move(ids));
}

// The most phrases a query that names its prefixes' terms may join: more mean a first or last
// word that ends or begins many words of the vocabulary, whose prefix the index merges faster.
constexpr size_t kMaxNamedPhrases = 16;

// The most places of one term that a scan of the vocabulary steps over to reach the next term
// before it seeks past the term instead: a rare word's few places cost less than a seek.
constexpr int kMaxPlacesStepped = 32;

// The terms of the word index that begin with `prefix`, in order, read from the index's
// vocabulary (one row per place of a term); none when there are more than `most` or one holds
// a NUL (which a query text cannot carry). With `named`, the prefix is among them whether or
// not the index holds it, which saves a seek: a phrase of a term the index lacks finds nothing
// at once.
base::Result<std::optional<std::vector<std::string>>> WordTermsFrom(sql::Conn& conn, const std::string& prefix,
                                                                    size_t most, bool named) {
  using Terms = std::optional<std::vector<std::string>>;
  std::vector<std::string> terms;
  if (named) terms.push_back(prefix);
  while (true) {
    // From the least text after the last term found. A lower bound alone: the vocabulary starts
    // its scan there, and the terms it gives say when the prefix has no more (an upper bound
    // the table does not apply itself would make SQL step through every place of the term past
    // it).
    std::string from = terms.empty() ? prefix : terms.back() + '\0';
    sql::Stmt st = TRY(conn.Prepare("SELECT term FROM temp.text_word_places WHERE term >= ?"));
    st.Bind(1, from);
    bool seek = false;
    for (int places = 0; !seek; ++places) {
      if (!TRY(st.Step())) return Terms(std::move(terms));
      std::string_view term = st.Text(0);
      if (!terms.empty() && term == terms.back()) {
        seek = places >= kMaxPlacesStepped;
        continue;
      }
      if (term.substr(0, prefix.size()) != prefix) return Terms(std::move(terms));
      if (terms.size() == most || term.find('\0') != std::string_view::npos) return Terms();
      terms.emplace_back(term);
      places = 0;
    }
  }
}

// The word index's phrase with the terms of its first and last words named: a phrase for each
// word of the vocabulary that ends in the first word and each that begins with the last, joined
// by OR. It finds the rows the prefix phrase finds, without merging the lists of every term of
// each prefix into one first: for common words each prefix is little more than the word
// itself, and a first or last word shorter than a term that is the only one ending in it is
// named as the guard names it, so the query is then the guard's. Empty when no word ends in
// the first word (no row holds the phrase); none when there are too many phrases.
base::Result<std::optional<std::string>> ExplicitPhrase(sql::Conn& conn, const WordPhrase& phrase) {
  using Match = std::optional<std::string>;
  TRY(conn.Exec(kWordPlacesView));
  std::vector<std::string> heads{""}, tails{""};
  if (!phrase.head.empty()) {
    // Whether the first word's own term is there too: a word never written, in a phrase never
    // written, then costs one seek.
    std::optional<std::vector<std::string>> terms = TRY(WordTermsFrom(conn, phrase.head, kMaxNamedPhrases, false));
    if (!terms) return Match();
    if (terms->empty()) return Match(std::string());
    heads = std::move(*terms);
    // No longer term begins with the first word's reversed term: the only word ending in it is
    // the word itself, which, shorter than a term, its forward term names as well.
    if (heads.size() == 1 && heads[0] == phrase.head && !phrase.head_word.empty()) heads[0] = phrase.head_word;
  }
  if (!phrase.tail.empty()) {
    std::optional<std::vector<std::string>> terms =
        TRY(WordTermsFrom(conn, phrase.tail, kMaxNamedPhrases / heads.size(), true));
    if (!terms) return Match();
    tails = std::move(*terms);
  }
  std::string out;
  for (const std::string& head : heads) {
    for (const std::string& tail : tails) {
      std::string one;
      if (!head.empty()) AddPhraseTerm(one, head, false);
      for (const std::string& word : phrase.inner) AddPhraseTerm(one, word, false);
      if (!tail.empty()) AddPhraseTerm(one, tail, false);
      if (!out.empty()) out += " OR ";
      out += one;
    }
  }
  return Match(std::move(out));
}

// The most trigrams beginning with a two-character term that are asked for: more mean a
// frequent pair of characters, whose page the walk fills sooner.
constexpr int64_t kMaxPairTrigrams = 64;

// The candidates of a term of two characters, which has no trigram of its own. Where it is
// not the last two characters of a row's text, a trigram of the row begins with it: those
// trigrams are read from the trigram index's vocabulary (a range of its terms), and their rows
// asked for. Where it is, the row's last word ends with it: the word index's reversed terms
// beginning with the term reversed. None when either finds too many or an index is missing.
base::Result<RowIds> PairCandidates(sql::Conn& conn, std::string_view pair, int64_t most) {
  {
    sql::Stmt st = TRY(conn.Prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('text_trigrams', 'text_words')"));
    if (!TRY(st.Step()) || st.Int(0) != 2) return RowIds();
  }
  TRY(conn.Exec(kTrigramTermsView));
  std::string upper(pair);  // the first text after every one that begins with the pair
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  std::string any;
  {
    sql::Stmt st = TRY(conn.Prepare("SELECT term FROM temp.text_trigram_terms WHERE term >= ? AND term < ? LIMIT " +
                                    std::to_string(kMaxPairTrigrams + 1)));
    st.Bind(1, pair);
    st.Bind(2, upper);
    for (int64_t n = 0; TRY(st.Step()); ++n) {
      if (n == kMaxPairTrigrams) return RowIds();
      if (!any.empty()) any += " OR ";
      AppendQuoted(any, st.Text(0));
    }
  }
  std::vector<int64_t> ids;
  if (!any.empty()) {
    RowIds within = TRY(FewCandidates(conn, "text_trigrams", any, most));
    if (!within) return RowIds();
    ids = std::move(*within);
  }
  char reversed[kReversedTermMaxBytes];
  std::string ending;
  AppendQuoted(ending, std::string_view(reversed, ReversedWordTerm(pair, reversed)));
  RowIds at_end = TRY(FewCandidates(conn, "text_words", ending + " *", most));
  if (!at_end) return RowIds();
  ids.insert(ids.end(), at_end->begin(), at_end->end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (static_cast<int64_t>(ids.size()) > most) return RowIds();
  return RowIds(std::move(ids));
}

// The candidates of a term of one character. Where it is not one of the last two characters
// of a row's text, a trigram of the row begins with it: the rows of those trigrams are read
// from the trigram index's vocabulary (a range of its terms). Where it is, the two
// indexes of each Signal text's last and next-to-last character say which rows (a text of
// fewer than three characters, which has no trigram, among them). None when any finds too
// many or an index is missing.
base::Result<RowIds> CharCandidates(sql::Conn& conn, std::string_view ch, int64_t most) {
  {
    sql::Stmt st =
        TRY(conn.Prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('text_trigrams', 'idx_chunks_last_char', "
                         "'idx_chunks_next_to_last_char')"));
    if (!TRY(st.Step()) || st.Int(0) != 3) return RowIds();
  }
  // The ends first: each is one short range of an index, and a frequent character often ends
  // a text.
  std::vector<int64_t> ids;
  // The same expressions as the indexes', which is what lets the planner use them.
  for (std::string_view tail : {"idx_chunks_last_char WHERE substr(normalized_content, -1) = ?",
                                "idx_chunks_next_to_last_char WHERE substr(normalized_content, -2, 1) = ?"}) {
    sql::Stmt st = TRY(conn.Prepare("SELECT id FROM chunks INDEXED BY " + std::string(tail) +
                                    " AND fact_id IS NOT NULL LIMIT " + std::to_string(most + 1)));
    st.Bind(1, ch);
    for (int64_t n = 0; TRY(st.Step()); ++n) {
      if (n == most) return RowIds();
      ids.push_back(st.Int(0));
    }
  }
  // The vocabulary's places: one row per trigram and row holding it, read in term order without
  // counting any term's rows first, so a frequent character stops after a page's worth. A row
  // holding several of the character's trigrams comes once for each and counts so: a character
  // that many rows hold more than once is walked.
  TRY(conn.Exec(kTrigramPlacesView));
  std::string upper(ch);  // the first text after every one that begins with the character
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  {
    sql::Stmt st = TRY(conn.Prepare("SELECT doc FROM temp.text_trigram_places WHERE term >= ? AND term < ? LIMIT " +
                                    std::to_string(most + 1)));
    st.Bind(1, ch);
    st.Bind(2, upper);
    for (int64_t n = static_cast<int64_t>(ids.size()); TRY(st.Step()); ++n) {
      if (n == most) return RowIds();
      ids.push_back(st.Int(0));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (static_cast<int64_t>(ids.size()) > most) return RowIds();
  return RowIds(std::move(ids));
}

// Adds to a text index's candidates the Signal rows whose text holds a NUL, which neither the
// trigram tokenizer nor SQL's text functions read past: they may hold the term where no index
// saw it. None when that makes too many or the index of those rows is missing.
base::Result<RowIds> WithNulRows(sql::Conn& conn, std::vector<int64_t> ids, int64_t most) {
  {
    sql::Stmt st = TRY(conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_chunks_nul'"));
    if (!TRY(st.Step())) return RowIds();
  }
  sql::Stmt st =
      TRY(conn.Prepare("SELECT id FROM chunks INDEXED BY idx_chunks_nul WHERE fact_id IS NOT NULL AND "
                       "instr(normalized_content, char(0)) > 0 LIMIT " +
                       std::to_string(most + 1)));
  bool added = false;
  for (int64_t n = 0; TRY(st.Step()); ++n) {
    if (n == most) return RowIds();
    ids.push_back(st.Int(0));
    added = true;
  }
  if (added) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (static_cast<int64_t>(ids.size()) > most) return RowIds();
  }
  return RowIds(std::move(ids));
}

}  // namespace

base::Result<SearchPage> Store::SearchSignals(const SearchPredicate& p) {
  if (!p.text_substring.empty() && !p.regex.empty()) {
    return base::Error::New("memory: text and regex are mutually exclusive");
  }
  std::unique_ptr<re2::RE2> re;
  if (!p.regex.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_unique<re2::RE2>("(?i)" + p.regex, opts);
    if (!re->ok()) return base::Wrap(base::Error::New(re->error()), "memory: invalid regex");
  }
  const std::string entity(TrimSpace(p.entity));
  const std::string entity_folded = CaseFold(entity);
  const int64_t page_size = p.limit <= 0 ? 100 : std::min<int64_t>(p.limit, 500);
  // Regex and entity tests run here, so those queries end when the page is full, not at a
  // LIMIT.
  const bool limited = p.regex.empty() && entity.empty();

  // The cheap tests of the row itself come first; the file and liveness lookups last. The text
  // test comes before any other, as it needs nothing but the index (see below).
  std::string where = "+c.fact_id IS NOT NULL";
  std::vector<Arg> args;
  // The text indexes to ask, in order, and their queries.
  std::vector<TextQuery> text_indexes;
  std::string pair;    // a term of two characters, which PairCandidates answers
  std::string single;  // a term of one character, which CharCandidates answers
  if (!p.text_substring.empty()) {
    where = "text_contains(c.normalized_content, ?) AND " + where;
    std::string needle = NormalizeSignalBody(p.text_substring);
    if (p.ids.empty()) {
      text_indexes = WordQueries(needle);
      if (std::optional<std::string> q = TrigramQuery(needle)) {
        text_indexes.push_back({"text_trigrams", std::move(*q), ""});
      }
      if (needle.find('\0') == std::string::npos) {
        const size_t runes = RuneCount(needle);
        if (runes == 2) pair = needle;
        if (runes == 1) single = needle;
      }
    }
    args.emplace_back(std::move(needle));
  }
  if (p.from_ms) {
    where += " AND c.ts >= ?";
    args.emplace_back(*p.from_ms);
  }
  if (p.before_ms) {
    where += " AND c.ts < ?";
    args.emplace_back(*p.before_ms);
  }
  if (!p.ids.empty()) where += InClause(" AND c.fact_id IN", p.ids, args);
  if (!p.cursor.empty()) {
    base::Result<std::pair<int64_t, std::string>> cursor = DecodeCursor(p.cursor);
    if (!cursor.ok()) return base::Wrap(cursor.error(), "memory: decode cursor");
    // The same condition, with "<=" first so that the index scan starts at the cursor.
    where += " AND c.ts <= ? AND (c.ts < ? OR (c.ts = ? AND c.fact_id > ?))";
    args.emplace_back(cursor->first);
    args.emplace_back(cursor->first);
    args.emplace_back(cursor->first);
    args.emplace_back(cursor->second);
  }
  if (!p.include_legacy) where += " AND f.path GLOB 'signals/*'";
  if (!p.include_superseded) where += kLive;

  // The ts index is followed newest first, so a first page stops early. It holds each row's
  // normalized text, so a row whose text does not match is never read from the table: a text
  // that matches little costs a pass over the index, not a random read per row. The unary "+"
  // keeps the partial fact_id index from being picked for "fact_id IS NOT NULL".
  constexpr std::string_view kColumns = "SELECT c.fact_id, c.ts, c.content, f.path, c.entities FROM chunks c";
  const std::string order =
      " ORDER BY c.ts DESC, c.fact_id ASC" + (limited ? " LIMIT " + std::to_string(page_size + 1) : std::string());
  std::string query = std::string(kColumns) + (p.ids.empty() ? " INDEXED BY idx_chunks_ts" : "") +
                      " JOIN files f ON f.id = c.file_id WHERE " + where + order;
  // The same tests over a text index's candidates, read by row id (CROSS JOIN keeps chunks the
  // outer loop) and sorted: a term that few rows hold costs those rows, not a pass over every
  // entry of the ts index.
  const std::string candidate_query = std::string(kColumns) +
                                      " NOT INDEXED CROSS JOIN files f ON f.id = c.file_id WHERE c.id IN (SELECT "
                                      "value FROM json_each(?)) AND " +
                                      where + order;

  SearchPage page;
  TRY(Read([&](sql::Conn& conn) -> base::Error {
    page = {};
    int64_t last_ts = 0;
    std::string last_id;
    bool more = false;
    const int64_t most = kCandidatesPerRow * (page_size + 1);
    RowIds candidates;
    for (const TextQuery& q : text_indexes) {
      RowIds guarded;
      if (!q.guard.empty()) {
        guarded = TRY(FewCandidates(conn, q.table, q.guard, most));
        if (!guarded) continue;
      }
      const std::string* match = &q.match;
      std::optional<std::string> named;
      if (q.phrase) named = TRY(ExplicitPhrase(conn, *q.phrase));
      if (named && named->empty()) {
        candidates = RowIds(std::vector<int64_t>());
        break;
      }
      if (named && *named == q.guard) {
        candidates = std::move(guarded);
        break;
      }
      if (named) match = &*named;
      candidates = TRY(FewCandidates(conn, q.table, *match, most));
      if (candidates) break;
    }
    if (!candidates && !pair.empty()) candidates = TRY(PairCandidates(conn, pair, most));
    if (!candidates && !single.empty()) candidates = TRY(CharCandidates(conn, single, most));
    if (candidates) candidates = TRY(WithNulRows(conn, std::move(*candidates), most));
    if (candidates && candidates->empty()) return {};  // no row holds the term
    sql::Stmt st = TRY(conn.Prepare(candidates ? candidate_query : query));
    if (candidates) {
      std::string ids = "[";  // as a JSON array, which the row query reads with json_each
      for (int64_t id : *candidates) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
      std::vector<Arg> candidate_args{ids + "]"};
      candidate_args.insert(candidate_args.end(), args.begin(), args.end());
      BindAll(st, candidate_args);
    } else {
      BindAll(st, args);
    }
    while (true) {
      base::Result<bool> row = st.Step();
      if (!row.ok()) return base::Wrap(row.error(), "memory: list signals");
      if (!*row) break;
      std::optional<Signal> s = ParseSignalEntry(st.Text(2));
      if (!s) continue;
      if (!entity.empty()) {
        if (st.IsNull(4)) continue;
        base::Result<std::vector<std::string>> names = base::json::UnmarshalAs<std::vector<std::string>>(st.Text(4));
        if (!names.ok()) return base::Wrap(names.error(), "memory: read entity keys");
        bool match = std::any_of(names->begin(), names->end(),
                                 [&](const std::string& n) { return CaseFold(n) == entity_folded; });
        if (!match) continue;
      }
      if (re) {
        std::string text = s->body;
        for (const std::string& q : s->raw_quotes) {
          text += '\n';
          text += q;
        }
        if (!re2::RE2::PartialMatch(text, *re)) continue;
      }
      if (static_cast<int64_t>(page.signals.size()) == page_size) {
        more = true;
        break;
      }
      s->legacy = IsLegacyPath(st.Text(3));
      last_ts = st.Int(1);
      last_id = std::string(st.Text(0));
      page.signals.push_back(std::move(*s));
    }
    if (more) page.next_cursor = EncodeCursor(last_ts, last_id);
    return {};
  }));
  return page;
}

base::Error Store::UpdateSignalEntities(std::string_view id, std::string_view body,
                                        const std::optional<std::vector<std::string>>& names) {
  if (!names) return base::Error::New("memory: entity result must be an explicit array");
  base::MutexLock lock(write_mu_);
  return RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    sql::Conn& conn = *TRY(WriterLocked());
    std::string path;
    {
      base::Result<sql::Stmt> st =
          conn.Prepare("SELECT f.path FROM chunks c JOIN files f ON f.id = c.file_id WHERE c.fact_id = ?");
      if (!st.ok()) return base::Wrap(st.error(), "memory: locate Signal for entity update");
      st->Bind(1, id);
      base::Result<bool> row = st->Step();
      if (!row.ok()) return base::Wrap(row.error(), "memory: locate Signal for entity update");
      if (!*row) {
        return base::Error::WithCause(fmt::format("memory: signal {} not found (entity update)", base::Quote(id)),
                                      kErrSignalNotFound);
      }
      path = std::string(st->Text(0));
    }
    if (path.substr(0, 8) != "signals/") {
      return base::Error::New("memory: cannot update entity metadata for a legacy Fact");
    }
    TRY(IndexFileLocked(path));
    std::string content;
    {
      sql::Stmt st = TRY(conn.Prepare("SELECT content FROM chunks WHERE fact_id = ?"));
      st.Bind(1, id);
      if (!TRY(st.Step())) return {};  // removed from the file by hand: nothing to store
      content = std::string(st.Text(0));
    }
    std::optional<Signal> s = ParseSignalEntry(content);
    if (!s) return base::Errorf("memory: cannot parse Signal {} for entity update", base::Quote(id));
    if (TrimSpace(s->body) != TrimSpace(body)) return {};  // edited since extraction: stale names
    std::vector<std::string> kept;
    std::vector<std::string> folded;
    for (const std::string& name : *names) {
      std::string_view trimmed = TrimSpace(name);
      if (trimmed.empty()) continue;
      std::string f = CaseFold(trimmed);
      if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
      folded.push_back(std::move(f));
      kept.emplace_back(trimmed);
    }
    base::Result<std::string> encoded = base::json::Marshal(kept);
    if (!encoded.ok()) return base::Wrap(encoded.error(), "memory: encode entity cache");
    base::Result<sql::Stmt> st = conn.Prepare("UPDATE chunks SET entities = ? WHERE fact_id = ?");
    if (!st.ok()) return base::Wrap(st.error(), "memory: update entity cache");
    st->Bind(1, *encoded);
    st->Bind(2, id);
    if (base::Error err = st->Exec()) return base::Wrap(err, "memory: update entity cache");
    return {};
  });
}

}  // namespace domain::memory
