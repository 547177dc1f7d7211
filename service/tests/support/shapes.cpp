/*
 * Compares JSON answers, and the shape tables of a Markdown file, with exported TypeScript
 * declarations. Lexer and Parser turn a declaration into a tree of TsType nodes when its name is
 * first needed, and ShapeCheck caches the tree. check() walks a value along such a tree and
 * collects mismatches in `faults` instead of stopping, while noting which named shapes and
 * optional fields it met. check_optional_fields_written() and check_readme() judge by those notes,
 * so they belong after the check() calls. Text the readers cannot parse raises an exception
 * instead of a fault.
 */
#include "support/shapes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace lunaro::testing {
namespace {

using nlohmann::json;
using Kind = TsType::Kind;

// For simple types and references the name is what text() prints; for an opaque type it is the
// wording the fault message shows.
std::shared_ptr<TsType> make(Kind kind, std::string name = {}) {
  auto t = std::make_shared<TsType>();
  t->kind = kind;
  t->name = std::move(name);
  return t;
}

// A default token is an `end`, so a parser that has not advanced yet sees the end of the source.
struct Token {
  enum Kind { ident, string, number, punct, end } kind = end;
  std::string text;
};

// Splits TypeScript source into tokens, starting at any byte offset. It holds only a view, so the
// source text must outlive it.
class Lexer {
 public:
  Lexer(std::string_view src, size_t pos) : src_(src), pos_(pos) {}

