/*
 * Turns C++ source text into the messages it can print, and documentation into the entries that
 * should name them. Lex makes tokens, CollectConstants gathers the literals bound to constants,
 * and Parser reads string expressions into alternatives, that is, lists of text pieces and holes.
 * FindMessages lexes each source before it parses the first one, so that a constant may stand in a
 * later source than its use. On the documentation side, TableFirstCells, ManSectionTags and
 * TextSectionTags pull out the entries, and Names matches a message against one of them by a
 * regular expression.
 */
#include "tests/docs/message_literals.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <regex>
#include <set>

namespace docs {

namespace {

// Keywords are kIdent too; numbers and character literals are kOther, which no string expression
// reads as text.
enum class Kind { kIdent, kString, kPunct, kOther };

struct Token {
  Kind kind;
  std::string text;  // a string literal's value, escapes decoded
  int line;
};

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The value of the escape at s[i] (just after the backslash); advances i past it.
void DecodeEscape(std::string_view s, std::size_t& i, std::string& out) {
  const char c = s[i++];
  switch (c) {
    case 'n':
      out += '\n';
      return;
    case 't':
      out += '\t';
      return;
    case 'r':
      out += '\r';
      return;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Takes at most three octal digits, the first being c: \101 gives 1, then 8, then 65, the
      // letter A.
      int v = c - '0';
      for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k)
        v = v * 8 + (s[i++] - '0');
      out += static_cast<char>(v);
      return;
    }
    case 'x': {
      // A hexadecimal escape has no limit on its digits, as in C++: \x41 gives 4, then 4 * 16 + 1
      // = 65.
      int v = 0;
      while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 16 + std::stoi(std::string(1, s[i++]), nullptr, 16);
      }
      out += static_cast<char>(v);
      return;
    }
    default:
      out += c;
      return;  // \\ \" \' \? and the rest stand for themselves
  }
}

// One pass from left to right. Comments and preprocessor lines give no token, and an unterminated
// comment or literal runs to the end of the text instead of failing.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> tokens;
  int line = 1;
  // True while only blanks have been seen on the current line, since a # opens a preprocessor line
  // only there.
  bool lineStart = true;
  std::size_t i = 0;
  // Block comments and raw strings are jumped over in one step, so the line feeds inside them have
  // to be added to the line number separately.
  auto count = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) line += s[k] == '\n';
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      lineStart = true;
      continue;
    }
    // Leaves lineStart as it is, so that an indented # still begins a preprocessor line.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#' && lineStart) {  // a preprocessor line, with its continuations
      while (i < s.size() && s[i] != '\n') {
        // Steps over the backslash here and the line feed below, so the loop goes on into the
        // continuation line. The line feed that ends the directive is left for the main loop to
        // count.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    lineStart = false;
    if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      count(i, stop);
      i = stop;
      continue;
    }
    if (IdentChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IdentChar(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      // An encoding prefix belongs to the literal after it.
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      // A word such as u or R is a prefix only when the quote follows at once; otherwise it is an
      // ordinary identifier. A prefix that is not raw leaves i on the quote and falls through to
      // the literal code below.
      if (j < s.size() && s[j] == '"' && (prefix || raw)) {
        i = j;
        if (raw) {
          // An unterminated literal runs to the end of the text.
          const std::size_t open = std::min(s.find('(', i), s.size());
          // The delimiter between the quote and the parenthesis has to come back at the end: for
          // R"ab(text)ab" the closing mark is )ab" and a plain )" inside the text does not end it.
          const std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
          const std::size_t end = std::min(s.find(close, open), s.size());
          tokens.push_back(
              {Kind::kString,
               std::string(s.substr(std::min(open + 1, end), end - std::min(open + 1, end))),
               line});
          count(i, end);
          i = std::min(end + close.size(), s.size());
          continue;
        }
      } else {
        tokens.push_back({std::isdigit(static_cast<unsigned char>(c)) ? Kind::kOther : Kind::kIdent,
                          std::string(word), line});
        i = j;
        // A digit separator (1'000) is no character literal.
        while (tokens.back().kind == Kind::kOther && i < s.size() && s[i] == '\'' &&
               i + 1 < s.size() && IdentChar(s[i + 1])) {
          for (++i; i < s.size() && IdentChar(s[i]);) ++i;
        }
        continue;
      }
    }
    if (s[i] == '"' || s[i] == '\'') {
      const char quote = s[i++];
      std::string value;
      while (i < s.size() && s[i] != quote) {
        if (s[i] == '\\') {
          ++i;
          DecodeEscape(s, i, value);
        } else {
          value += s[i++];
        }
      }
      // Steps over the closing quote. After an unterminated literal this leaves i beyond the size,
      // which ends the outer loop.
      ++i;
      tokens.push_back({quote == '"' ? Kind::kString : Kind::kOther, value, line});
      continue;
    }
    // These stay whole so that their halves are not mistaken for other operators: += must not look
    // like the + that joins operands, and Operand looks for :: and -> as single tokens.
    static constexpr std::string_view kPairs[] = {"::", "->", "<<", "+=", "==", "!=", "&&", "||"};
    std::string punct(1, c);
    for (auto pair : kPairs) {
      if (s.substr(i, 2) == pair) punct = pair;
    }
    tokens.push_back({Kind::kPunct, punct, line});
    i += punct.size();
  }
  return tokens;
}

