#include "sql/parser/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/internal_fault.h"
#include "core/text_format.h"
#include "core/unicode.h"
#include "core/variant_util.h"
#include "parser/names.h"
#include "sql/parser/bridge.h"
#include "sql/parser/location_walk.h"
#include "sql/parser/regions.h"
#include "sql/parser/script.h"

namespace quivel_sql::params {

namespace {

// The characters that join a literal beside them into another token (see
// JoinedPlaceholder): those of names and numbers, the point, the single
// quote and the placeholder itself. A double quote cannot: no literal
// starts or ends with one.
bool joins_literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '\'' || c == '?';
}

}  // namespace

std::expected<std::vector<std::size_t>, JoinedPlaceholder> placeholder_offsets(std::string_view sql) {
  std::vector<std::size_t> offsets;
  std::optional<JoinedPlaceholder> joined;
  parser_bridge::for_each_stretch(
      sql,
      [&](std::size_t start, std::size_t end) {
        if (joined) return;
        const std::string_view stretch = sql.substr(start, end - start);
        for (std::size_t at = stretch.find('?'); at != std::string_view::npos; at = stretch.find('?', at + 1)) {
          const std::size_t i = start + at;
          offsets.push_back(i);
          // The neighbours may lie in a quoted text beside the stretch.
          const bool before = i > 0 && joins_literal(sql[i - 1]);
          const bool after = i + 1 < sql.size() && joins_literal(sql[i + 1]);
          if (!before && !after) continue;
          const std::size_t from = before ? i - 1 : i;
          joined = JoinedPlaceholder{offsets.size(), i, std::string(sql.substr(from, i + (after ? 2 : 1) - from))};
          return;
        }
      },
      [](std::size_t, std::size_t) {});
  if (joined) return std::unexpected(std::move(*joined));
  return offsets;
}

std::expected<std::size_t, JoinedPlaceholder> count_placeholders(std::string_view sql) {
  const auto offsets = placeholder_offsets(sql);
  if (!offsets) return std::unexpected(offsets.error());
  return offsets->size();
}

std::string render_i64(std::int64_t value) {
  if (value == std::numeric_limits<std::int64_t>::min()) return "(-9223372036854775807-1)";
  if (value == std::numeric_limits<std::int32_t>::min()) return "(-2147483647-1)";
  // Room for the blank, the sign and the digits, written in place.
  char buffer[1 + 20];
  char* const digits = buffer + 1;
  char* const end = std::to_chars(digits, buffer + sizeof buffer, value).ptr;
  if (value >= 0) return std::string(digits, end);
  buffer[0] = ' ';
  return std::string(buffer, end);
}

std::optional<std::string> render_f64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  std::string text;
  if (std::signbit(value)) text.push_back(' ');
  quivel_core::append_float_positional(value, text);
  return text;
}

std::string render_plain(const PlainParam& param) {
  return std::visit(quivel_core::Overloaded{
                        [](std::monostate) -> std::string { return "NULL"; },
                        [](bool value) -> std::string { return value ? "TRUE" : "FALSE"; },
                        [](std::int64_t value) { return render_i64(value); },
                        [](double value) {
                          auto text = render_f64(value);
                          if (!text) quivel_core::internal_fault("a plain parameter is a non-finite double");
                          return std::move(*text);
                        },
                        [](const std::string& text) { return escape_text(text); },
                    },
                    param);
}

std::vector<std::string> render_plain(std::span<const PlainParam> params) {
  std::vector<std::string> rendered;
  rendered.reserve(params.size());
  for (const PlainParam& param : params) rendered.push_back(render_plain(param));
  return rendered;
}

std::string_view non_finite_name(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool VectorLiteral::append(double item) {
  if (!std::isfinite(item)) return false;
  const std::size_t comma = count_ > 0 ? 2 : 0;
  if (counted_) {
    size_ += comma + quivel_core::float_positional_size(item);
  } else {
    if (comma > 0) text_ += ", ";
    quivel_core::append_float_positional(item, text_);
    size_ = text_.size();
  }
  ++count_;
  return true;
}

std::optional<std::string> VectorLiteral::finish() && {
  if (count_ == 0) return std::nullopt;
  if (!counted_) text_ += ']';
  return std::move(text_);
}

namespace {

template <class T>
std::expected<std::string, VectorRefusal> render_items(std::span<const T> items) {
  VectorLiteral literal;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double item = items[i];
    if (!literal.append(item)) return std::unexpected(VectorRefusal{VectorRefusal::Kind::NonFinite, i, item});
  }
  std::optional<std::string> text = std::move(literal).finish();
  if (!text) return std::unexpected(VectorRefusal{});
  return std::move(*text);
}

}  // namespace