  // At the end of the source this keeps returning `end` tokens, so a caller may read past the last
  // token without harm.
  Token next() {
    skip_blanks();
    if (pos_ >= src_.size()) return {Token::end, "end of file"};
    char c = src_[pos_];
    // The cast matters for bytes above 127, such as UTF-8 text: passing a negative char to
    // isalnum() is undefined.
    auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$'; };
    if (word(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = pos_;
      while (pos_ < src_.size() && word(src_[pos_])) ++pos_;
      return {Token::ident, std::string(src_.substr(start, pos_ - start))};
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = pos_;
      while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '.')) ++pos_;
      return {Token::number, std::string(src_.substr(start, pos_ - start))};
    }
    if (c == '\'' || c == '"') {
      std::string text;
      for (++pos_; pos_ < src_.size() && src_[pos_] != c; ++pos_) {
        // The backslash is dropped and the character after it kept, so an escaped quote does not
        // close the string: 'it\'s' gives it's.
        if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) ++pos_;
        text += src_[pos_];
      }
      ++pos_;
      return {Token::string, text};
    }
    // Punctuation comes one character at a time, so `=>` would arrive as two tokens.
    // Parser::punct() relies on this when it compares only the first character.
    ++pos_;
    return {Token::punct, std::string(1, c)};
  }

  // Counts the newlines before the read position, which stands just after the newest token. It
  // rescans from the start of the text, which is cheap enough because the parser asks only when it
  // fails.
  int line() const {
    int n = 1;
    for (size_t i = 0; i < pos_ && i < src_.size(); ++i) n += src_[i] == '\n';
    return n;
  }

 private:
  void skip_blanks() {
    while (pos_ < src_.size()) {
      if (std::isspace(static_cast<unsigned char>(src_[pos_]))) {
        ++pos_;
      } else if (src_.substr(pos_, 2) == "//") {
        pos_ = src_.find('\n', pos_);
        if (pos_ == std::string_view::npos) pos_ = src_.size();
      } else if (src_.substr(pos_, 2) == "/*") {
        size_t end = src_.find("*/", pos_ + 2);
        // An unclosed comment swallows the rest of the source, so the next token is `end`.
        pos_ = end == std::string_view::npos ? src_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::string_view src_;
  size_t pos_;
};

// Reads one declaration, or one type written in a test, from `pos` on.
class Parser {
 public:
  // Loads the first token. From here on token_ is always the next unread one, and each parsing
  // method leaves it just past what it consumed.
  Parser(std::string_view src, size_t pos, std::string source) : lexer_(src, pos), source_(std::move(source)) {
    advance();
  }

  // Starts at the word `export`. The declared name is read but not kept, since the caller looked
  // the declaration up by it. Nothing after the declaration is examined, so the rest of the file
  // may hold syntax this parser does not know.
  std::shared_ptr<TsType> declaration() {
    expect_word("export");
    if (word("interface")) {
      advance();
      std::string name = take_name();
      if (punct('<')) fail("generic interfaces are not read");
      auto body = make(Kind::object);
      std::vector<std::shared_ptr<TsType>> bases;
      if (word("extends")) {
        do {
          advance();
          bases.push_back(make(Kind::ref, take_name()));
        } while (punct(','));
      }
      expect('{');
      body->fields = members();
      if (bases.empty()) return body;
      // Inheritance becomes an intersection with the bases first: `interface A extends B, C { d:
      // string }` gives B & C & { d: string }. The bases stay references and are resolved later,
      // so they may be declared in another file.
      auto all = make(Kind::intersection);
      all->items = std::move(bases);
      all->items.push_back(body);
      return all;
    }
    expect_word("type");
    take_name();
    if (punct('<')) fail("generic aliases are not read");
    expect('=');
    return type();
  }

  // For a type written as a string, where leftover text means a mistake: `Night]` fails here
  // instead of being read as `Night`.
  std::shared_ptr<TsType> whole_type() {
    auto t = type();
    if (token_.kind != Token::end) fail("more after the type");
    return t;
  }

 private:
  // Unions bind loosest, so `A | B & C` becomes a union of A and the intersection of B and C. A
  // type without a bar is returned unwrapped, so a union node has at least two items unless a
  // leading bar is followed by one type.
  std::shared_ptr<TsType> type() {
    // A leading bar is allowed, as in unions written with one member per line.
    if (punct('|')) advance();
    auto first = joined('&', Kind::intersection);
    if (!punct('|')) return first;
    auto u = make(Kind::union_);
    u->items.push_back(first);
    while (punct('|')) {
      advance();
      u->items.push_back(joined('&', Kind::intersection));
    }
    return u;
  }

  // Reads operands separated by `op`, and adds a node of `kind` only when at least one operator is
  // present.
  std::shared_ptr<TsType> joined(char op, Kind kind) {
    auto first = postfix();
    if (!punct(op)) return first;
    auto all = make(kind);
    all->items.push_back(first);
    while (punct(op)) {
      advance();
      all->items.push_back(postfix());
    }
    return all;
  }

  // Suffixes wrap from left to right, so `string[][]` becomes an array whose item is an array of
  // strings.
  std::shared_ptr<TsType> postfix() {
    auto t = primary();
    while (punct('[')) {
      advance();
      if (punct(']')) {
        advance();
        auto a = make(Kind::array);
        a->items.push_back(t);
        t = a;
      } else {
        // The index of `T['key']` is parsed only to step over it. The result is opaque, which
        // check_value() reports as a fault rather than accepting any value.
        type();
        expect(']');
        t = make(Kind::opaque, "an indexed access type");
      }
    }
    return t;
  }

  std::shared_ptr<TsType> primary() {
    if (punct('{')) {
      advance();
      auto o = make(Kind::object);
      o->fields = members();
      return o;
    }
    if (punct('(')) {
      advance();
      // Parentheses leave no node of their own; the nesting of the tree keeps the grouping, so `(A
      // | B)[]` is an array whose item is the union.
      auto t = type();
      expect(')');
      return t;
    }
    if (token_.kind == Token::string || token_.kind == Token::number) {
      auto t = make(Kind::literal);
      // Literals are stored as JSON values, so that check_value() can compare them directly with
      // the answer.
      t->value = token_.kind == Token::string ? json(token_.text) : json::parse(token_.text);
      advance();
      return t;
    }
    if (token_.kind != Token::ident) fail("a type");
    std::string name = token_.text;
    advance();
    static const std::map<std::string, Kind> simple = {{"string", Kind::string},     {"number", Kind::number},
                                                       {"boolean", Kind::boolean},   {"null", Kind::null},
                                                       {"undefined", Kind::undefined}};
    if (auto it = simple.find(name); it != simple.end()) return make(it->second, name);
    if (name == "true" || name == "false") {
      auto t = make(Kind::literal);
      t->value = name == "true";
      return t;
    }
    if (name == "any" || name == "unknown") return make(Kind::opaque, name);
    if (name == "typeof") {
      take_name();
      while (punct('.')) {
        advance();
        take_name();
      }
      return make(Kind::opaque, "a typeof type");
    }
    if (name == "Record" || name == "Partial" || name == "Array") {
      expect('<');
      // The argument order is what the later code relies on: items[0] is the key type and items[1]
      // the value type of a Record, while Partial and Array have only items[0]. Array<T> thus has
      // the same form as T[].
      auto t = make(name == "Record" ? Kind::record : name == "Partial" ? Kind::partial : Kind::array, name);
      t->items.push_back(type());
      if (name == "Record") {
        expect(',');
        t->items.push_back(type());
      }
      expect('>');
      return t;
    }
    // Refused here because a plain reference would drop the type arguments or the qualifier and
    // could then match the wrong declaration.
    if (punct('<') || punct('.')) fail("generic and qualified type names are not read");
    return make(Kind::ref, name);
  }

  // Expects the opening brace to be consumed already, and consumes the closing one.
  std::vector<TsField> members() {
    std::vector<TsField> fields;
    while (!punct('}')) {
      if (token_.kind == Token::end) fail("an unclosed {");
      if (word("readonly")) advance();
      if (punct('[')) fail("index signatures are not read");
      if (token_.kind != Token::ident && token_.kind != Token::string) fail("a member name");
      TsField f;
      f.name = token_.text;
      advance();
      if (punct('?')) {
        f.optional = true;
        advance();
      }
      if (punct('(')) fail("methods are not read");
      expect(':');
      f.type = type();
      // Separators are optional, so members divided only by line breaks are read too.
      if (punct(';') || punct(',')) advance();
      fields.push_back(std::move(f));
    }
    advance();
    return fields;
  }

  void advance() { token_ = lexer_.next(); }
  bool punct(char c) const { return token_.kind == Token::punct && token_.text[0] == c; }
  bool word(std::string_view w) const { return token_.kind == Token::ident && token_.text == w; }
  void expect(char c) {
    if (!punct(c)) fail(std::string("'") + c + "'");
    advance();
  }
  void expect_word(std::string_view w) {
    if (!word(w)) fail(std::string(w));
    advance();
  }
  std::string take_name() {
    if (token_.kind != Token::ident) fail("a name");
    std::string name = token_.text;
    advance();
    return name;
  }
  // `wanted` is put after "expected" in the message. The line is that of token_, the token that
  // did not fit.
  [[noreturn]] void fail(const std::string& wanted) const {
    throw std::runtime_error(source_ + ":" + std::to_string(lexer_.line()) + ": expected " + wanted + ", found '" +
                             token_.text + "'");
  }

  Lexer lexer_;
  std::string source_;
  Token token_;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "the number " + v.dump();
  }
}

// Members of `{a, b?, c: {d}}` as the README writes them.
class MemberList {
 public:
  explicit MemberList(std::string_view text) : text_(text) {}

  // Calls itself for a member followed by a colon. In `{a, b?, c: {d}}`, a and b get no members, b
  // is optional and c holds d. A comma must be followed by another name, so a trailing comma
  // fails.
  std::vector<ShapeMember> object() {
    expect('{');
    std::vector<ShapeMember> out;
    if (take('}')) return out;
    do {
      ShapeMember m;
      skip();
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        m.name += text_[pos_++];
      if (m.name.empty()) fail("a member name");
      m.optional = take('?');
      if (take(':')) {
        m.members = object();
        // Tells `c: {}` apart from a bare `c`, which both leave `members` empty; compare() treats
        // the two differently.
        m.has_members = true;
      }
      out.push_back(std::move(m));
    } while (take(','));
    expect('}');
    return out;
  }

  // Rejects text after the closing brace, which object() leaves unread.
  void done() {
    skip();
    if (pos_ != text_.size()) fail("the end");
  }

 private:
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool take(char c) {
    skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("'") + c + "'");
  }
  [[noreturn]] void fail(const std::string& wanted) const {
    throw std::runtime_error("README member list `" + std::string(text_) + "`: expected " + wanted + " at " +
                             std::to_string(pos_));
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Splits a table row at its bars and trims spaces: "| a | b |" gives "a" and "b". The closing bar
// adds no empty cell, because getline() finds nothing after it. A blank cell between bars becomes
// an empty string, which keeps the later columns in place.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  return out;
}

// Removes only the newline, so a carriage return stays on its line. The ShapeCheck constructor
// needs this to work out byte offsets from line lengths.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Binary mode keeps every byte as stored, so offsets into the text match the file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string TsType::text() const {
  auto joined = [&](const char* sep) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? sep : "") + items[i]->text();
    return s;
  };
  switch (kind) {
    case Kind::literal: return value.dump();
    case Kind::array: return items[0]->text() + "[]";
    case Kind::object: {
      std::string s = "{ ";
      for (const auto& f : fields) s += f.name + (f.optional ? "?" : "") + ": " + f.type->text() + "; ";
      return s + "}";
    }
    case Kind::union_: return joined(" | ");
    case Kind::intersection: return joined(" & ");
    case Kind::record: return "Record<" + joined(", ") + ">";
    case Kind::partial: return "Partial<" + joined(", ") + ">";
    default: return name;
  }
}