// An index beyond the end is simply false, so callers can look ahead without a test of their own.
// The kind is compared too, so a literal "+" is not taken for the operator.
bool Is(const std::vector<Token>& t, std::size_t i, std::string_view punct) {
  return i < t.size() && t[i].kind == Kind::kPunct && t[i].text == punct;
}

// The index just past the bracket that closes the one at t[i].
std::size_t SkipGroup(const std::vector<Token>& t, std::size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i].kind != Kind::kPunct) continue;
    const std::string& p = t[i].text;
    if (p == "(" || p == "[" || p == "{") ++depth;
    if ((p == ")" || p == "]" || p == "}") && --depth == 0) return i + 1;
  }
  return t.size();
}

// A piece's alternatives: a constant bound in more than one place is each of its values.
using Alternatives = std::vector<std::vector<Piece>>;

struct Sink {
  std::string_view name;
  int argument;  // the argument that holds the text; -1 for PathErrorText's composite
};
constexpr Sink kSinks[] = {{"Fail", 0},  {"Print", 0},   {"WriteError", 0},
                           {"fputs", 0}, {"fprintf", 1}, {"PathErrorText", -1}};

const Sink* SinkNamed(std::string_view name) {
  for (const Sink& sink : kSinks) {
    if (sink.name == name) return &sink;
  }
  return nullptr;
}

// Every pairing of a left and a right alternative, left ones outermost: 2 and 3 alternatives give
// 6. An empty list on either side gives an empty result, so "no text" has to be one alternative
// without pieces.
Alternatives Join(const Alternatives& a, const Alternatives& b) {
  Alternatives out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      auto joined = x;
      joined.insert(joined.end(), y.begin(), y.end());
      out.push_back(std::move(joined));
    }
  }
  return out;
}

// The value of an expression that cannot be read: one alternative holding a single hole, so
// joining it does not change the number of alternatives.
const Alternatives kHole = {{Piece{true, ""}}};

// A format's conversions (%s, %d, %02x) as holes.
Alternatives Conversions(const Alternatives& formats) {
  static const std::regex kConversion("%[-+ #0-9.]*[a-zA-Z]");
  Alternatives out;
  for (const auto& format : formats) {
    std::vector<Piece> pieces;
    for (const Piece& p : format) {
      if (p.hole) {
        pieces.push_back(p);
        continue;
      }
      std::size_t from = 0;
      for (std::sregex_iterator it(p.text.begin(), p.text.end(), kConversion), last; it != last;
           ++it) {
        pieces.push_back({false, p.text.substr(from, it->position() - from)});
        pieces.push_back({true, ""});
        from = it->position() + it->length();
      }
      pieces.push_back({false, p.text.substr(from)});
    }
    out.push_back(std::move(pieces));
  }
  return out;
}

