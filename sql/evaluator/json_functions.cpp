/*
 * Implements SQL's JSON functions over documents kept as TEXT. Most calls read the document into a
 * tree, find or change nodes along parsed paths, and then write the tree back as text or turn a
 * node into an SQL value. An update or removal stops one step short of the path's end, at the
 * container, and applies the last step there. json_extract with one simple path first tries
 * PathWalk, which scans the text without a tree and gives up whenever its answer might differ. The
 * jsonb variants reuse the json ones and pass the text through jsonb_from_text. A
 * QUIVEL_TRY_ASSIGN that fails returns the error at once, so the order of these lines decides
 * which fault is reported.
 */
#include "sql/evaluator/json_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.h"
#include "core/json/pull.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "sql/evaluator/json_value.h"

namespace quivel_sql::evaluator::json {

namespace {

namespace cj = quivel_core::json;

// The document argument read as a tree; nothing for NULL.
ExecutorResult<std::optional<Tree>> read_document(std::string_view function, const SqlValue& value) {
  QUIVEL_TRY_ASSIGN(const auto t, text(function, value));
  if (!t) return std::optional<Tree>();
  QUIVEL_TRY_ASSIGN(auto tree, parse_json(function, *t));
  return std::optional<Tree>(std::move(tree));
}

ExecutorResult<SqlValue> text_result(std::string_view function, const Tree& tree) {
  QUIVEL_TRY_ASSIGN(auto t, encode(function, tree));
  return SqlValue::text(std::move(t));
}

// The path argument of json_type and json_array_length: NULL gives no path.
ExecutorResult<std::optional<Path>> optional_path(std::string_view function, const SqlValue& value) {
  QUIVEL_TRY_ASSIGN(const auto t, text(function, value));
  if (!t) return std::optional<Path>();
  QUIVEL_TRY_ASSIGN(auto path, parse_path(function, *t));
  return std::optional<Path>(std::move(path));
}

// What the optional path argument of json_type and json_array_length
// names: the whole document without one; null for a NULL path and for a
// path that finds nothing.
ExecutorResult<const Tree*> optional_target(std::string_view function, const Tree& document,
                                            std::span<SqlValue> args) {
  // The pointer returned leads into `document`, which must outlive its use.
  if (args.size() < 2) return &document;
  QUIVEL_TRY_ASSIGN(const auto path, optional_path(function, args[1]));
  if (!path) return nullptr;
  return locate(document, *path);
}

// json_extract of one path of member names and indexes: the document is
// walked once, its values passed over without building a tree, and only the
// scalar the path names is read. A repeated name takes the later value, as
// reading the tree does. Whatever the walk cannot answer exactly as the tree
// would (a container found, a zero that may be -0, any fault of the text) is
// left to the reading of the whole tree, which also words its errors.
class PathWalk {
 public:
  explicit PathWalk(std::string_view text) : reader_(text) {}

  std::optional<SqlValue> run(std::span<const PathPart> path) {
    SqlValue found;
    // finish must succeed too: text left over after the document makes it invalid, and a value
    // already found must not hide that.
    if (!value(path, found) || !reader_.finish()) return std::nullopt;
    return found;
  }

 private:
  using Pull = quivel_core::json::PullReader;

