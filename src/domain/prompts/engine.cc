#include "domain/prompts/engine.h"

#include <deque>
#include <optional>
#include <vector>

#include "base/format.h"

namespace domain::prompts {

using base::json::Value;

namespace engine {

struct Expr {
  enum class Kind { kDot, kField, kString, kBool, kNumber, kCall };
  Kind kind = Kind::kDot;
  bool from_root = false;         // kField: "$.A" rather than ".A" ("$" alone: empty path)
  std::vector<std::string> path;  // kField
  std::string text;               // kString, kNumber; the function of kCall
  bool flag = false;              // kBool
  std::vector<Expr> args;         // kCall
};

struct Node;
using List = std::vector<Node>;

struct Branch {
  Expr cond;
  List body;
};

struct Node {
  enum class Kind { kText, kPrint, kIf, kRange, kCall };
  Kind kind = Kind::kText;
  int line = 0;
  std::string source;            // the action as written, for error messages
  std::string text;              // kText; the called template of kCall
  Expr expr;                     // kPrint, kRange, kCall (when has_arg)
  bool has_arg = false;          // kCall
  std::vector<Branch> branches;  // kIf
  List body;                     // kRange
  List otherwise;                // kIf, kRange: the else part
};

struct Template {
  std::string file;
  List body;
};

}  // namespace engine

namespace {

using engine::Branch;
using engine::Expr;
using engine::List;
using engine::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::string_view kFunctions[] = {"not", "and", "or", "eq", "ne"};

// One piece of a file: literal text or the inside of an action.
struct Item {
  bool action = false;
  bool comment = false;
  int line = 0;
  std::string text;
};

class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  base::Result<std::vector<Item>> Run() {
    std::vector<Item> items;
    size_t pos = 0;
    int line = 1;
    bool trim_next = false;
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      int text_line = line;
      line += Lines(text);
      if (trim_next) {
        size_t skip = 0;
        while (skip < text.size() && IsSpace(text[skip])) ++skip;
        text_line += Lines(text.substr(0, skip));
        text.remove_prefix(skip);
        trim_next = false;
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) items.push_back({false, false, text_line, std::string(text)});
        break;
      }
      size_t inner = open + 2;
      bool trim_left = inner + 1 < src_.size() && src_[inner] == '-' && IsSpace(src_[inner + 1]);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
        inner += 1;
      }
      if (!text.empty()) items.push_back({false, false, text_line, std::string(text)});
      size_t close = FindClose(inner);
      if (close == std::string_view::npos) return Fail(line, "unclosed action");
      std::string_view body = src_.substr(inner, close - inner);
      int action_line = line;
      line += Lines(body);
      bool trim_right = body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2]);
      if (trim_right) body.remove_suffix(1);
      std::string_view trimmed = body;
      while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
      bool comment = trimmed.starts_with("/*");
      if (comment && (trimmed.size() < 4 || !trimmed.ends_with("*/"))) return Fail(action_line, "unclosed comment");
      if (!comment) items.push_back({true, false, action_line, std::string(trimmed)});
      trim_next = trim_right;
      pos = close + 2;
    }
    return items;
  }

 private:
  static int Lines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  // The "}}" that ends the action starting at `from`, passing over quoted strings.
  size_t FindClose(size_t from) const {
    bool quoted = false;
    for (size_t i = from; i < src_.size(); ++i) {
      char c = src_[i];
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else if (c == '\n') {
          return std::string_view::npos;
        }
        continue;
      }
      if (c == '"') {
        quoted = true;
      } else if (c == '}' && i + 1 < src_.size() && src_[i + 1] == '}') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  base::Error Fail(int line, std::string_view what) const { return base::Errorf("{}:{}: {}", file_, line, what); }

  std::string_view file_;
  std::string_view src_;
};

// The words of one action.
struct Token {
  enum class Kind { kWord, kField, kVariable, kString, kNumber, kOpen, kClose };
  Kind kind;
  std::string text;  // word, field path (".A.B" or "."), variable ("$" or "$.A"), unquoted string
};

