#pragma once

// Parameter binding without a bound-parameter protocol: the engine takes SQL
// as plain text, so each value bound to a `?` placeholder becomes SQL literal
// text spliced into the statement in the placeholder's place. The Python
// binding and the embedded prepared statements both render and splice
// through these functions, so a value reads back the same from either.
//
// A placeholder is a bare `?` in syntax: one inside quoted text or a comment
// is text, with the regions of regions.h (the lexer's and the splitter's).
// A rendered literal is spliced after the scan, so a `?`, quote or comment
// marker inside it is never taken for syntax.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/ast/statement.h"

namespace quivel_sql::params {

// A placeholder whose literal a character beside it would join into another
// token: a name or number character or a point (x? with 5 reads as the name
// x5, ?1 as 51, ?.5 as 5.5), a single quote ('a'? with 'b' reads as the one
// text a'b) or another placeholder (?? with 1 and 2 reads as 12). Every
// literal is refused there, since a placeholder is scanned before its
// value is known.
struct JoinedPlaceholder {
  std::size_t number = 0;  // from 1, in text order
  std::size_t offset = 0;  // of the `?`, in bytes
  std::string joined;      // the `?` with the neighbours that join it: "?1", "x?"
  friend bool operator==(const JoinedPlaceholder&, const JoinedPlaceholder&) = default;
};

// Byte offsets of the placeholders, in text order. A quote or comment left
// open hides every `?` after it; a `?` as the last byte counts. The first
// joined placeholder refuses the text.
std::expected<std::vector<std::size_t>, JoinedPlaceholder> placeholder_offsets(std::string_view sql);
std::expected<std::size_t, JoinedPlaceholder> count_placeholders(std::string_view sql);

// The literal of an integer. A negative one starts with a blank, so that
// the character before it cannot make its minus part of another token (0-?
// with -5 would read as 0--5, a comment); a blank rather than parentheses
// keeps it valid where the grammar takes only a signed number (the items
// of [?, ?], START WITH ?). The two smallest, whose digits alone are out
// of range or would read as BIGINT, are written as a parenthesized
// difference of the same value and type: (-9223372036854775807-1),
// (-2147483647-1).
std::string render_i64(std::int64_t value);

// The literal of a double: the shortest digits that read back to it,
// positional (never an exponent), with ".0" added when there is no point
// (1.0, 1e20 as 100000000000000000000.0); with a blank ahead when its sign
// is negative, as render_i64 (-0.0 as " -0.0"). None for NaN and infinities,
// which SQL text cannot spell.
std::optional<std::string> render_f64(double value);

// How a refused non-finite value is named in messages: NaN, inf, -inf.
std::string_view non_finite_name(double value);

// A single-quoted string literal with every single quote doubled; nothing
// else is escaped (no backslash escapes in this SQL).
std::string escape_text(std::string_view text);

// The vector literal "[1.0, 2.5, -3.0]", built one item at a time so that a
// caller converting items on the way can stop at the first bad one. Its
// items stand after "[" or ", ", where no sign can join a neighbour, so
// they are written bare.
class VectorLiteral {
 public:
  // Counted, the items are not written: the finished literal is its "["
  // alone, and text_size() the size of the text it stands for, which
  // render_vector writes from the same items when it is wanted.
  enum class Mode { Written, Counted };
  explicit VectorLiteral(Mode mode = Mode::Written) : counted_(mode == Mode::Counted) {}

  // Appends the item's digits as render_f64 writes them, without the
  // blank ahead of a negative one; false (nothing appended) for a
  // non-finite item.
  bool append(double item);
  bool empty() const { return count_ == 0; }
  // The size of the finished text, written or counted.
  std::size_t text_size() const { return size_ + 1; }
  // None when no item was appended: "[]" is no vector.
  std::optional<std::string> finish() &&;