// Collects the rows of one section, keyed by shape name. The heading must match a whole line,
// hashes included. A row that looks like a shape but cannot be read throws, so that it does not
// silently drop out of the comparison.
std::map<std::string, std::vector<ShapeMember>> read_readme_shapes(const std::string& markdown,
                                                                   const std::string& heading) {
  auto lines = lines_of(markdown);
  auto start = std::find(lines.begin(), lines.end(), heading);
  if (start == lines.end()) throw std::runtime_error("the README has no heading " + heading);
  // The position of the first space is the number of hashes: "## Shapes" gives 2.
  size_t level = heading.find(' ');
  std::map<std::string, std::vector<ShapeMember>> shapes;
  for (auto it = start + 1; it != lines.end(); ++it) {
    size_t hashes = it->find_first_not_of('#');
    // The section ends at a heading of the same or a higher level. For level 2, "## Next" and "#
    // Top" end it, while "### Detail" stays inside.
    if (hashes != 0 && hashes <= level && hashes < it->size() && (*it)[hashes] == ' ') break;
    if (!it->starts_with("| `")) continue;
    // Both cells must be in backticks, which the substr() calls below strip. The minimum of 3
    // characters leaves at least one between them.
    auto c = cells(*it);
    if (c.size() < 2 || c[0].size() < 3 || c[1].size() < 3 || c[1].front() != '`' || c[1].back() != '`')
      throw std::runtime_error("README shape row not read: " + *it);
    std::string name = c[0].substr(1, c[0].size() - 2);
    // The list only views c[1], so it must not outlive this pass of the loop.
    MemberList list(std::string_view(c[1]).substr(1, c[1].size() - 2));
    auto members = list.object();
    // Without this, text left after the member list would go unnoticed.
    list.done();
    if (!shapes.emplace(name, std::move(members)).second) throw std::runtime_error("README lists " + name + " twice");
  }
  return shapes;
}

