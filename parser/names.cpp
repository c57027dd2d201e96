/*
 * Turns operator codes, type and metric words and float values into the text the document uses,
 * and a float token's text back into a double. Operator codes go through one table or a switch,
 * and a code without an entry falls back to its internal name or a default. Words are matched in
 * upper case and come back as written when unknown. Float text is built by float_literal_text_into
 * in the caller's buffer, and float_literal_text wraps that in a string. No function keeps state,
 * so calls need no order.
 */
#include "parser/names.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "parser/ascii.h"

namespace quivel_parser {

namespace {

using B = BinaryOperator;

struct BinaryName {
  B op;
  const char* name;
};
// Both overloads of normalized_binary_op search this table, so an entry added here serves the code
// and its internal name alike.
constexpr BinaryName kBinaryNames[] = {
    {B::opEq, "Eq"},         {B::opNeq, "Neq"},       {B::opLt, "Lt"},
    {B::opLe, "LtEq"},       {B::opGt, "Gt"},         {B::opGe, "GtEq"},
    {B::opAdd, "Add"},       {B::opSub, "Sub"},       {B::opMul, "Mul"},
    {B::opDiv, "Div"},       {B::opMod, "Mod"},       {B::opStringConcat, "StringConcat"},
    {B::opAnd, "And"},       {B::opOr, "Or"},         {B::opBitAnd, "BitAnd"},
    {B::opBitOr, "BitOr"},   {B::opBitXor, "BitXor"}, {B::opShiftLeft, "ShiftLeft"},
    {B::opShiftRight, "ShiftRight"},
};

}  // namespace

const char* normalized_binary_op(BinaryOperator op) {
  for (const BinaryName& entry : kBinaryNames) {
    if (entry.op == op) return entry.name;
  }
  return binary_operator_name(op);
}

std::string normalized_binary_op(std::string_view internal_name) {
  for (const BinaryName& entry : kBinaryNames) {
    // The internal names come from binary_operator_name rather than a second table, so the two
    // overloads cannot drift apart.
    if (internal_name == binary_operator_name(entry.op)) return entry.name;
  }
  return std::string(internal_name);
}

const char* normalized_unary_op(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::opNot:
      return "Not";
    case UnaryOperator::opNeg:
      return "Minus";
    case UnaryOperator::opBitNot:
      return "BitNot";
    default:
      return unary_operator_name(op);
  }
}

// The NOT form shares its family's name, so a caller needs pattern_negated as well to keep the
// negation. A new pair of codes must be added to both functions, or it reads as a plain "Like".
const char* pattern_kind(BinaryOperator op) {
  switch (op) {
    case B::opILike:
    case B::opNotILike:
      return "ILike";
    case B::opGlob:
    case B::opNotGlob:
      return "Glob";
    case B::opSimilarTo:
    case B::opNotSimilarTo:
      return "SimilarTo";
    default:
      return "Like";
  }
}

bool pattern_negated(BinaryOperator op) {
  return op == B::opNotLike || op == B::opNotILike || op == B::opNotGlob || op == B::opNotSimilarTo;
}

const char* normalized_quantifier(bool quantifier_all) { return quantifier_all ? "All" : "Any"; }

const char* normalized_set_operator(SetOperator op) {
  switch (op) {
    case SetOperator::Intersect:
      return "Intersect";
    case SetOperator::Except:
      return "Except";
    default:
      return "Union";
  }
}

const char* normalized_join_kind(JoinKind kind) {
  switch (kind) {
    case JoinKind::Left:
      return "Left";
    case JoinKind::Right:
      return "Right";
    case JoinKind::Full:
      return "Full";
    case JoinKind::Cross:
      return "Cross";
    // Inner leaves the switch for the shared return below, which also serves a value outside the
    // enum. With no default case, a compiler that checks switches can point out a kind added
    // later.
    case JoinKind::Inner:
      break;
  }
  return "Inner";
}

std::string normalized_metric_name(std::string_view spelling) {
  const std::string upper = ascii_upper(spelling);
  if (upper == "COSINE") return "Cosine";
  if (upper == "L2") return "L2";
  if (upper == "INNER") return "Inner";
  return std::string(spelling);
}