 private:
  std::string text_ = "[";
  std::size_t size_ = 1;
  std::size_t count_ = 0;
  bool counted_ = false;
};

// Why a whole vector cannot be rendered.
struct VectorRefusal {
  enum class Kind { Empty, NonFinite };
  Kind kind = Kind::Empty;
  std::size_t item = 0;  // the non-finite item's zero-based position
  double value = 0;      // and its value
  friend bool operator==(const VectorRefusal&, const VectorRefusal&) = default;
};
std::expected<std::string, VectorRefusal> render_vector(std::span<const double> items);
std::expected<std::string, VectorRefusal> render_vector(std::span<const float> items);

// A parameter of the kinds a loop binds most, as its value rather than its
// literal: NULL, a boolean, an integer, a finite double or a text without
// NUL. A kept INSERT plan takes such values as the values the literals of
// their texts read as, and anything else renders them first.
using PlainParam = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// The literal text of `param`, as the renderers above write it.
std::string render_plain(const PlainParam& param);
// The same of each, in order.
std::vector<std::string> render_plain(std::span<const PlainParam> params);

// Why rendered parameters cannot be spliced into a text: a joined
// placeholder, or else counts that differ.
struct SpliceRefusal {
  std::optional<JoinedPlaceholder> joined;  // when set, the counts were not taken
  std::size_t placeholders = 0;
  std::size_t parameters = 0;
  friend bool operator==(const SpliceRefusal&, const SpliceRefusal&) = default;
};

// The SQL text with rendered[i] in place of the i-th placeholder; no
// placeholder may be joined and the counts must agree. Without placeholders
// and parameters, a copy of the text.
std::expected<std::string, SpliceRefusal> bind_rendered_params(std::string_view sql,
                                                               std::span<const std::string> rendered);

// The statements of a text with placeholders, parsed once, so that each set
// of rendered parameters can be bound into a copy of the tree instead of
// being spliced into the text and parsed again. A tree is bound only where
// that gives exactly what parsing the spliced text gives, every position
// included: each placeholder stands as a whole value of a VALUES row of an
// INSERT or as a whole operand of a comparison, BETWEEN or IN list in a
// SELECT's WHERE (below AND, OR and NOT only), nothing else of the tree
// lies at a placeholder's position, and
// each literal is NULL, TRUE, FALSE, a number or a quoted text as the
// renderers here write them. Anything else is left to the parser.
class ParsedTemplate {
 public:
  // `statements` is what Parser::parse_sql gave for `sql`.
  ParsedTemplate(std::string_view sql, std::vector<Statement> statements);
  // Binding rewrites a tree of its own in place.
  ParsedTemplate(const ParsedTemplate&) = delete;
  ParsedTemplate& operator=(const ParsedTemplate&) = delete;

  // The text's own statements, placeholders and all.
  const std::vector<Statement>& statements() const { return statements_; }
  std::size_t placeholder_count() const { return placeholders_.size(); }

  // What Parser::parse_sql gives for bind_rendered_params(sql, rendered),
  // built from the tree and valid until the next call; null when only
  // parsing the spliced text can tell (a template or a literal of another
  // form, or a count that differs).
  // `vectors` is empty, or holds for each literal the values a vector
  // literal was rendered from (VectorLiteral), which are placed as they are
  // instead of being read back from its text, and none for another.
  // `text_sizes` is empty, or holds for each literal 0, or the size of a
  // counted vector literal's text: its rendered literal is "[" alone and
  // its values are in `vectors`; the splice needs its text written.
  const std::vector<Statement>* bind(std::span<const std::string> rendered,
                                     std::span<const std::vector<double>> vectors = {},
                                     std::span<const std::size_t> text_sizes = {});
  // The values the last successful bind put in the placeholders' places,
  // in text order: each a literal, or a minus ahead of a number's digits.
  // Empty before the first and for a text without placeholders.
  std::span<const ast::Expr* const> bound_values() const { return values_; }

 private:
  // A location of the bound tree: where it lies in the template, and how
  // many placeholders come before it there.
  struct BoundLocation {
    ast::Location* at = nullptr;
    ast::Location in_template;
    std::size_t after = 0;
  };
  // Makes the tree binding rewrites: a copy of the template's.
  void prepare_bound();

  std::vector<Statement> statements_;
  std::vector<ast::Location> placeholders_;  // in text order
  std::size_t text_size_ = 0;
  bool bindable_ = false;
  std::vector<Statement> bound_;
  std::vector<BoundLocation> locations_;  // every location of bound_ outside its literals
  std::vector<ast::Expr*> values_;        // the row values of bound_ that take the literals
  // Where each literal of the last binding starts and where the text after
  // it resumes, kept for their room.
  std::vector<ast::Location> starts_;
  std::vector<ast::Location> resumes_;
};

}  // namespace quivel_sql::params