// Reads the first table that follows the text `after`, up to the first line that does not start
// with a bar. No table, or a header alone, gives an empty list rather than an error.
std::vector<std::string> read_readme_columns(const std::string& markdown, const std::string& after) {
  size_t at = markdown.find(after);
  if (at == std::string::npos) throw std::runtime_error("the README has no " + after);
  auto lines = lines_of(markdown.substr(at));
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("|"); });
  std::vector<std::string> columns;
  if (it == lines.end() || ++it == lines.end()) return columns;  // the header, then the separator row
  for (++it; it != lines.end() && it->starts_with("|"); ++it) {
    std::string first = cells(*it).at(0);
    static const std::regex quoted("`([^`]+)`");
    // One cell may name several columns: "`a`, `b`" adds both a and b.
    for (std::sregex_iterator m(first.begin(), first.end(), quoted), end; m != end; ++m) columns.push_back((*m)[1]);
  }
  return columns;
}

// Indexes where each exported interface or type starts, without parsing it. The pattern is
// anchored to the start of a line, so an indented export is not found.
ShapeCheck::ShapeCheck(std::vector<std::pair<std::string, std::string>> sources) : sources_(std::move(sources)) {
  static const std::regex head(R"(^export\s+(interface|type)\s+([A-Za-z_$][\w$]*))");
  for (const auto& [name, text] : sources_) {
    size_t offset = 0;
    for (const auto& line : lines_of(text)) {
      std::smatch m;
      if (std::regex_search(line, m, head)) decls_[m[2]].push_back({name, offset, m[1] == "interface"});
      // Adds back the newline that lines_of() removed, so that `offset` is the first byte of the
      // next line and Parser can start right at its `export`.
      offset += line.size() + 1;
    }
  }
}