  // The value ahead: `found` takes what `path` names inside it, NULL when
  // nothing. False when the walk cannot answer.
  bool value(std::span<const PathPart> path, SqlValue& found) {
    const auto token = reader_.peek();
    if (!token) return false;
    // The path is used up, so this is the value it names. A container is refused in scalar and
    // goes back to the tree.
    if (path.empty()) return scalar(*token, found);
    // Clears what an earlier member of the same name left behind. With {"a":{"b":1},"a":2} and
    // $.a.b the first "a" finds 1, but the second has no "b", so the answer must be NULL.
    found = SqlValue();
    const auto* key = std::get_if<PathPart::Key>(&path.front().step);
    const auto* index = std::get_if<PathPart::Index>(&path.front().step);
    if (*token == Pull::Token::Object && key != nullptr) {
      if (!reader_.open()) return false;
      // The loop runs to the closing brace even after a match, since a later member may have the
      // same name and the rest of the text must still prove valid: {"a":1,"a":2} gives 2 for $.a.
      while (true) {
        const auto more = reader_.next_key(key_);
        if (!more) return false;
        if (!*more) return true;
        if (!reader_.colon()) return false;
        if (key_ == key->label) {
          if (!value(path.subspan(1), found)) return false;
        } else if (!skip()) {
          return false;
        }
      }
    }
    if (*token == Pull::Token::Array && index != nullptr) {
      if (!reader_.open()) return false;
      for (std::uint64_t i = 0;; ++i) {
        const auto more = reader_.next_element();
        if (!more) return false;
        // The end of the array without a match leaves `found` NULL, so an index past the end is an
        // answer, not a failure.
        if (!*more) return true;
        if (!(i == index->n ? value(path.subspan(1), found) : skip())) return false;
      }
    }
    // The step doesn't fit the value, such as a member name asked of an array or a number. That
    // finds nothing, so `found` stays NULL, but the value must be passed over for the walk to go
    // on.
    return skip();
  }

  // Containers are opened, so that their nesting counts against the depth
  // limit; scalars are passed over unread.
  bool skip() {
    const auto token = reader_.peek();
    if (!token) return false;
    if (*token == Pull::Token::Array) {
      if (!reader_.open()) return false;
      while (true) {
        const auto more = reader_.next_element();
        if (!more) return false;
        if (!*more) return true;
        if (!skip()) return false;
      }
    }
    if (*token == Pull::Token::Object) {
      if (!reader_.open()) return false;
      while (true) {
        const auto more = reader_.next_key(key_);
        if (!more) return false;
        if (!*more) return true;
        if (!reader_.colon() || !skip()) return false;
      }
    }
    // Just scalars reach this line, because both container kinds returned above.
    return reader_.skip().has_value();
  }

  bool scalar(Pull::Token token, SqlValue& found) {
    switch (token) {
      // A JSON null and a path that finds nothing both end as SQL NULL.
      case Pull::Token::Null: found = SqlValue(); return reader_.literal().has_value();
      case Pull::Token::True:
      case Pull::Token::False:
        found = SqlValue::boolean(token == Pull::Token::True);
        return reader_.literal().has_value();
      case Pull::Token::String: {
        auto s = reader_.string();
        if (!s) return false;
        found = SqlValue::text(std::move(*s));
        return true;
      }
      case Pull::Token::Number: {
        const auto n = reader_.number();
        if (!n) return false;
        return number(*n, found);
      }
      case Pull::Token::Array:
      case Pull::Token::Object: return false;
    }
    return false;
  }

  // The value json_to_sql gives the number's text.
  static bool number(const Pull::Number& n, SqlValue& found) {
    // The narrowest type that holds the number wins: 2147483647 is an integer, 2147483648 a
    // bigint, and 9223372036854775808, one past the 64-bit signed range, a float64 that may lose
    // precision. This must stay in step with json_to_sql, or the answer would depend on which way
    // the document was read.
    constexpr auto kIntMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kIntMax = std::numeric_limits<std::int32_t>::max();
    switch (n.form) {
      case Pull::Number::Form::Unsigned:
        if (n.u <= static_cast<std::uint64_t>(kIntMax)) {
          found = SqlValue::integer(static_cast<std::int32_t>(n.u));
        } else if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          found = SqlValue::bigint(static_cast<std::int64_t>(n.u));
        } else {
          found = SqlValue::float64(static_cast<double>(n.u));
        }
        return true;
      case Pull::Number::Form::Signed:
        // Only the lower bound is tested, so this relies on the Signed form carrying no value
        // above the 32-bit maximum.
        found = n.i >= kIntMin ? SqlValue::integer(static_cast<std::int32_t>(n.i)) : SqlValue::bigint(n.i);
        return true;
      case Pull::Number::Form::Float:
        // The tree settles the sign of a zero and words the fault of a number too large for a
        // double.
        if (n.f == 0 || !std::isfinite(n.f)) return false;
        found = SqlValue::float64(n.f);
        return true;
    }
    return false;
  }