base::Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Token::Kind::kOpen : Token::Kind::kClose, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) return base::Error::New("unterminated string");
        char d = s[i++];
        if (d == '"') break;
        if (d != '\\') {
          text += d;
          continue;
        }
        if (i >= s.size()) return base::Error::New("unterminated string");
        char e = s[i++];
        switch (e) {
          case 'n':
            text += '\n';
            break;
          case 't':
            text += '\t';
            break;
          case '"':
            text += '"';
            break;
          case '\\':
            text += '\\';
            break;
          default:
            return base::Errorf("unknown escape \\{} in string", e);
        }
      }
      out.push_back({Token::Kind::kString, std::move(text)});
    } else if (c == '.' || c == '$') {
      size_t start = i++;
      if (c == '.' && i < s.size() && IsIdentChar(s[i])) {
        // ".A.B": fall through to read the path
      } else if (c == '$' && i < s.size() && s[i] == '.') {
        ++i;
      }
      while (i < s.size() && (IsIdentChar(s[i]) || s[i] == '.')) ++i;
      std::string_view text = s.substr(start, i - start);
      if (text.ends_with(".") && text.size() > 1) return base::Errorf("bad field {}", text);
      if (text.find("..") != std::string_view::npos) return base::Errorf("bad field {}", text);
      out.push_back({c == '.' ? Token::Kind::kField : Token::Kind::kVariable, std::string(text)});
    } else if ((c >= '0' && c <= '9') || c == '-') {
      size_t start = i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      std::string_view text = s.substr(start, i - start);
      if (text == "-") return base::Error::New("bad number -");
      out.push_back({Token::Kind::kNumber, std::string(text)});
    } else if (IsIdentChar(c)) {
      size_t start = i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      out.push_back({Token::Kind::kWord, std::string(s.substr(start, i - start))});
    } else {
      return base::Errorf("unexpected {} in action", base::Quote(std::string_view(&s[i], 1)));
    }
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view dotted) {
  std::vector<std::string> out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// Reads expressions from a token list: an operand, or a function applied to operands.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The whole list as one expression.
  base::Result<Expr> ParseAll() {
    if (tokens_.empty()) return base::Error::New("missing value");
    Expr e = TRY(ParseCommand());
    if (pos_ < tokens_.size()) return base::Errorf("unexpected {} after value", base::Quote(tokens_[pos_].text));
    return e;
  }

 private:
  base::Result<Expr> ParseCommand() {
    const Token& t = tokens_[pos_];
    if (t.kind == Token::Kind::kWord && t.text != "true" && t.text != "false") {
      bool known = false;
      for (std::string_view f : kFunctions) known = known || f == t.text;
      if (!known) return base::Errorf("function {} not defined", base::Quote(t.text));
      Expr call;
      call.kind = Expr::Kind::kCall;
      call.text = t.text;
      ++pos_;
      while (pos_ < tokens_.size() && tokens_[pos_].kind != Token::Kind::kClose) {
        call.args.push_back(TRY(ParseOperand()));
      }
      size_t want = call.text == "not" ? 1 : 2;
      bool variadic = call.text == "and" || call.text == "or";
      if (call.args.size() < want || (!variadic && call.args.size() != want)) {
        return base::Errorf("wrong number of arguments for {}: {}", call.text, call.args.size());
      }
      return call;
    }
    return ParseOperand();
  }

  base::Result<Expr> ParseOperand() {
    if (pos_ >= tokens_.size()) return base::Error::New("missing value");
    const Token& t = tokens_[pos_++];
    Expr e;
    switch (t.kind) {
      case Token::Kind::kOpen: {
        if (pos_ >= tokens_.size()) return base::Error::New("unclosed parenthesis");
        e = TRY(ParseCommand());
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != Token::Kind::kClose) {
          return base::Error::New("unclosed parenthesis");
        }
        ++pos_;
        return e;
      }
      case Token::Kind::kClose:
        return base::Error::New("unexpected )");
      case Token::Kind::kField:
        if (t.text == ".") return e;
        e.kind = Expr::Kind::kField;
        e.path = SplitPath(std::string_view(t.text).substr(1));
        return e;
      case Token::Kind::kVariable:
        e.kind = Expr::Kind::kField;
        e.from_root = true;
        if (t.text != "$") e.path = SplitPath(std::string_view(t.text).substr(2));
        return e;
      case Token::Kind::kString:
        e.kind = Expr::Kind::kString;
        e.text = t.text;
        return e;
      case Token::Kind::kNumber:
        e.kind = Expr::Kind::kNumber;
        e.text = t.text;
        return e;
      case Token::Kind::kWord:
        if (t.text == "true" || t.text == "false") {
          e.kind = Expr::Kind::kBool;
          e.flag = t.text == "true";
          return e;
        }
        return base::Errorf("function {} needs parentheses here", base::Quote(t.text));
    }
    return base::Error::New("bad operand");
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// Builds the node lists of one file from its items.
class Parser {
 public:
  Parser(std::string_view file, std::vector<Item> items) : file_(file), items_(std::move(items)) {}

  struct Output {
    List top;
    std::vector<std::pair<std::string, List>> defines;
  };

  base::Result<Output> Run() {
    Output out;
    std::string end = TRY(ParseList(out.top, /*in_define=*/false, out));
    if (!end.empty()) return Fail(last_line_, fmt::format("unexpected {{{{{}}}}}", end));
    return out;
  }

 private:
  // Parses nodes into `list` until a closing keyword; returns that keyword ("end", "else",
  // "else if ...") or "" at the end of the file.
  base::Result<std::string> ParseList(List& list, bool in_define, Output& out) {
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_++];
      last_line_ = item.line;
      if (!item.action) {
        Node n;
        n.kind = Node::Kind::kText;
        n.line = item.line;
        n.text = item.text;
        list.push_back(std::move(n));
        continue;
      }
      std::string_view a = item.text;
      std::string_view word = a.substr(0, a.find_first_of(" \t\r\n("));
      std::string_view rest = a.substr(word.size());
      if (word == "end" || word == "else") {
        if (word == "end" && !Blank(rest)) return Fail(item.line, "unexpected words after end");
        return std::string(a);
      }
      Node n;
      n.line = item.line;
      n.source = "{{" + item.text + "}}";
      if (word == "if") {
        TRY(ParseIf(n, rest, in_define, out));
      } else if (word == "range") {
        n.kind = Node::Kind::kRange;
        n.expr = TRY(ParseExpr(item.line, rest));
        std::string end = TRY(ParseList(n.body, in_define, out));
        if (end == "else") end = TRY(ParseList(n.otherwise, in_define, out));
        if (end != "end") return Unclosed(item.line, "range", end);
      } else if (word == "define" || word == "block") {
        if (in_define && word == "define") return Fail(item.line, "define inside a named block");
        auto [name, arg] = TRY(NameAndArg(item.line, rest, word));
        if (word == "define" && arg.has_value()) return Fail(item.line, "unexpected value after define name");
        if (word == "block" && !arg.has_value()) return Fail(item.line, "block needs a value");
        List body;
        std::string end = TRY(ParseList(body, true, out));
        if (end != "end") return Unclosed(item.line, word, end);
        out.defines.emplace_back(name, std::move(body));
        if (word == "define") continue;
        n.kind = Node::Kind::kCall;
        n.text = name;
        n.has_arg = true;
        n.expr = std::move(*arg);
      } else if (word == "template") {
        auto [name, arg] = TRY(NameAndArg(item.line, rest, word));
        n.kind = Node::Kind::kCall;
        n.text = name;
        n.has_arg = arg.has_value();
        if (arg) n.expr = std::move(*arg);
      } else if (word == "with" || word == "break" || word == "continue") {
        return Fail(item.line, fmt::format("{} is not supported", word));
      } else {
        n.kind = Node::Kind::kPrint;
        n.expr = TRY(ParseExpr(item.line, a));
      }
      list.push_back(std::move(n));
    }
    return std::string();
  }

  base::Error ParseIf(Node& n, std::string_view cond, bool in_define, Output& out) {
    n.kind = Node::Kind::kIf;
    int line = n.line;
    for (;;) {
      Branch b;
      b.cond = TRY(ParseExpr(line, cond));
      std::string end = TRY(ParseList(b.body, in_define, out));
      n.branches.push_back(std::move(b));
      if (end.starts_with("else") && end.size() > 4) {
        std::string_view tail = std::string_view(end).substr(4);
        while (!tail.empty() && IsSpace(tail.front())) tail.remove_prefix(1);
        if (!tail.starts_with("if") || (tail.size() > 2 && !IsSpace(tail[2]) && tail[2] != '(')) {
          return Fail(last_line_, "unexpected words after else");
        }
        cond = Keep(tail.substr(2));
        line = last_line_;
        continue;
      }
      if (end == "else") end = TRY(ParseList(n.otherwise, in_define, out));
      if (end != "end") return Unclosed(n.line, "if", end);
      return {};
    }
  }

  base::Result<std::pair<std::string, std::optional<Expr>>> NameAndArg(int line, std::string_view rest,
                                                                       std::string_view word) {
    base::Result<std::vector<Token>> tokens = Tokenize(rest);
    if (!tokens.ok()) return Fail(line, fmt::format("{}", tokens.error()));
    if (tokens->empty() || (*tokens)[0].kind != Token::Kind::kString) {
      return Fail(line, fmt::format("{} needs a quoted name", word));
    }
    std::string name = (*tokens)[0].text;
    if (name.empty()) return Fail(line, fmt::format("{} needs a name", word));
    tokens->erase(tokens->begin());
    if (tokens->empty()) return std::pair<std::string, std::optional<Expr>>{name, std::nullopt};
    base::Result<Expr> arg = ExprParser(std::move(*tokens)).ParseAll();
    if (!arg.ok()) return Fail(line, fmt::format("{}", arg.error()));
    return std::pair<std::string, std::optional<Expr>>{name, std::move(*arg)};
  }

  base::Result<Expr> ParseExpr(int line, std::string_view text) {
    base::Result<std::vector<Token>> tokens = Tokenize(text);
    if (!tokens.ok()) return Fail(line, fmt::format("{}", tokens.error()));
    base::Result<Expr> e = ExprParser(std::move(*tokens)).ParseAll();
    if (!e.ok()) return Fail(line, fmt::format("{}", e.error()));
    return e;
  }

  std::string_view Keep(std::string_view s) {
    kept_.emplace_back(s);
    return kept_.back();
  }

  static bool Blank(std::string_view s) {
    for (char c : s) {
      if (!IsSpace(c)) return false;
    }
    return true;
  }

  base::Error Unclosed(int line, std::string_view what, const std::string& end) {
    if (end.empty()) return Fail(line, fmt::format("missing {{{{end}}}} for {}", what));
    return Fail(last_line_, fmt::format("unexpected {{{{{}}}}}", end));
  }

  base::Error Fail(int line, std::string_view what) const { return base::Errorf("{}:{}: {}", file_, line, what); }

  std::string_view file_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  int last_line_ = 1;
  std::deque<std::string> kept_;
};