// A recursive reader over one token list: Expression reads operands, Operand may meet a call, and
// the call reads its arguments through Expression again. Positions travel as indices and out
// parameters, so the object itself does not change. It keeps references, so the tokens and
// constants must outlive it.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens,
         const std::map<std::string, std::vector<std::string>>& constants)
      : t_(tokens), constants_(constants) {}

  // The string expression that starts at t[i]: operands joined by "+". Sets `end` past it.
  Alternatives Expression(std::size_t i, std::size_t& end) const {
    // Here i is both the start, passed by value, and the out parameter, so each Operand call moves
    // i to the token after the operand it read.
    Alternatives result = Operand(i, i);
    while (Is(t_, i, "+")) result = Join(result, Operand(i + 1, i));
    end = i;
    return result;
  }

  // The message of a sink call whose name is t[i]; `t[i + 1]` is its "(".
  Alternatives Call(const Sink& sink, std::size_t i,
                    std::set<std::size_t>* starts = nullptr) const {
    std::size_t close;
    const auto args = Arguments(i + 1, close);
    // Records each argument's start, including those this sink does not print, so that
    // FindMessages does not try a literal there again under its second rule.
    if (starts != nullptr) starts->insert(args.begin(), args.end());
    // The n-th argument's alternatives. A missing or empty argument is a hole: for Fail() the only
    // start equals close.
    auto arg = [&](std::size_t n) {
      std::size_t end;
      return n < args.size() && args[n] < close ? Expression(args[n], end) : kHole;
    };
    if (sink.name == "fprintf") return Conversions(arg(1));
    if (sink.argument >= 0) return arg(static_cast<std::size_t>(sink.argument));
    // The path between the two texts is a hole whatever the second argument is, even a literal.
    Alternatives out = Join(arg(0), {{Piece{false, " "}, Piece{true, ""}, Piece{false, ": "}}});
    return Join(out, arg(2));
  }

 private:
  // Where each argument of the call whose "(" is t[open] starts; `close` gets the index of its
  // ")", or the end of the text when nothing closes it.
  std::vector<std::size_t> Arguments(std::size_t open, std::size_t& close) const {
    close = SkipGroup(t_, open);
    // SkipGroup gives the index after the closing bracket, so one step back lands on it.
    if (close <= t_.size() && Is(t_, close - 1, ")")) --close;
    std::vector<std::size_t> args = {open + 1};
    for (std::size_t k = open + 1; k < close;) {
      // Nested groups are skipped whole, so the commas in them do not split: f(a, g(b, c)) has two
      // arguments, starting at a and at g.
      if (Is(t_, k, "(") || Is(t_, k, "[") || Is(t_, k, "{")) {
        k = SkipGroup(t_, k);
      } else if (Is(t_, k, ",")) {
        // The argument starts after the comma. After a trailing comma that is close itself, which
        // is why callers compare a start with close before they read it.
        args.push_back(++k);
      } else {
        ++k;
      }
    }
    return args;
  }

  // Another function's call in a message: its arguments' texts in order, holes between them,
  // since how it joins them is its own affair (a helper of PathErrorText's kind, for one).
  Alternatives OtherCall(std::size_t open) const {
    std::size_t close;
    // One alternative without pieces, the neutral start for Join; an empty list would leave
    // nothing to join to.
    Alternatives out = {{}};
    for (std::size_t start : Arguments(open, close)) {
      if (start >= close) continue;
      std::size_t end;
      out = Join(Join(out, Expression(start, end)), kHole);
    }
    return out;
  }

 private:
  // Tries literals, then a name with what hangs on it, then a group in parentheses; any other
  // token is a hole of its own. The out parameter gets the index after what was read.
  Alternatives Operand(std::size_t i, std::size_t& end) const {
    if (i < t_.size() && t_[i].kind == Kind::kString) {
      std::string text;
      for (; i < t_.size() && t_[i].kind == Kind::kString; ++i) text += t_[i].text;
      end = i;
      return {{Piece{false, text}}};
    }
    if (i < t_.size() && t_[i].kind == Kind::kIdent) {
      // The whole chain decides whether this is std::string or a constant, while a sink is known
      // by its last part alone, so log::Fail( counts as Fail.
      std::string chain = t_[i].text;
      std::string last = chain;
      std::size_t j = i + 1;
      while ((Is(t_, j, "::") || Is(t_, j, ".") || Is(t_, j, "->")) && j + 1 < t_.size() &&
             t_[j + 1].kind == Kind::kIdent) {
        chain += t_[j].text + t_[j + 1].text;
        last = t_[j + 1].text;
        j += 2;
      }
      Alternatives result = kHole;
      if (Is(t_, j, "(")) {
        if (const Sink* sink = SinkNamed(last)) {
          // Call expects the index of the name just before the parenthesis, which is j - 1 even
          // for a qualified name.
          result = Call(*sink, j - 1);
        } else if (chain == "std::string" || chain == "std::string_view") {
          std::size_t ignored;
          // Only the first argument is read. Its end is not needed, because SkipGroup below moves
          // past the whole call.
          result = Expression(j + 1, ignored);
        } else {
          result = OtherCall(j);
        }
        j = SkipGroup(t_, j);
      } else if (auto it = constants_.find(chain); it != constants_.end()) {
        // Replaces the default hole by one alternative for each value. The list is not empty,
        // since CollectConstants makes an entry only when it has a value to put in.
        result.clear();
        for (const auto& value : it->second) result.push_back({Piece{false, value}});
      }
      // Whatever follows (a member, a call, an index) makes the operand's value a hole.
      bool more = false;
      // For Text(x).c_str() this passes the dot and the name, then the brackets, and the text read
      // for Text(x) is given up for a hole. In names[0] the index does the same.
      while (Is(t_, j, "(") || Is(t_, j, "[") || Is(t_, j, ".") || Is(t_, j, "->")) {
        more = true;
        j = Is(t_, j, "(") || Is(t_, j, "[") ? SkipGroup(t_, j) : j + 2;
      }
      end = j;
      return more ? kHole : result;
    }
    if (Is(t_, i, "(")) {
      // A group, a choice (`a ? "x" : "y"`) among them: its literals in order, holes between.
      end = SkipGroup(t_, i);
      std::vector<Piece> pieces = {Piece{true, ""}};
      // Each token that is not a literal adds a hole, and Tidy merges neighbours, so (a ? "x" :
      // "y") ends up as <...>x<...>y<...>. The bound leaves out the closing parenthesis.
      for (std::size_t k = i + 1; k + 1 < end; ++k) {
        pieces.push_back(t_[k].kind == Kind::kString ? Piece{false, t_[k].text} : Piece{true, ""});
      }
      pieces.push_back(Piece{true, ""});
      return {pieces};
    }
    end = i < t_.size() ? i + 1 : i;
    return kHole;
  }

  const std::vector<Token>& t_;
  const std::map<std::string, std::vector<std::string>>& constants_;
};

