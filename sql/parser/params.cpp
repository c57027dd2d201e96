#include "sql/parser/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/unicode.h"
#include "parser/names.h"
#include "sql/evaluator/cast.h"
#include "sql/parser/bridge.h"
#include "sql/parser/location_walk.h"
#include "sql/parser/regions.h"
#include "sql/parser/script.h"

namespace quivel_sql::params {

std::vector<std::size_t> placeholder_offsets(std::string_view sql) {
  std::vector<std::size_t> offsets;
  parser_bridge::for_each_stretch(
      sql,
      [&](std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end; ++i) {
          if (sql[i] == '?') offsets.push_back(i);
        }
      },
      [](std::size_t, std::size_t) {});
  return offsets;
}

std::size_t count_placeholders(std::string_view sql) { return placeholder_offsets(sql).size(); }

std::optional<std::string> render_f64(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  std::string text = evaluator::float_cast_text(value, false);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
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
  const std::optional<std::string> text = render_f64(item);
  if (!text) return false;
  if (count_ > 0) text_ += ", ";
  text_ += *text;
  ++count_;
  return true;
}

std::optional<std::string> VectorLiteral::finish() && {
  if (count_ == 0) return std::nullopt;
  text_ += ']';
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

std::expected<std::string, PlaceholderCountMismatch> bind_rendered_params(std::string_view sql,
                                                                          std::span<const std::string> rendered) {
  const std::vector<std::size_t> offsets = placeholder_offsets(sql);
  if (offsets.size() != rendered.size()) return std::unexpected(PlaceholderCountMismatch{offsets.size(), rendered.size()});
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

// Each whole value of the VALUES rows of the INSERTs, in text order.
template <class Statements, class F>
void for_each_row_value(Statements& statements, F&& visit) {
  for (auto& statement : statements) {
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

// A rendered literal as the parser reads it where a whole value stands:
// the literal, under a minus when `negative`.
struct LiteralForm {
  ast::Literal literal;
  bool negative = false;
};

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

// The text of a literal written by escape_text: every inner quote doubled.
std::optional<std::string> unquoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\0') return std::nullopt;  // the parser refuses the whole text
    if (inner[i] == '\'') {
      if (i + 1 == inner.size() || inner[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    out += inner[i];
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Digits, or digits, a point and digits: the integer and float tokens, as
// the parser writes their values.
std::optional<std::string> number_value(std::string_view digits) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < digits.size() && is_digit(digits[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i == digits.size()) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::to_string(value);
  }
  if (digits[i] != '.' || i + 1 == digits.size()) return std::nullopt;
  for (std::size_t j = i + 1; j < digits.size(); ++j) {
    if (!is_digit(digits[j])) return std::nullopt;
  }
  const std::optional<double> value = quivel_parser::float_token_value(digits);
  if (!value) return std::nullopt;
  return quivel_parser::float_literal_text(*value);
}

std::optional<LiteralForm> literal_form(std::string_view text) {
  if (text == "NULL") return LiteralForm{ast::literal::Null{}};
  if (text == "TRUE" || text == "FALSE") return LiteralForm{ast::literal::Boolean{text == "TRUE"}};
  if (!text.empty() && text.front() == '\'') {
    std::optional<std::string> value = unquoted(text);
    if (!value) return std::nullopt;
    return LiteralForm{ast::literal::String{std::move(*value)}};
  }
  const bool negative = !text.empty() && text.front() == '-';
  std::optional<std::string> value = number_value(negative ? text.substr(1) : text);
  if (!value) return std::nullopt;
  return LiteralForm{ast::literal::Number{std::move(*value)}, negative};
}

// The literal's tree at `at`: its token's span, and a minus of its own
// ahead of the digits.
ast::Expr literal_expr(LiteralForm form, std::string_view text, Location at) {
  const Location last = advanced(at, text.substr(0, text.size() - 1));
  if (!form.negative) return ast::Expr(ast::expr_kind::Literal{std::move(form.literal)}, ast::Span{at, last});
  const Location digits{at.line, at.column + 1};
  ast::Expr operand(ast::expr_kind::Literal{std::move(form.literal)}, ast::Span{digits, last});
  return ast::Expr(ast::expr_kind::UnaryOp{ast::UnaryOp::Minus, ast::ExprBox(std::move(operand))}, ast::Span{at, at});
}

}  // namespace

ParsedTemplate::ParsedTemplate(std::string_view sql, std::vector<Statement> statements)
    : statements_(std::move(statements)), text_size_(sql.size()) {
  const std::vector<std::size_t> offsets = placeholder_offsets(sql);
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

const std::vector<Statement>* ParsedTemplate::bind(std::span<const std::string> rendered) {
  const std::size_t n = placeholders_.size();
  if (!bindable_ || rendered.size() != n) return nullptr;
  if (n == 0) return &statements_;
  std::size_t size = text_size_ - n;
  for (const std::string& text : rendered) size += text.size();
  if (size > parser_bridge::kMaxSqlBytes) return nullptr;  // refused by the parser as too long
  std::vector<LiteralForm> forms;
  forms.reserve(n);
  for (const std::string& text : rendered) {
    std::optional<LiteralForm> form = literal_form(text);
    if (!form) return nullptr;
    forms.push_back(std::move(*form));
  }
  if (bound_.empty()) prepare_bound();

  // Where each literal starts in the spliced text, and where the text after
  // it resumes; a position after placeholder j moves as the text right
  // after it does.
  std::vector<Location> starts(n);
  std::vector<Location> resumes(n);
  const auto moved = [&](Location at, std::size_t j) {
    const Location placeholder = placeholders_[j];
    if (at.line == placeholder.line) {
      return Location{resumes[j].line, resumes[j].column + (at.column - placeholder.column - 1)};
    }
    return Location{at.line + (resumes[j].line - placeholder.line), at.column};
  };
  for (std::size_t i = 0; i < n; ++i) {
    starts[i] = i == 0 ? placeholders_[0] : moved(placeholders_[i], i - 1);
    resumes[i] = advanced(starts[i], rendered[i]);
  }
  for (const BoundLocation& location : locations_) {
    *location.at = location.after == 0 ? location.in_template : moved(location.in_template, location.after - 1);
  }
  for (std::size_t i = 0; i < n; ++i) *values_[i] = literal_expr(std::move(forms[i]), rendered[i], starts[i]);
  return &bound_;
}

}  // namespace quivel_sql::params