// --- execution -------------------------------------------------------------------------------

bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.as_bool();
    case Value::Kind::kNumber:
      return v.as_double().value_or(1) != 0;
    case Value::Kind::kString:
      return !v.as_string().empty();
    case Value::Kind::kArray:
      return !v.as_array().empty();
    case Value::Kind::kObject:
      return !v.as_object().empty();
  }
  return false;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "flag";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "text";
    case Value::Kind::kArray:
      return "list";
    case Value::Kind::kObject:
      return "record";
  }
  return "value";
}

bool Comparable(const Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }

class Executor {
 public:
  Executor(const std::map<std::string, std::shared_ptr<const engine::Template>, std::less<>>& set, const Value& root)
      : set_(set), root_(root) {}

  base::Error Run(const engine::Template& entry, const Value& dot, std::string& out, int depth) {
    if (depth > kMaxDepth) return base::Errorf("{}: named blocks nested more than {} deep", entry.file, kMaxDepth);
    return RunList(entry, entry.body, dot, out, depth);
  }

 private:
  static constexpr int kMaxDepth = 64;

  base::Error RunList(const engine::Template& entry, const List& list, const Value& dot, std::string& out, int depth) {
    for (const Node& n : list) {
      if (base::Error e = RunNode(entry, n, dot, out, depth)) return e;
    }
    return {};
  }