// `name = "..."`, `name[] = "..."`, `name{"..."}` followed by the end of the declaration.
void CollectConstants(const std::vector<Token>& t,
                      std::map<std::string, std::vector<std::string>>& out) {
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    // Constants are named kName; a variable of another name may hold anything by the time it is
    // used.
    const std::string& name = t[i].text;
    if (t[i].kind != Kind::kIdent || name.size() < 2 || name[0] != 'k' ||
        !std::isupper(static_cast<unsigned char>(name[1]))) {
      continue;
    }
    std::size_t j = i + 1;
    if (Is(t, j, "[") && Is(t, j + 1, "]")) j += 2;
    if (!Is(t, j, "=") && !Is(t, j, "{")) continue;
    std::string value;
    std::size_t k = j + 1;
    for (; k < t.size() && t[k].kind == Kind::kString; ++k) value += t[k].text;
    // Needs at least one literal and then the end of the initializer, so kName = "a" + x is not
    // recorded with only part of its value.
    if (k == j + 1 || !(Is(t, k, ";") || Is(t, k, "}") || Is(t, k, ","))) continue;
    auto& values = out[t[i].text];
    // The map gathers values over the sources. Equal ones are kept once, since each value
    // multiplies the alternatives of an expression that uses the constant.
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  }
}