ShapeCheck ShapeCheck::from_files(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files) {
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& f : files) sources.emplace_back(std::filesystem::relative(f, root).string(), read_file(f));
  return ShapeCheck(std::move(sources));
}

// Returns null for a name no source declares, and throws for one declared more than once, since
// either could be meant. Both duplicates and unreadable syntax therefore matter only once a check
// reaches that name.
std::shared_ptr<TsType> ShapeCheck::declared(const std::string& name, std::string* source) {
  auto it = decls_.find(name);
  if (it == decls_.end()) return nullptr;
  if (it->second.size() > 1)
    throw std::runtime_error(name + " is declared twice: in " + it->second[0].source + " and " + it->second[1].source);
  const Decl& d = it->second[0];
  if (source) *source = d.source;
  // An empty entry means not parsed yet. If the parser throws, the entry stays empty and the next
  // request tries again.
  auto& cached = parsed_[name];
  if (!cached) {
    for (const auto& [src, text] : sources_)
      if (src == d.source) cached = Parser(text, d.offset, src).declaration();
  }
  return cached;
}

// Lists the keys when a key type is a closed set of texts: 'a' | 'b' gives a and b. No value means
// the keys are open, as with `string`, and one such union member makes the whole set open.
std::optional<std::vector<std::string>> ShapeCheck::literal_keys(const std::shared_ptr<TsType>& t) {
  switch (t->kind) {
    case Kind::literal:
      if (!t->value.is_string()) return std::nullopt;
      return std::vector<std::string>{t->value.get<std::string>()};
    case Kind::union_: {
      std::vector<std::string> keys;
      for (const auto& item : t->items) {
        auto k = literal_keys(item);
        if (!k) return std::nullopt;
        keys.insert(keys.end(), k->begin(), k->end());
      }
      return keys;
    }
    case Kind::ref:
      // A key type declared elsewhere (a stage name) keys a map.
      if (auto d = declared(t->name)) return literal_keys(d);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Flattens whatever can be seen as an object with known members into one list. No value means the
// type is something else, such as a union, an array or a map with open keys.
std::optional<ShapeCheck::View> ShapeCheck::object_view(const std::shared_ptr<TsType>& t, const std::string& source) {
  switch (t->kind) {
    case Kind::ref: {
      std::string src;
      auto d = declared(t->name, &src);
      if (!d) return std::nullopt;
      auto v = object_view(d, src);
      // Set after the inner call, so the outermost name wins: with `type A = B`, a view reached
      // through A is called A.
      if (v) v->name = t->name;
      return v;
    }
    case Kind::object: {
      View v{"", source, {}};
      for (const auto& f : t->fields) v.members.push_back({f.name, f.optional, f.optional, f.type});
      return v;
    }
    case Kind::intersection: {
      View all{"", source, {}};
      for (const auto& item : t->items) {
        auto v = object_view(item, source);
        if (!v) return std::nullopt;
        // Members of named bases are merged in and the base names dropped, so faults and README
        // rows refer to the derived shape.
        all.members.insert(all.members.end(), v->members.begin(), v->members.end());
      }
      return all;
    }
    case Kind::record: {
      auto keys = literal_keys(t->items[0]);
      if (!keys) return std::nullopt;
      View v{"", source, {}};
      // A Record with a closed key set requires every key, so Record<'a' | 'b', number> counts as
      // { a: number; b: number }.
      for (const auto& k : *keys) v.members.push_back({k, false, false, t->items[1]});
      return v;
    }
    case Kind::partial: {
      auto v = object_view(t->items[0], source);
      // Only `optional` changes. `marked` still tells whether the declaration itself has a `?`, so
      // check_optional_fields_written() does not demand fields that are optional merely through
      // Partial.
      if (v)
        for (auto& m : v->members) m.optional = true;
      return v;
    }
    default: return std::nullopt;
  }
}

// The counterpart of object_view() for Records: it answers only when the keys are open, so a
// Record is handled by one or the other. Partial makes no difference to a map, because no key is
// required anyway.
std::optional<std::shared_ptr<TsType>> ShapeCheck::map_value(const std::shared_ptr<TsType>& t) {
  switch (t->kind) {
    case Kind::record:
      if (literal_keys(t->items[0])) return std::nullopt;
      return t->items[1];
    case Kind::partial: return map_value(t->items[0]);
    case Kind::ref:
      if (auto d = declared(t->name)) return map_value(d);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Finds an object written directly in a member's type, looking through null, undefined and one
// array level: `{ a: string }[] | null` gives the view with a. Two remaining union members give no
// result.
std::optional<ShapeCheck::View> ShapeCheck::inline_object(const std::shared_ptr<TsType>& type, const std::string& source) {
  auto t = type;
  if (t->kind == Kind::union_) {
    std::shared_ptr<TsType> only;
    for (const auto& item : t->items) {
      if (item->kind == Kind::null || item->kind == Kind::undefined) continue;
      if (only) return std::nullopt;
      only = item;
    }
    if (!only) return std::nullopt;
    t = only;
  }
  if (t->kind == Kind::array) t = t->items[0];
  auto v = object_view(t, source);
  // A named type has a README row of its own, so it is not expanded inside another row.
  if (!v || !v->name.empty()) return std::nullopt;
  return v;
}

// `type` is TypeScript text such as `Night[]`, and `where` begins the path shown in fault
// messages. Results add up over calls in faults and seen_.
void ShapeCheck::check(const json& value, const std::string& type, const std::string& where) {
  auto t = Parser(type, 0, "the type " + type).whole_type();
  check_value(value, t, where, type, "web/api", faults, seen_);
}

// `path` locates the value in the answer, while `shape` and `source` say which declaration it is
// measured against. Faults and seen fields go to the passed containers, so that a union can try a
// member without keeping the outcome.
void ShapeCheck::check_value(const json& v, const std::shared_ptr<TsType>& t, const std::string& path,
                             const std::string& shape, const std::string& source, std::vector<std::string>& out,
                             std::set<std::string>& seen) {
  auto wrong = [&] {
    out.push_back(path + ": the service wrote " + describe(v) + " where " + source + " has `" + shape + ": " +
                  t->text() + "`");
  };
  switch (t->kind) {
    case Kind::string:
      if (!v.is_string()) wrong();
      return;
    case Kind::number:
      if (!v.is_number()) wrong();
      return;
    case Kind::boolean:
      if (!v.is_boolean()) wrong();
      return;
    case Kind::null:
      if (!v.is_null()) wrong();
      return;
    case Kind::literal:
      if (v != t->value) wrong();
      return;
    case Kind::undefined:
      // JSON has no undefined, so a value that is present cannot match it.
      return wrong();
    case Kind::opaque:
      out.push_back(path + ": " + source + " types `" + shape + "` as " + t->name + ", which this check cannot read");
      return;
    case Kind::array:
      if (!v.is_array()) return wrong();
      for (size_t i = 0; i < v.size(); ++i)
        check_value(v[i], t->items[0], path + "[" + std::to_string(i) + "]", shape, source, out, seen);
      return;
    case Kind::union_: {
      // The member that takes the value; else the faults against the one member of its kind.
      std::shared_ptr<TsType> same_kind;
      int kinds = 0;
      for (const auto& item : t->items) {
        std::vector<std::string> faults_here;
        // Each trial works on a copy, so optional fields seen in a rejected member do not count.
        // met_ and optional_fields_ are written directly by check_object() and do keep what a
        // rejected trial found.
        std::set<std::string> seen_here = seen;
        check_value(v, item, path, shape, source, faults_here, seen_here);
        if (faults_here.empty()) {
          seen = std::move(seen_here);
          return;
        }
        // Marks members of the same broad form as the value: array for array, object or map for
        // object.
        bool structured = item->kind == Kind::array ? v.is_array()
                                                    : v.is_object() && (object_view(item, source) || map_value(item));
        if (structured) {
          same_kind = item;
          ++kinds;
        }
      }
      // With one such member the check runs again into the real lists, which names the exact
      // field. For `Night | null` and an object lacking a field, the fault is that field rather
      // than the whole union.
      if (kinds == 1) return check_value(v, same_kind, path, shape, source, out, seen);
      return wrong();
    }
    default: break;
  }
  // Tried before the reference is resolved below, because only the reference carries the shape's
  // name.
  if (auto view = object_view(t, source)) {
    if (!v.is_object()) return wrong();
    return check_object(v, *view, path, view->name.empty() ? shape : view->name, out, seen);
  }
  if (auto value = map_value(t)) {
    if (!v.is_object()) return wrong();
    for (const auto& [key, item] : v.items()) check_value(item, *value, path + "." + key, shape, source, out, seen);
    return;
  }
  // What remains here is a reference to something other than an object or map, such as a union
  // alias. It is resolved and checked with the declaring file as its source.
  if (t->kind == Kind::ref) {
    std::string src;
    auto d = declared(t->name, &src);
    if (!d) {
      out.push_back(path + ": " + source + " names `" + t->name + "`, which no file read declares");
      return;
    }
    return check_value(v, d, path, shape, src, out, seen);
  }
  out.push_back(path + ": cannot check against " + t->text());
}

// Checks both directions: a key the view does not declare is a fault, and so is a declared member
// that is missing and not optional.
void ShapeCheck::check_object(const json& v, const View& view, const std::string& path, const std::string& shape,
                              std::vector<std::string>& out, std::set<std::string>& seen) {
  if (!view.name.empty()) met_[view.name] = view;
  for (const auto& [key, value] : v.items()) {
    bool declared_here = false;
    for (const auto& m : view.members) declared_here |= m.name == key;
    if (!declared_here)
      out.push_back(path + ": `" + shape + "." + key + "` is written by the service but missing from " + view.source);
  }
  for (const auto& m : view.members) {
    std::string field = shape + "." + m.name;
    // Noted whether or not the value has the field; `seen` gets it further down only when it is
    // present. The difference between the two sets is what check_optional_fields_written()
    // reports.
    if (m.marked) optional_fields_.emplace(field, view.source);
    auto it = v.find(m.name);
    if (it == v.end()) {
      if (!m.optional)
        out.push_back(path + ": `" + field + "` is in " + view.source + " but the service did not write it");
      continue;
    }
    if (m.marked) seen.insert(field);
    check_value(*it, m.type, path + "." + m.name, field, view.source, out, seen);
  }
}

// Needs answers that together show each optional field at least once; a field present with a null
// value counts as shown.
void ShapeCheck::check_optional_fields_written() {
  for (const auto& [field, source] : optional_fields_)
    if (!seen_.count(field))
      faults.push_back("`" + field + "` is optional in " + source +
                       " but no answer checked had it: the service never writes it, or the checked nights lack it");
}

// Runs in two passes: every named shape met in an answer must have a row, and rows for shapes no
// answer contained are still compared with their declaration.
void ShapeCheck::check_readme(const std::map<std::string, std::vector<ShapeMember>>& readme,
                              const std::string& readme_name) {
  for (const auto& [name, view] : met_) {
    auto row = readme.find(name);
    if (row == readme.end()) {
      faults.push_back("`" + name + "` (" + view.source + ") has no row in the shapes table of " + readme_name);
      continue;
    }
    compare(view, row->second, name, readme_name);
  }
  for (const auto& [name, members] : readme) {
    if (met_.count(name)) continue;
    auto ref = make(Kind::ref, name);
    // The empty source is a placeholder, since resolving the reference puts in the declaring file.
    auto view = declared(name) ? object_view(ref, "") : std::nullopt;
    if (!view) {
      faults.push_back(readme_name + " lists `" + name + "`, which no file read declares as an object");
      continue;
    }
    compare(*view, members, name, readme_name);
  }
}

// Compares names, optionality and nesting, but not the types of plain members. For an inline
// object it calls itself with a longer name, so a fault inside reads like `Night.stages.name`.
void ShapeCheck::compare(const View& ts, const std::vector<ShapeMember>& md, const std::string& shape,
                         const std::string& readme_name) {
  for (const auto& m : ts.members) {
    std::string field = shape + "." + m.name;
    auto row = std::find_if(md.begin(), md.end(), [&](const ShapeMember& r) { return r.name == m.name; });
    if (row == md.end()) {
      faults.push_back("`" + field + "` is in " + ts.source + " but missing from " + readme_name);
      continue;
    }
    // Uses `optional` rather than `marked`, so the members of a Partial must carry a question mark
    // in the README as well.
    if (row->optional != m.optional)
      faults.push_back("`" + field + "` is " + (m.optional ? "optional" : "always present") + " in " + ts.source +
                       " but " + (row->optional ? "optional" : "always present") + " in " + readme_name);
    auto nested = inline_object(m.type, ts.source);
    if (nested && row->has_members)
      compare(*nested, row->members, field, readme_name);
    else if (nested)
      faults.push_back(readme_name + " gives no members for `" + field + "`, an object of its own in " + ts.source);
    else if (row->has_members)
      faults.push_back(readme_name + " gives members for `" + field + "`, which " + ts.source + " types as " +
                       m.type->text());
  }
  // The loop above starts from the declaration and cannot notice extra README members, so this one
  // looks from the other side.
  for (const auto& r : md) {
    bool known = false;
    for (const auto& m : ts.members) known |= m.name == r.name;
    if (!known) faults.push_back("`" + shape + "." + r.name + "` is in " + readme_name + " but not in " + ts.source);
  }
}

}  // namespace lunaro::testing