// Several words share a variant: SMALLINT gives "Int", REAL "Float", NUMERIC "Decimal". INT and
// INTEGER stay apart, as do BOOL and BOOLEAN. The whole word must match, so a length or precision
// must not be part of it.
std::string normalized_data_type_name(std::string_view type_word) {
  static constexpr std::pair<const char*, const char*> kSpellings[] = {
      {"INTEGER", "Integer"},         {"INT", "Int"},         {"SMALLINT", "Int"},   {"BIGINT", "BigInt"},
      {"SMALLSERIAL", "SmallSerial"}, {"SERIAL", "Serial"},   {"BIGSERIAL", "BigSerial"},
      {"FLOAT", "Float"},             {"REAL", "Float"},      {"DOUBLE", "Double"},  {"TEXT", "Text"},
      {"VARCHAR", "Text"},            {"CHAR", "Text"},       {"BLOB", "Blob"},      {"BOOLEAN", "Boolean"},
      {"BOOL", "Bool"},               {"TIMESTAMP", "Timestamp"},                    {"DATE", "Date"},
      {"TIME", "Time"},               {"INTERVAL", "Interval"},                      {"DECIMAL", "Decimal"},
      {"NUMERIC", "Decimal"},         {"JSON", "Json"},       {"JSONB", "Json"},     {"ARRAY", "Array"},
      {"LIST", "Array"},              {"MAP", "Map"},         {"STRUCT", "Struct"},  {"VECTOR", "Vector"},
  };
  const std::string upper = ascii_upper(type_word);
  for (const auto& [spelling, variant] : kSpellings) {
    if (upper == spelling) return variant;
  }
  return std::string(type_word);
}

// The longest result is 26 bytes: a sign, "0.", six zeros and 17 digits. No terminating null is
// written, so the returned end is the one mark of the length.
char* float_literal_text_into(double value, char* out) {
  auto put = [&out](std::string_view text) {
    for (const char c : text) *out++ = c;
  };
  if (value == 0) {
    // -0.0 == 0 holds, so the sign has to come from signbit.
    put(std::signbit(value) ? "-0.0" : "0.0");
    return out;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  // Infinity and NaN come out as words without an 'e', so they must leave before the exponent is
  // searched for.
  if (!std::isfinite(value)) {
    put(sci);
    return out;
  }

  std::size_t pos = 0;
  if (sci[pos] == '-') {
    *out++ = '-';
    ++pos;
  }
  const std::size_t e_pos = sci.find('e');
  // At most 17 significant digits.
  std::array<char, 24> digit_room{};
  std::size_t k = 0;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digit_room[k++] = sci[i];
  }
  while (k > 1 && digit_room[k - 1] == '0') --k;
  const std::string_view digits(digit_room.data(), k);
  // The exponent always carries its sign.
  long long exponent = 0;
  // Starts two past the 'e' because from_chars does not accept a plus sign; the minus is applied
  // on the next line.
  std::from_chars(sci.data() + e_pos + 2, sci.data() + sci.size(), exponent);
  if (sci[e_pos + 1] == '-') exponent = -exponent;

  const auto count = static_cast<long long>(k);
  // 1234.5 is 1.2345e+03: digits 12345, exponent 3, point 4, giving 1234.5. 1500 has digits 15 and
  // point 4, so two zeros and ".0" follow. 0.00015 has point -3, so three zeros come after "0.".
  // 1e17 has point 18 and goes to the exponent form, 1e+17.
  const long long point = exponent + 1;  // digits before the decimal point
  if (point >= -6 && point <= 17) {
    if (point <= 0) {
      put("0.");
      for (long long i = 0; i < -point; ++i) *out++ = '0';
      put(digits);
    } else if (point < count) {
      put(digits.substr(0, static_cast<std::size_t>(point)));
      *out++ = '.';
      put(digits.substr(static_cast<std::size_t>(point)));
    } else {
      put(digits);
      for (long long i = 0; i < point - count; ++i) *out++ = '0';
      put(".0");
    }
    return out;
  }
  *out++ = digits[0];
  if (k > 1) {
    *out++ = '.';
    put(digits.substr(1));
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
}

std::string float_literal_text(double value) {
  std::array<char, kFloatLiteralTextMax> text{};
  char* end = float_literal_text_into(value, text.data());
  return std::string(text.data(), static_cast<std::size_t>(end - text.data()));
}

std::optional<double> float_token_value(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars reports overflow and underflow with the same code and leaves value alone, so the
  // digits decide: a nonzero digit before the point means at least 1, which cannot be an
  // underflow.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; only a value beyond the largest double is refused.
    bool large = false;
    for (const char* p = first; p != last && *p != '.'; ++p) large = large || *p != '0';
    if (large) return std::nullopt;
    return 0.0;
  }
  // The whole text must be used up: 1.5x stops at the x and gives nullopt, as does an empty text.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace quivel_parser