  Pull reader_;
  // One buffer serves all nesting levels. value compares it before it descends, so nested keys may
  // overwrite it.
  std::string key_;
};

// PathWalk understands just these two kinds of step; others, such as an append, need the tree. The
// empty path passes as well, and the walk then answers if the whole document is a scalar.
bool walkable(std::span<const PathPart> path) {
  return std::all_of(path.begin(), path.end(), [](const PathPart& p) {
    return std::holds_alternative<PathPart::Key>(p.step) || std::holds_alternative<PathPart::Index>(p.step);
  });
}

// Applies the last step of an update path to the container it reached.
void update_last(Tree& container, const PathPart& last, Tree value, UpdateMode mode) {
  // Insert only adds, Replace only replaces, and Set does both.
  const bool replaces = mode != UpdateMode::Insert;
  const bool adds = mode != UpdateMode::Replace;
  std::visit(quivel_core::Overloaded{
                 [&](const PathPart::Key& k) {
                   // A member name asked of anything but an object changes nothing and is no
                   // error.
                   if (!container.is_object()) return;
                   if (Tree* present = child(container, last)) {
                     if (replaces) *present = std::move(value);
                   } else if (adds) {
                     container.as_object().push_back(cj::Member{std::string(k.label), std::move(value)});
                   }
                 },
                 [&](const PathPart::Append&) {
                   // Append names the place after the last element, where nothing exists yet, so
                   // Replace has nothing to do.
                   if (container.is_array() && adds) container.as_array().push_back(std::move(value));
                 },
                 [&](const auto&) {
                   // The positional steps can replace an element but never add one, so an index
                   // past the end leaves the array as it was, even under Set.
                   Tree* present = child(container, last);
                   if (present != nullptr && replaces) *present = std::move(value);
                 },
             },
             last.step);
}

// Removes what the last step names inside `container`, if anything.
void remove_last(Tree& container, const PathPart& last) {
  std::visit(quivel_core::Overloaded{
                 [&](const PathPart::Key& k) {
                   if (container.is_object()) remove_member(container.as_object(), k.label);
                 },
                 [](const PathPart::Append&) {},
                 [&](const auto&) {
                   const Tree* present = child(container, last);
                   if (present == nullptr) return;
                   auto& elements = container.as_array();
                   // child returned a pointer into this array's storage, so subtracting data()
                   // gives the element's index. It must be computed before the erase, which shifts
                   // the later elements.
                   elements.erase(elements.begin() + (present - elements.data()));
                 },
             },
             last.step);
}

ExecutorResult<Path> extraction_selector(std::string_view function, const SqlValue& selector, bool path_mode) {
  if (path_mode) {
    QUIVEL_TRY_ASSIGN(const auto t, text(function, selector));
    // A NULL selector turns into an empty string here and ends in the syntax error below;
    // eval_jsonb_extract has already returned for NULL.
    const std::string_view s = t.value_or("");
    if (s.starts_with('$')) return parse_path(function, s);
    // The length test keeps a lone "{" from being read, and "{}" is the shortest text accepted.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return postgres_path(s);
    return std::unexpected(invalid(function, "JSON path must use '{a,0}' or '$.a[0]' syntax"));
  }
  std::optional<std::int64_t> index;
  if (const auto* i = selector.get_if<SqlValue::Integer>()) index = i->value;
  if (const auto* b = selector.get_if<SqlValue::BigInt>()) index = b->value;
  // An index needs a non-negative number. A negative one falls through to the Text test, fails
  // there too and is refused with its type name.
  if (index && *index >= 0) return Path{PathPart{PathPart::Index{static_cast<std::uint64_t>(*index)}}};
  // The text is one member name, taken literally: 'a.b' means the member "a.b" and not a path of
  // two steps.
  if (const auto* t = selector.get_if<SqlValue::Text>()) return Path{PathPart{PathPart::Key{t->value}}};
  return std::unexpected(invalid(
      function, fmt::format("expected TEXT or non-negative INTEGER selector, found {}", selector.type_name())));
}

// The length is returned as a 32-bit SQL integer, so a larger count stops at 2147483647 and
// doesn't wrap to a negative one.
std::int32_t capped_length(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

ExecutorResult<SqlValue> eval_json_insert(std::span<SqlValue> args) {
  return eval_update(args, "JSON_INSERT", UpdateMode::Insert);
}
ExecutorResult<SqlValue> eval_json_replace(std::span<SqlValue> args) {
  return eval_update(args, "JSON_REPLACE", UpdateMode::Replace);
}
ExecutorResult<SqlValue> eval_json_set(std::span<SqlValue> args) {
  return eval_update(args, "JSON_SET", UpdateMode::Set);
}
// The updated text read again in canonical form.
ExecutorResult<SqlValue> jsonb_update(std::span<SqlValue> args, std::string_view function, UpdateMode mode) {
  QUIVEL_TRY_ASSIGN(const auto t, eval_update(args, function, mode));
  return jsonb_from_text(t, function);
}
ExecutorResult<SqlValue> eval_jsonb_set(std::span<SqlValue> args) {
  return jsonb_update(args, "JSONB_SET", UpdateMode::Set);
}
ExecutorResult<SqlValue> eval_jsonb_insert(std::span<SqlValue> args) {
  return jsonb_update(args, "JSONB_INSERT", UpdateMode::Insert);
}
// The two flags are path_mode and text_mode. The first reads the selector as a whole path instead
// of one name or index, and the second returns the value found as text.
ExecutorResult<SqlValue> eval_jsonb_extract_json(std::span<SqlValue> args) {
  return eval_jsonb_extract(args, "JSONB_EXTRACT", false, false);
}
ExecutorResult<SqlValue> eval_jsonb_extract_text(std::span<SqlValue> args) {
  return eval_jsonb_extract(args, "JSONB_EXTRACT_TEXT", false, true);
}
ExecutorResult<SqlValue> eval_jsonb_extract_path(std::span<SqlValue> args) {
  return eval_jsonb_extract(args, "JSONB_EXTRACT_PATH", true, false);
}
ExecutorResult<SqlValue> eval_jsonb_extract_path_text(std::span<SqlValue> args) {
  return eval_jsonb_extract(args, "JSONB_EXTRACT_PATH_TEXT", true, true);
}

constexpr ScalarBinding kBindings[] = {
    {"json", &eval_json},
    {"json_valid", &eval_json_valid},
    {"json_type", &eval_json_type},
    {"json_extract", &eval_json_extract},
    {"json_object", &eval_json_object},
    {"json_array", &eval_json_array},
    {"json_insert", &eval_json_insert},
    {"json_replace", &eval_json_replace},
    {"json_set", &eval_json_set},
    {"json_remove", &eval_json_remove},
    {"json_array_length", &eval_json_array_length},
    {"jsonb_extract", &eval_jsonb_extract_json},
    {"jsonb_extract_text", &eval_jsonb_extract_text},
    {"jsonb_extract_path", &eval_jsonb_extract_path},
    {"jsonb_extract_path_text", &eval_jsonb_extract_path_text},
    {"jsonb_set", &eval_jsonb_set},
    {"jsonb_insert", &eval_jsonb_insert},
    {"jsonb_build_object", &eval_jsonb_build_object},
    {"jsonb_build_array", &eval_jsonb_build_array},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> eval_update(std::span<SqlValue> args, std::string_view function, UpdateMode mode) {
  QUIVEL_TRY_ASSIGN(auto document, read_document(function, args[0]));
  if (!document) return SqlValue();
  Tree& root = *document;
  // Pairs of path and value are applied in order to the same tree, so a later path sees what an
  // earlier one changed. Setting $.a to an empty array and then $.a[#] style appends would depend
  // on that order.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    QUIVEL_TRY_ASSIGN(const auto path_text, text(function, args[i]));
    if (!path_text) return std::unexpected(invalid(function, "JSON path must not be NULL"));
    QUIVEL_TRY_ASSIGN(const auto path, parse_path(function, *path_text));
    // The value is converted before the path is followed, so a value that can't be expressed fails
    // the call even where the path would change nothing.
    QUIVEL_TRY_ASSIGN(auto value, sql_to_json(args[i + 1]));
    if (path.empty()) {
      // The empty path names the document itself. It always exists, so Insert leaves it alone,
      // while Set and Replace swap the whole tree and later pairs work on the new one.
      if (mode != UpdateMode::Insert) root = std::move(value);
      continue;
    }
    // Stops one step early: for $.a.b this finds the value of "a". The path isn't empty here, so
    // size() - 1 can't wrap.
    Tree* container = locate(root, std::span(path).first(path.size() - 1));
    // A missing container is not created: setting $.a.b in {} changes nothing.
    if (container != nullptr) update_last(*container, path.back(), std::move(value), mode);
  }
  return text_result(function, root);
}

ExecutorResult<SqlValue> eval_jsonb_extract(std::span<SqlValue> args, std::string_view function, bool path_mode,
                                            bool text_mode) {
  // NULL on either side decides before anything is parsed, so a malformed document with a NULL
  // selector gives NULL. It also means `document` holds a tree when it is dereferenced below.
  if (args[0].is_null() || args[1].is_null()) return SqlValue();
  QUIVEL_TRY_ASSIGN(const auto document, read_document(function, args[0]));
  QUIVEL_TRY_ASSIGN(const auto path, extraction_selector(function, args[1], path_mode));
  const Tree* found = locate(*document, path);
  if (found == nullptr) return SqlValue();
  if (text_mode) return extracted_text(function, *found);
  return native(function, *found);
}

ExecutorResult<SqlValue> eval_json(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto document, read_document("JSON", args[0]));
  if (!document) return SqlValue();
  return text_result("JSON", *document);
}

ExecutorResult<SqlValue> eval_json_valid(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto t, text("JSON_VALID", args[0]));
  if (!t) return SqlValue();
  // Too long a text counts as not valid; the other functions report an error for what they can't
  // read.
  if (t->size() > kMaxJsonBytes) return SqlValue::boolean(false);
  // Calls the parser directly because only success matters and no error has to be worded.
  return SqlValue::boolean(cj::parse(*t).has_value());
}