std::expected<std::string, VectorRefusal> render_vector(std::span<const double> items) { return render_items(items); }
std::expected<std::string, VectorRefusal> render_vector(std::span<const float> items) { return render_items(items); }

std::expected<std::string, SpliceRefusal> bind_rendered_params(std::string_view sql,
                                                               std::span<const std::string> rendered) {
  const auto scanned = placeholder_offsets(sql);
  if (!scanned) return std::unexpected(SpliceRefusal{scanned.error()});
  const std::vector<std::size_t>& offsets = *scanned;
  if (offsets.size() != rendered.size()) return std::unexpected(SpliceRefusal{{}, offsets.size(), rendered.size()});
  std::size_t size = sql.size();
  for (const std::string& r : rendered) size += r.size();
  std::string out;
  out.reserve(size);
  std::size_t from = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    out.append(sql.substr(from, offsets[i] - from));
    out += rendered[i];
    from = offsets[i] + 1;
  }
  out.append(sql.substr(from));
  return out;
}

namespace {

using ast::Location;

// Deeper trees are left to the parser: binding walks a tree by recursion.
constexpr std::size_t kMaxBoundDepth = 64;

// The parser refuses a tree beyond the bounds of its hand-over (bytes and
// values), which a text within its own limit stays far below while most
// of it is literals: a vector item of three bytes of text is nine bytes
// and one value there, while a short name can be a hundred bytes. So a
// vector is bound from the tree only into a short template and within a
// count of items that keeps the whole tree well inside those bounds;
// beyond, the parser is asked.
constexpr std::size_t kMaxVectorTemplateBytes = 1024;
constexpr std::size_t kMaxBoundVectorItems = 65536;

bool before(Location a, Location b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }

// Where the text resumes after `bytes` that start at `at`: a line feed
// starts a new line, every other byte is a column.
Location advanced(Location at, std::string_view bytes) {
  for (;;) {
    const void* feed = std::memchr(bytes.data(), '\n', bytes.size());
    if (feed == nullptr) break;
    const auto skipped = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
    ++at.line;
    at.column = 1;
    bytes.remove_prefix(skipped + 1);
  }
  at.column += bytes.size();
  return at;
}

bool is_comparison(ast::BinaryOp op) {
  using Op = ast::BinaryOp;
  return op == Op::Eq || op == Op::Neq || op == Op::Lt || op == Op::Gt || op == Op::LtEq || op == Op::GtEq;
}

// The placeholders that stand as whole arguments of a call, which commas
// and parentheses set apart: any literal there reads as the same tree.
template <class E, class F>
void for_each_call_argument(E& expr, F& visit) {
  auto* call = std::get_if<ast::expr_kind::FunctionCall>(&expr.kind);
  if (call == nullptr) return;
  for (auto& argument : call->args) {
    if (std::holds_alternative<ast::expr_kind::Parameter>(argument.kind)) visit(argument);
  }
}

// The operands of a condition that stand where any literal reads as the
// same tree as the placeholder did: a whole operand of a comparison, of
// BETWEEN or of an IN list, and the whole arguments of a call that is one.
// A minus ahead of a number binds tighter than all of them, and a quoted
// text, NULL, TRUE and FALSE are whole values anywhere. The walk descends
// through AND, OR, NOT and those predicates only, in text order, to a
// bounded depth; a placeholder anywhere else is not visited, which leaves
// the template to the parser.
template <class E, class F>
void for_each_condition_operand(E& expr, F& visit, std::size_t depth) {
  if (depth == kMaxBoundDepth) return;
  auto operand = [&](auto& e) {
    if (std::holds_alternative<ast::expr_kind::Parameter>(e.kind)) {
      visit(e);
    } else if (std::holds_alternative<ast::expr_kind::FunctionCall>(e.kind)) {
      for_each_call_argument(e, visit);
    } else {
      for_each_condition_operand(e, visit, depth + 1);
    }
  };
  if (auto* b = std::get_if<ast::expr_kind::BinaryOp>(&expr.kind)) {
    using Op = ast::BinaryOp;
    if (is_comparison(b->op)) {
      operand(*b->left);
      operand(*b->right);
    } else if (b->op == Op::And || b->op == Op::Or) {
      for_each_condition_operand(*b->left, visit, depth + 1);
      for_each_condition_operand(*b->right, visit, depth + 1);
    }
  } else if (auto* u = std::get_if<ast::expr_kind::UnaryOp>(&expr.kind)) {
    if (u->op == ast::UnaryOp::Not) for_each_condition_operand(*u->operand, visit, depth + 1);
  } else if (auto* between = std::get_if<ast::expr_kind::Between>(&expr.kind)) {
    operand(*between->expr);
    operand(*between->low);
    operand(*between->high);
  } else if (auto* in = std::get_if<ast::expr_kind::InList>(&expr.kind)) {
    operand(*in->expr);
    for (auto& item : in->list) operand(item);
  }
}

// Each bindable value, in text order: the whole values of the VALUES rows
// of the INSERTs, and of a SELECT the whole arguments of the table
// functions its FROM list calls (a full-text search's query), the
// condition operands of its WHERE and the whole arguments of a function
// called as an ORDER BY key (the query vector of a nearest-neighbour
// search).
template <class Statements, class F>
void for_each_row_value(Statements& statements, F&& visit) {
  for (auto& statement : statements) {
    if (auto* select = std::get_if<ast::Select>(&statement.kind)) {
      for (auto& item : select->from) {
        auto* function = std::get_if<ast::from_item::Function>(&item);
        if (function == nullptr) continue;
        for (auto& arg : function->args) visit(arg);
      }
      if (select->selection) for_each_condition_operand(*select->selection, visit, 0);
      for (auto& key : select->order_by) for_each_call_argument(key.expr, visit);
      continue;
    }
    auto* insert = std::get_if<ast::Insert>(&statement.kind);
    if (insert == nullptr) continue;
    auto* values = std::get_if<ast::insert_source::Values>(&insert->source);
    if (values == nullptr) continue;
    for (auto& row : values->values) {
      for (auto& value : row) visit(value);
    }
  }
}

bool is_parameter(const ast::Expr& e) { return std::holds_alternative<ast::expr_kind::Parameter>(e.kind); }

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const quivel_core::unicode::Character c = quivel_core::unicode::decode_character(text, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

// The text of a literal written by escape_text, every inner quote doubled,
// into `out`; false for a text of another form.
bool unquoted(std::string_view text, std::string& out) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find('\0') != std::string_view::npos) return false;  // the parser refuses the whole text
  if (!valid_utf8(inner)) return false;  // a doubled quote is one byte of its own either way
  out.clear();
  for (;;) {
    const std::size_t quote = inner.find('\'');
    if (quote == std::string_view::npos) break;
    if (quote + 1 == inner.size() || inner[quote + 1] != '\'') return false;
    out.append(inner.substr(0, quote + 1));
    inner.remove_prefix(quote + 2);
  }
  out.append(inner);
  return true;
}