// Adjacent texts as one piece, the line's ends trimmed.
std::vector<Piece> Tidy(const std::vector<Piece>& pieces) {
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    // An empty text left in place would keep the holes on its two sides from merging.
    if (!p.hole && p.text.empty()) continue;
    if (!out.empty() && out.back().hole == p.hole) {
      out.back().text += p.text;
    } else {
      out.push_back(p);
    }
  }
  // Neighbouring pieces differ in kind by now, so once a text of nothing but line feeds is
  // removed, a hole or nothing is last and the loop stops.
  while (!out.empty() && !out.back().hole && out.back().text.ends_with('\n')) {
    out.back().text.pop_back();
    if (out.back().text.empty()) out.pop_back();
  }
  return out;
}

bool HasLetter(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    for (char c : p.text) {
      // Bytes from 0x80 up count as letters, so a message written wholly in non-ASCII UTF-8 is
      // still a message.
      if (std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
        return true;
    }
  }
  return false;
}

// Expects tidied pieces: "rsa" + std::string(": ") passes only because Tidy has made one text of
// the two. A message that starts with a hole has no prefix, and the blank after the colon is
// required.
bool CallerPrefix(const std::vector<Piece>& pieces) {
  static const std::regex kPrefix("^[A-Za-z][A-Za-z0-9_]*: ");
  return !pieces.empty() && !pieces[0].hole && std::regex_search(pieces[0].text, kPrefix);
}

// Each run of white space becomes one blank, with none at either end: " a \n b " gives "a b".
std::string Squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string Message::Shown() const {
  std::string out;
  for (const Piece& p : pieces) out += p.hole ? "<...>" : p.text;
  return out;
}

std::vector<Message> FindMessages(const std::vector<Source>& sources) {
  std::vector<std::vector<Token>> lexed;
  std::map<std::string, std::vector<std::string>> constants;
  for (const Source& source : sources) {
    lexed.push_back(Lex(source.text));
    CollectConstants(lexed.back(), constants);
  }
  std::vector<Message> found;
  std::set<std::string> seen;
  // Applies the filters and keeps the first message of each shown form across the sources. Within
  // a source the sink calls come first, so the result is not in line order.
  auto add = [&](const Alternatives& alternatives, const Source& source, int line,
                 bool needPrefix) {
    for (const auto& raw : alternatives) {
      Message m{Tidy(raw), source.name, line};
      if (!HasLetter(m.pieces) || (needPrefix && !CallerPrefix(m.pieces))) continue;
      if (seen.insert(m.Shown()).second) found.push_back(std::move(m));
    }
  };
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const auto& t = lexed[f];
    const Parser parser(t, constants);
    // Rule 1 first: the arguments of a sink call are its message alone.
    std::set<std::size_t> arguments;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // A declaration has this shape too, but Fail(const std::string& text) reads as a bare hole,
      // which HasLetter drops.
      if (t[i].kind != Kind::kIdent || !Is(t, i + 1, "(")) continue;
      if (const Sink* sink = SinkNamed(t[i].text)) {
        add(parser.Call(*sink, i, &arguments), sources[f], t[i].line, false);
      }
    }
    // Rule 2, from each literal that begins an expression.
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != Kind::kString || arguments.contains(i)) continue;
      // A literal after another literal or after + continues an expression and cannot be its first
      // text.
      if (i > 0 && (t[i - 1].kind == Kind::kString || Is(t, i - 1, "+"))) continue;
      std::size_t end;
      add(parser.Expression(i, end), sources[f], t[i].line, true);
    }
  }
  return found;
}