ExecutorResult<SqlValue> eval_json_type(std::span<SqlValue> args) {
  constexpr std::string_view kName = "JSON_TYPE";
  QUIVEL_TRY_ASSIGN(const auto document, read_document(kName, args[0]));
  if (!document) return SqlValue();
  QUIVEL_TRY_ASSIGN(const Tree* found, optional_target(kName, *document, args));
  if (found == nullptr) return SqlValue();
  return SqlValue::text(std::string(type_name(*found)));
}

ExecutorResult<SqlValue> eval_json_extract(std::span<SqlValue> args) {
  constexpr std::string_view kName = "JSON_EXTRACT";
  if (args.size() == 2) {
    // A document over the limit skips the walk, so that its refusal comes from read_document.
    if (const auto* doc = args[0].get_if<SqlValue::Text>(); doc != nullptr && doc->value.size() <= kMaxJsonBytes) {
      // A path that is NULL or refused leaves its answer to the reading
      // of the whole document, whose faults come first.
      const auto path = optional_path(kName, args[1]);
      if (path && *path && walkable(**path)) {
        // Without a result the walk has only cost time: the code below starts again from the text.
        if (auto found = PathWalk(doc->value).run(**path)) return std::move(*found);
      }
    }
  }
  QUIVEL_TRY_ASSIGN(const auto document, read_document(kName, args[0]));
  if (!document) return SqlValue();
  // A path that is NULL or finds nothing points here, so with several paths the resulting array
  // still has one element per path, in order. It must outlive the pointers `located` hands out.
  const Tree null;
  const auto located = [&](const SqlValue& path_arg) -> ExecutorResult<const Tree*> {
    QUIVEL_TRY_ASSIGN(const auto path, optional_path(kName, path_arg));
    if (!path) return &null;
    const Tree* found = locate(*document, *path);
    return found != nullptr ? found : &null;
  };
  // One path gives the value itself as an SQL value, several give a JSON array as text.
  if (args.size() == 2) {
    QUIVEL_TRY_ASSIGN(const Tree* found, located(args[1]));
    return json_to_sql(*found);
  }
  cj::Array values;
  values.reserve(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    QUIVEL_TRY_ASSIGN(const Tree* found, located(args[i]));
    // A copy, since the document is const and two paths may name the same node.
    values.push_back(*found);
  }
  return text_result(kName, Tree::array(std::move(values)));
}

