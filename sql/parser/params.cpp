#include "sql/parser/params.h"

#include <cmath>

#include "sql/evaluator/cast.h"
#include "sql/parser/regions.h"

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

}  // namespace quivel_sql::params
