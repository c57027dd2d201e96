#pragma once

// The names the document gives operators, quantifiers, set operators,
// vector metrics, data types and float literals: the front end's variant
// names, never the parser's codes or the user's spelling. Pure functions
// of their argument.

#include <optional>
#include <string>
#include <string_view>

#include "parser/ast.h"

namespace quivel_parser {

// The BinaryOp name of a code; codes without one (the LIKE family, IN,
// BETWEEN, IS) give their internal name, such as "opLike".
const char* normalized_binary_op(BinaryOperator op);
// The same mapping keyed by internal name, as a quantified comparison
// stores it; compared exactly, and an unknown name comes back unchanged.
std::string normalized_binary_op(std::string_view internal_name);

// "Not", "Minus" or "BitNot"; IS [NOT] NULL give their internal names.
const char* normalized_unary_op(UnaryOperator op);

// The family of a LIKE-family code ("Like", "ILike", "Glob", "SimilarTo");
// any other code gives "Like".
const char* pattern_kind(BinaryOperator op);
// True exactly for the NOT forms of the LIKE family.
bool pattern_negated(BinaryOperator op);

// The grammar records only whether ALL was written: ANY and SOME are one.
const char* normalized_quantifier(bool quantifier_all);

// Out-of-range codes read as UNION.
const char* normalized_set_operator(SetOperator op);

// "Inner", "Left", "Right", "Full" or "Cross".
const char* normalized_join_kind(JoinKind kind);

// "Cosine", "L2" or "Inner" for those words in any case; anything else as
// written, for the front end to refuse.
std::string normalized_metric_name(std::string_view spelling);

// The DataType variant of a type word in any case, or the word as written.
std::string normalized_data_type_name(std::string_view type_word);

// A float literal's text: the shortest digits that read back as the same
// double, in fixed notation for decimal exponents -6 to 17 (always with a
// point, 2.0 rather than 2) and as 1.5e+20 beyond.
std::string float_literal_text(double value);
// The same text written at `out`, which has room for kFloatLiteralTextMax
// bytes; where it ends. A bulk VALUES list writes one per float, and the
// string of each was an allocation.
inline constexpr std::size_t kFloatLiteralTextMax = 31;
char* float_literal_text_into(double value, char* out);

// The double a float token's text (digits, a point, digits) reads as: a
// value too small for a double reads as zero, and none stands for one
// beyond the largest double.
std::optional<double> float_token_value(std::string_view text);

}  // namespace quivel_parser