ExecutorResult<SqlValue> eval_json_object(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(auto t, encode_object_pairs(args, "JSON_OBJECT"));
  return SqlValue::text(std::move(t));
}

ExecutorResult<SqlValue> eval_json_array(std::span<SqlValue> args) {
  cj::Array values;
  values.reserve(args.size());
  for (const auto& a : args) {
    QUIVEL_TRY_ASSIGN(auto v, sql_to_json(a));
    values.push_back(std::move(v));
  }
  return text_result("JSON_ARRAY", Tree::array(std::move(values)));
}

ExecutorResult<SqlValue> eval_json_remove(std::span<SqlValue> args) {
  constexpr std::string_view kName = "JSON_REMOVE";
  QUIVEL_TRY_ASSIGN(auto document, read_document(kName, args[0]));
  if (!document) return SqlValue();
  for (std::size_t i = 1; i < args.size(); ++i) {
    QUIVEL_TRY_ASSIGN(const auto path, optional_path(kName, args[i]));
    // One NULL path, or one naming the whole document, makes the whole result NULL. Removals
    // already made are discarded, and the paths after it are not parsed.
    if (!path || path->empty()) return SqlValue();
    // Each path is followed in the tree as the removals before it left it. From [1,2,3] the paths
    // $[0] and $[1] take out 1 and then 3, leaving [2].
    Tree* container = locate(*document, std::span(*path).first(path->size() - 1));
    if (container != nullptr) remove_last(*container, path->back());
  }
  return text_result(kName, *document);
}

ExecutorResult<SqlValue> eval_json_array_length(std::span<SqlValue> args) {
  constexpr std::string_view kName = "JSON_ARRAY_LENGTH";
  QUIVEL_TRY_ASSIGN(const auto document, read_document(kName, args[0]));
  if (!document) return SqlValue();
  QUIVEL_TRY_ASSIGN(const Tree* found, optional_target(kName, *document, args));
  if (found == nullptr) return SqlValue();
  // A value that is no array has length 0, while a path that finds nothing gave NULL above.
  return SqlValue::integer(found->is_array() ? capped_length(found->as_array().size()) : 0);
}

ExecutorResult<SqlValue> eval_jsonb_build_object(std::span<SqlValue> args) {
  constexpr std::string_view kName = "JSONB_BUILD_OBJECT";
  QUIVEL_TRY_ASSIGN(auto t, encode_object_pairs(args, kName));
  return jsonb_from_text(SqlValue::text(std::move(t)), kName);
}

ExecutorResult<SqlValue> eval_jsonb_build_array(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto t, eval_json_array(args));
  return jsonb_from_text(t, "JSONB_BUILD_ARRAY");
}

}  // namespace quivel_sql::evaluator::json