  base::Error RunNode(const engine::Template& entry, const Node& n, const Value& dot, std::string& out, int depth) {
    auto fail = [&](std::string_view what) {
      return base::Errorf("{}:{}: {}: {}", entry.file, n.line, n.source, what);
    };
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        return {};
      case Node::Kind::kPrint: {
        base::Result<const Value*> v = Eval(n.expr, dot);
        if (!v.ok()) return fail(v.error().Message());
        const Value& val = **v;
        if (val.is_string() || val.is_number()) {
          out += val.as_string();
        } else if (val.is_bool()) {
          out += val.as_bool() ? "true" : "false";
        } else {
          return fail(fmt::format("cannot print a {}", KindName(val)));
        }
        return {};
      }
      case Node::Kind::kIf:
        for (const Branch& b : n.branches) {
          base::Result<const Value*> v = Eval(b.cond, dot);
          if (!v.ok()) return fail(v.error().Message());
          if (Truth(**v)) return RunList(entry, b.body, dot, out, depth);
        }
        return RunList(entry, n.otherwise, dot, out, depth);
      case Node::Kind::kRange: {
        base::Result<const Value*> v = Eval(n.expr, dot);
        if (!v.ok()) return fail(v.error().Message());
        const Value& list = **v;
        if (list.is_null() || (list.is_array() && list.as_array().empty())) {
          return RunList(entry, n.otherwise, dot, out, depth);
        }
        if (!list.is_array()) return fail(fmt::format("range over a {}", KindName(list)));
        for (const Value& item : list.as_array()) {
          if (base::Error e = RunList(entry, n.body, item, out, depth)) return e;
        }
        return {};
      }
      case Node::Kind::kCall: {
        auto it = set_.find(n.text);
        if (it == set_.end()) return fail(fmt::format("no named block {}", base::Quote(n.text)));
        static const Value kNull;
        const Value* arg = &kNull;
        if (n.has_arg) {
          base::Result<const Value*> v = Eval(n.expr, dot);
          if (!v.ok()) return fail(v.error().Message());
          arg = *v;
        }
        return Run(*it->second, *arg, out, depth + 1);
      }
    }
    return {};
  }

  base::Result<const Value*> Eval(const Expr& e, const Value& dot) {
    switch (e.kind) {
      case Expr::Kind::kDot:
        return &dot;
      case Expr::Kind::kField: {
        const Value* cur = e.from_root ? &root_ : &dot;
        for (const std::string& key : e.path) {
          if (!cur->is_object()) return base::Errorf("cannot read {} of a {}", key, KindName(*cur));
          const Value* next = cur->Find(key);
          if (next == nullptr) return base::Errorf("no entry for key {}", base::Quote(key));
          cur = next;
        }
        return cur;
      }
      case Expr::Kind::kString:
        return Keep(Value(e.text));
      case Expr::Kind::kBool:
        return Keep(Value(e.flag));
      case Expr::Kind::kNumber:
        return Keep(Value::Number(e.text));
      case Expr::Kind::kCall:
        return Call(e, dot);
    }
    return base::Error::New("bad expression");
  }

  base::Result<const Value*> Call(const Expr& e, const Value& dot) {
    if (e.text == "not") {
      const Value* v = TRY(Eval(e.args[0], dot));
      return Keep(Value(!Truth(*v)));
    }
    if (e.text == "and" || e.text == "or") {
      // Like the shell's && and ||: the deciding value, evaluating no further than needed.
      const Value* v = nullptr;
      for (const Expr& arg : e.args) {
        v = TRY(Eval(arg, dot));
        if (Truth(*v) != (e.text == "and")) break;
      }
      return v;
    }
    const Value* a = TRY(Eval(e.args[0], dot));
    const Value* b = TRY(Eval(e.args[1], dot));
    if (!Comparable(*a) || !Comparable(*b)) {
      return base::Errorf("{} cannot compare a {} with a {}", e.text, KindName(*a), KindName(*b));
    }
    bool equal = *a == *b;
    if (a->is_number() && b->is_number()) equal = a->as_double() == b->as_double();
    return Keep(Value(e.text == "eq" ? equal : !equal));
  }

  const Value* Keep(Value v) {
    temps_.push_back(std::move(v));
    return &temps_.back();
  }

  const std::map<std::string, std::shared_ptr<const engine::Template>, std::less<>>& set_;
  const Value& root_;
  std::deque<Value> temps_;
};

}  // namespace