// Builds one pattern from the pieces: "rsa: ", a hole and " bits" give rsa:.*bits. Squeezing each
// text trims its edge blanks, so the hole takes them up. Squeezing the entry also turns its line
// feeds into blanks, which matters because the dot does not match a line feed. The search accepts
// other text around the message.
bool Names(const Message& message, std::string_view entry) {
  std::string pattern;
  for (const Piece& p : message.pieces) {
    if (p.hole) {
      pattern += ".*";
      continue;
    }
    for (char c : Squeezed(p.text)) {
      // Punctuation with a meaning in a pattern is escaped, so (2048) in a message matches those
      // very characters.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  return std::regex_search(Squeezed(entry), std::regex(pattern));
}

std::vector<std::string> TableFirstCells(std::string_view markdown, std::string_view heading) {
  std::vector<std::string> cells;
  const std::string head = "## " + std::string(heading) + "\n";
  std::size_t at = markdown.find(head);
  if (at == std::string_view::npos) return cells;
  at += head.size();
  // The blank after ## is part of the search, so a ### heading does not end the section.
  const std::size_t stop = markdown.find("\n## ", at);
  std::string_view section = markdown.substr(at, stop == std::string_view::npos ? stop : stop - at);
  std::vector<std::string_view> rows;
  while (!section.empty()) {
    const std::size_t nl = section.find('\n');
    std::string_view line = section.substr(0, nl);
    // The last line may lack a line feed; then the whole rest is removed, since npos + 1 would be
    // 0 and the loop would not end.
    section.remove_prefix(nl == std::string_view::npos ? section.size() : nl + 1);
    if (line.starts_with("|")) rows.push_back(line);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool rule = rows[r].starts_with("|--") || rows[r].starts_with("|:-");
    // A header is known only by the rule in the next row. The rows of several tables in the
    // section share one list, and each header is still followed by its own rule there.
    const bool header =
        r + 1 < rows.size() && (rows[r + 1].starts_with("|--") || rows[r + 1].starts_with("|:-"));
    if (rule || header) continue;
    std::string cell;
    for (std::size_t k = 1; k < rows[r].size() && rows[r][k] != '|'; ++k) {
      // An escaped bar belongs to the cell and does not end it: a\|b gives a|b.
      if (rows[r][k] == '\\' && k + 1 < rows[r].size() && rows[r][k + 1] == '|') {
        cell += '|';
        ++k;
      } else if (rows[r][k] != '`') {
        cell += rows[r][k];
      }
    }
    cells.push_back(Squeezed(cell));
  }
  return cells;
}

namespace {

// The lines at the least indent of `lines` that stand above an indented body, in runs: a run of
// such lines is a list of tags for the one body below it.
std::vector<std::string> TagsAboveBodies(const std::vector<std::string>& lines) {
  auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  std::vector<std::string> tags;
  std::size_t sectionIndent = std::string::npos;
  for (const auto& l : lines) {
    // A line of blanks alone has the indent npos, which cannot lower the minimum.
    if (!l.empty()) sectionIndent = std::min(sectionIndent, indent(l));
  }
  std::vector<std::string> run;
  for (const auto& l : lines) {
    if (l.find_first_not_of(' ') == std::string::npos) {
      // A blank line parts the lines above it from any body below, so they are plain text and not
      // tags.
      run.clear();
    } else if (indent(l) == sectionIndent) {
      run.push_back(Squeezed(l));
    } else {
      // The first body line turns the run into tags; further body lines add nothing, as the run is
      // then empty. Two lines at indent 2 above one at indent 6 give two tags, and a run with no
      // body below gives none.
      tags.insert(tags.end(), run.begin(), run.end());
      run.clear();
    }
  }
  return tags;
}

// The results are views into the text, which must outlive them. A line feed at the very end does
// not add an empty last line, while empty lines in between are kept.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

bool Underline(std::string_view line) {
  return !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> ManSectionTags(std::string_view rendered, std::string_view section) {
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string_view line : Lines(rendered)) {
    // Any line that starts in the first column counts as a heading, so the first such line after
    // the section ends it.
    const bool heading = !line.empty() && !std::isspace(static_cast<unsigned char>(line[0]));
    if (heading) {
      if (inside) break;
      inside = line == section;
      continue;
    }
    if (inside) lines.emplace_back(line);
  }
  return TagsAboveBodies(lines);
}

std::vector<std::string> TextSectionTags(std::string_view text, std::string_view heading) {
  const std::vector<std::string_view> all = Lines(text);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool headed = i + 1 < all.size() && Underline(all[i + 1]);
    if (headed) {
      if (inside) break;
      inside = all[i] == heading;
      // Skips the dashes along with the heading. Taken as content, they would set the least indent
      // to 0 and make the indented tags look like bodies.
      ++i;
      continue;
    }
    if (inside) lines.emplace_back(all[i]);
  }
  return TagsAboveBodies(lines);
}

}  // namespace docs
