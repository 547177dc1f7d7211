#pragma once

// Checks the service's JSON answers against the shapes the interface declares in TypeScript
// (web/api/*.ts) and against the table of shapes in service/README.md, so that a field added
// on one side only is found. Reads the small part of TypeScript those declarations use
// (interfaces, `extends`, aliases, unions, intersections, literals, arrays, inline objects,
// `Record`, `Partial`) and refuses anything else rather than guess.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lunaro::testing {

struct TsType;

struct TsField {
  std::string name;
  bool optional = false;  // written `name?:`
  std::shared_ptr<TsType> type;
};

struct TsType {
  enum class Kind {
    string, number, boolean, null, undefined,
    literal,       // `value`
    ref,           // `name`
    array,         // items[0][]
    object,        // { fields }
    union_,        // items joined by |
    intersection,  // items joined by &
    record,        // Record<items[0], items[1]>
    partial,       // Partial<items[0]>
    opaque,        // typeof, indexed access, any, unknown: can name a key, never check a value
  };
  Kind kind = Kind::opaque;
  std::string name;
  nlohmann::json value;
  std::vector<std::shared_ptr<TsType>> items;
  std::vector<TsField> fields;
  std::string text() const;  // for messages
};

// A member of an object shape, from either side.
struct ShapeMember {
  std::string name;
  bool optional = false;
  std::vector<ShapeMember> members;  // an inline object's own members
  bool has_members = false;
};

// `| `Name` | `{a, b?, c: {d, e}}` | …` rows of the README section named in read.
std::map<std::string, std::vector<ShapeMember>> read_readme_shapes(const std::string& markdown,
                                                                   const std::string& heading);
// The first cells' backticked names of the table that follows `after` in the text, in order.
std::vector<std::string> read_readme_columns(const std::string& markdown, const std::string& after);

class ShapeCheck {
 public:
  // Sources as (name for messages, text).
  explicit ShapeCheck(std::vector<std::pair<std::string, std::string>> sources);
  static ShapeCheck from_files(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files);

  // Checks a value against a type written in TypeScript ("SleepRecord[]"); `where` names
  // the answer in messages.
  void check(const nlohmann::json& value, const std::string& type, const std::string& where);
  // Optional fields (`name?:`) of the shapes checked that no value had: a field that nothing
  // writes is as much a drift as one that nothing declares.
  void check_optional_fields_written();
  // Every named shape met by check() against its README row, member by member.
  void check_readme(const std::map<std::string, std::vector<ShapeMember>>& readme, const std::string& readme_name);

  std::vector<std::string> faults;

 private:
  struct Decl {
    std::string source;
    size_t offset = 0;
    bool interface = false;
  };
  struct Member {
    std::string name;
    bool optional = false;
    bool marked = false;  // written `?`, not made optional by Partial
    std::shared_ptr<TsType> type;
  };
  struct View {
    std::string name;    // the interface or alias; empty for an inline object
    std::string source;  // the file it is declared in
    std::vector<Member> members;
  };

  std::shared_ptr<TsType> declared(const std::string& name, std::string* source = nullptr);
  std::optional<View> object_view(const std::shared_ptr<TsType>& t, const std::string& source);
  std::optional<std::shared_ptr<TsType>> map_value(const std::shared_ptr<TsType>& t);
  std::optional<std::vector<std::string>> literal_keys(const std::shared_ptr<TsType>& t);
  std::optional<View> inline_object(const std::shared_ptr<TsType>& t, const std::string& source);
  void check_value(const nlohmann::json& v, const std::shared_ptr<TsType>& t, const std::string& path,
                   const std::string& shape, const std::string& source, std::vector<std::string>& out,
                   std::set<std::string>& seen);
  void check_object(const nlohmann::json& v, const View& view, const std::string& path, const std::string& shape,
                    std::vector<std::string>& out, std::set<std::string>& seen);
  void compare(const View& ts, const std::vector<ShapeMember>& md, const std::string& shape,
               const std::string& readme_name);

  std::vector<std::pair<std::string, std::string>> sources_;
  std::map<std::string, std::vector<Decl>> decls_;
  std::map<std::string, std::shared_ptr<TsType>> parsed_;
  std::map<std::string, View> met_;                          // named shapes checked, by name
  std::map<std::string, std::string> optional_fields_;       // "Shape.field" → source
  std::set<std::string> seen_;                               // "Shape.field" of optional fields met
};

}  // namespace lunaro::testing