// Digits, or digits, a point and digits: the integer and float tokens.
bool is_number_token(std::string_view digits) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < digits.size() && is_digit(digits[i])) ++i;
  if (i == 0) return false;
  if (i == digits.size()) return true;
  if (digits[i] != '.' || i + 1 == digits.size()) return false;
  return std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(i) + 1, digits.end(), is_digit);
}

// Such a token's value as the parser writes it, into `out`; false for any
// other text.
bool number_value(std::string_view digits, std::string& out) {
  if (!is_number_token(digits)) return false;
  if (digits.find('.') == std::string_view::npos) {
    // Up to 18 digits without a leading zero are their own value's digits,
    // as render_i64 writes every integer but the largest.
    if (digits.size() <= 18 && (digits.size() == 1 || digits[0] != '0')) {
      out.assign(digits);
      return true;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.assign(buffer, written.ptr);
    return true;
  }
  const std::optional<double> value = quivel_parser::float_token_value(digits);
  if (!value) return false;
  // Written in place: `out` keeps its room from the last binding.
  char text[quivel_parser::kFloatLiteralTextMax];
  out.assign(text, quivel_parser::float_literal_text_into(*value, text));
  return true;
}

// The items of a vector literal as VectorLiteral writes it ("[a, b]", each
// a number's digits with a minus ahead or not), each read as the parser
// reads its item, into `out`; false for a text of another form.
bool read_vector_values(std::string_view text, std::vector<double>& out) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  std::string_view items = text.substr(1, text.size() - 2);
  out.clear();
  for (;;) {
    const std::size_t comma = items.find(',');
    std::string_view item = items.substr(0, comma);
    const bool negative = item.starts_with('-');
    if (negative) item.remove_prefix(1);
    if (!is_number_token(item)) return false;
    const std::optional<double> value = quivel_parser::float_token_value(item);
    if (!value) return false;
    out.push_back(negative ? -*value : *value);
    if (comma == std::string_view::npos) return true;
    if (comma + 1 == items.size() || items[comma + 1] != ' ') return false;
    items.remove_prefix(comma + 2);
  }
}