Templates::Templates() = default;
Templates::~Templates() = default;
Templates::Templates(Templates&&) noexcept = default;
Templates& Templates::operator=(Templates&&) noexcept = default;

base::Error Templates::Parse(std::string_view file, std::string_view name, std::string_view text) {
  std::vector<Item> items = TRY(Lexer(file, text).Run());
  Parser::Output parsed = TRY(Parser(file, std::move(items)).Run());
  std::vector<std::pair<std::string, List>> add;
  if (!name.empty()) add.emplace_back(std::string(name), std::move(parsed.top));
  for (auto& d : parsed.defines) add.push_back(std::move(d));
  for (size_t i = 0; i < add.size(); ++i) {
    bool twice = templates_.contains(add[i].first);
    for (size_t j = 0; j < i; ++j) twice = twice || add[j].first == add[i].first;
    if (twice) return base::Errorf("{}: template {} defined twice", file, base::Quote(add[i].first));
  }
  for (auto& [n, body] : add) {
    auto entry = std::make_shared<engine::Template>();
    entry->file = std::string(file);
    entry->body = std::move(body);
    templates_.emplace(n, std::move(entry));
  }
  return {};
}

base::Result<std::string> Templates::Execute(std::string_view name, const Value& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return base::Errorf("no template {}", base::Quote(name));
  std::string out;
  Executor run(templates_, data);
  if (base::Error e = run.Run(*it->second, data, out, 0)) return e;
  return out;
}

bool Templates::Has(std::string_view name) const { return templates_.contains(name); }

}  // namespace domain::prompts