// The literal of `value` as the alternative `T`, made so unless it is one
// already: a literal bound before keeps its storage for the next.
template <class T>
T& literal_as(ast::Expr& value) {
  auto* kind = std::get_if<ast::expr_kind::Literal>(&value.kind);
  if (kind == nullptr) {
    value.kind = ast::expr_kind::Literal{T{}};
    return std::get<T>(std::get<ast::expr_kind::Literal>(value.kind).literal);
  }
  if (auto* literal = std::get_if<T>(&kind->literal)) return *literal;
  return kind->literal.template emplace<T>();
}

// Makes `value` the tree the parser reads for the rendered literal `text`
// standing as a whole value at `at`: the literal with its token's span, or
// for a negative number (a blank ahead of its minus) the minus of its own
// ahead of the digits; a vector literal takes `vector_values` when it was
// rendered from them. False for a text of another form, the smallest
// integers' differences among them, with `value` left half made.
bool place_literal(ast::Expr& value, std::string_view text, Location at, const std::vector<double>* vector_values) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    // Its span is its bracket's.
    auto* vector = std::get_if<ast::expr_kind::VectorLiteral>(&value.kind);
    if (vector == nullptr) vector = &value.kind.emplace<ast::expr_kind::VectorLiteral>();
    value.span = ast::Span{at, at};
    if (vector_values != nullptr && !vector_values->empty()) {
      vector->values = *vector_values;
      return true;
    }
    return read_vector_values(text, vector->values);
  }
  const Location last = advanced(at, text.substr(0, text.size() - 1));
  value.span = ast::Span{at, last};
  if (text == "NULL") {
    literal_as<ast::literal::Null>(value);
    return true;
  }
  if (text == "TRUE" || text == "FALSE") {
    literal_as<ast::literal::Boolean>(value).value = text == "TRUE";
    return true;
  }
  if (text.front() == '\'') return unquoted(text, literal_as<ast::literal::String>(value).value);
  if (!text.starts_with(" -")) return number_value(text, literal_as<ast::literal::Number>(value).value);
  // A number has no line feed: the columns count its bytes.
  value.span = ast::Span{Location{at.line, at.column + 1}, Location{at.line, at.column + 1}};
  auto* minus = std::get_if<ast::expr_kind::UnaryOp>(&value.kind);
  if (minus == nullptr || minus->op != ast::UnaryOp::Minus) {
    value.kind = ast::expr_kind::UnaryOp{ast::UnaryOp::Minus, ast::ExprBox(ast::Expr())};
    minus = &std::get<ast::expr_kind::UnaryOp>(value.kind);
  }
  ast::Expr& operand = *minus->operand;
  operand.span = ast::Span{Location{at.line, at.column + 2}, last};
  return number_value(text.substr(2), literal_as<ast::literal::Number>(operand).value);
}

}  // namespace

ParsedTemplate::ParsedTemplate(std::string_view sql, std::vector<Statement> statements)
    : statements_(std::move(statements)), text_size_(sql.size()) {
  // A joined placeholder is refused before any binding.
  const auto scanned = placeholder_offsets(sql);
  if (!scanned) return;
  const std::vector<std::size_t>& offsets = *scanned;
  if (offsets.empty()) {
    bindable_ = true;
    return;
  }
  const parser_bridge::TextPositions positions(sql);
  placeholders_.reserve(offsets.size());
  for (const std::size_t offset : offsets) placeholders_.push_back(positions.location(offset));

  // Each placeholder is a parameter standing as a whole row value...
  std::size_t next = 0;
  bool whole = true;
  for_each_row_value(statements_, [&](const ast::Expr& value) {
    if (!is_parameter(value)) return;
    whole = whole && next < placeholders_.size() && value.span == ast::Span{placeholders_[next], placeholders_[next]};
    ++next;
  });
  if (!whole || next != placeholders_.size()) return;
  // ... and only that parameter's span lies at its position.
  std::size_t at_placeholders = 0;
  parser_bridge::LocationWalk walk(
      [&](Location& at) {
        if (std::binary_search(placeholders_.begin(), placeholders_.end(), at, before)) ++at_placeholders;
      },
      kMaxBoundDepth);
  for (Statement& statement : statements_) {
    if (!walk.walk(statement)) return;
  }
  bindable_ = at_placeholders == 2 * placeholders_.size();
}

void ParsedTemplate::prepare_bound() {
  bound_ = statements_;
  std::vector<const Location*> literal_spans;
  for_each_row_value(bound_, [&](ast::Expr& value) {
    if (!is_parameter(value)) return;
    values_.push_back(&value);
    literal_spans.push_back(&value.span.start);
    literal_spans.push_back(&value.span.end);
  });
  // The constructor walked the same tree within the same depth.
  parser_bridge::LocationWalk walk(
      [&](Location& at) {
        if (std::find(literal_spans.begin(), literal_spans.end(), &at) != literal_spans.end()) return;
        const auto after = std::lower_bound(placeholders_.begin(), placeholders_.end(), at, before);
        locations_.push_back(BoundLocation{&at, at, static_cast<std::size_t>(after - placeholders_.begin())});
      },
      kMaxBoundDepth);
  for (Statement& statement : bound_) walk.walk(statement);
}

const std::vector<Statement>* ParsedTemplate::bind(std::span<const std::string> rendered,
                                                   std::span<const std::vector<double>> vectors,
                                                   std::span<const std::size_t> text_sizes) {
  const std::size_t n = placeholders_.size();
  if (!bindable_ || rendered.size() != n || (!vectors.empty() && vectors.size() != n) ||
      (!text_sizes.empty() && text_sizes.size() != n)) {
    return nullptr;
  }
  if (n == 0) return &statements_;
  const auto counted = [&](std::size_t i) -> std::size_t { return text_sizes.empty() ? 0 : text_sizes[i]; };
  std::size_t size = text_size_ - n;
  std::size_t vector_items = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = rendered[i];
    if (counted(i) > 0 && (vectors.empty() || vectors[i].empty())) {
      quivel_core::internal_fault("a counted vector literal came without its values");
    }
    size += counted(i) > 0 ? counted(i) : text.size();
    if (!text.starts_with('[')) continue;
    const bool known = !vectors.empty() && !vectors[i].empty();
    vector_items += known ? vectors[i].size() : static_cast<std::size_t>(std::ranges::count(text, ',')) + 1;
  }
  if (size > parser_bridge::kMaxSqlBytes) return nullptr;  // refused by the parser as too long
  if (vector_items > 0 && (text_size_ > kMaxVectorTemplateBytes || vector_items > kMaxBoundVectorItems)) return nullptr;
  if (bound_.empty()) prepare_bound();

  // Where each literal starts in the spliced text, and where the text after
  // it resumes; a position after placeholder j moves as the text right
  // after it does.
  starts_.resize(n);
  resumes_.resize(n);
  const auto moved = [&](Location at, std::size_t j) {
    const Location placeholder = placeholders_[j];
    if (at.line == placeholder.line) {
      return Location{resumes_[j].line, resumes_[j].column + (at.column - placeholder.column - 1)};
    }
    return Location{at.line + (resumes_[j].line - placeholder.line), at.column};
  };
  for (std::size_t i = 0; i < n; ++i) {
    starts_[i] = i == 0 ? placeholders_[0] : moved(placeholders_[i], i - 1);
    // A vector's text is one line.
    resumes_[i] = counted(i) > 0 ? Location{starts_[i].line, starts_[i].column + counted(i)}
                                 : advanced(starts_[i], rendered[i]);
  }
  // A literal of another form leaves the tree half bound, which the next
  // binding rewrites whole: every literal and every location moved.
  for (std::size_t i = 0; i < n; ++i) {
    if (!place_literal(*values_[i], rendered[i], starts_[i], vectors.empty() ? nullptr : &vectors[i])) return nullptr;
  }
  for (const BoundLocation& location : locations_) {
    *location.at = location.after == 0 ? location.in_template : moved(location.in_template, location.after - 1);
  }
  return &bound_;
}

}  // namespace quivel_sql::params
