/*
 * Gives expressions a text key under a schema and uses these keys to find the work a set of
 * expressions has in common. `fingerprint_of` builds a node's text from its children's, and a node
 * has no key if any part of it has none. The reuse plan takes two passes: the first counts keys
 * over all expressions, and the second walks each tree from the top and keeps the largest subtrees
 * counted at least twice. Keys are comparable only under the same schema, since column types are
 * part of the text.
 */
#include "dataframe/physical/expr_fingerprint.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include <bit>
#include <cstdint>

#include "core/arrow/type_name.h"
#include "dataframe/expr_debug.h"

namespace quivel_dataframe {

namespace {

using OptionalFingerprint = std::optional<ExprFingerprint>;

// Wraps the appending `debug::text` so that its result can be used inside a format call.
std::string quoted(std::string_view s) {
  std::string out;
  debug::text(out, s);
  return out;
}

// The type and nullability are part of the key, so one name under two schemas can give two keys.
OptionalFingerprint column_fingerprint(const std::string& name, const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (field->name() != name) continue;
    return fmt::format("column(name={},type={},nullable={})", quoted(name), quivel_core::arrow_type_name(*field->type()),
                       field->nullable());
  }
  // An unknown column has no key, and so neither has any expression above it. The error itself is
  // reported when the column is evaluated.
  return std::nullopt;
}

// Each kind has its own tag, so equal numbers of different types stay apart: integer 1 gives
// literal(i64=1), while 1.0 gives literal(f64=3ff0000000000000).
std::string literal_fingerprint(const Scalar& value) {
  return std::visit(quivel_core::Overloaded{
                        [](const Scalar::Null&) -> std::string { return "literal(null)"; },
                        [](const Scalar::Boolean& v) { return fmt::format("literal(bool={})", v.value); },
                        [](const Scalar::Int64& v) { return fmt::format("literal(i64={})", v.value); },
                        // The bit pattern: 0.0 and -0.0 differ, and so do NaN payloads.
                        [](const Scalar::Float64& v) {
                          return fmt::format("literal(f64={:x})", std::bit_cast<std::uint64_t>(v.value));
                        },
                        [](const Scalar::Utf8& v) { return fmt::format("literal(utf8={})", quoted(v.value)); },
                    },
                    value.variant());
}

// A node's fingerprint from its children's, computed once per child; with
// `counts`, every fingerprinted node below an alias is counted on the way.
OptionalFingerprint fingerprint_of(const Expr& expr, const arrow::Schema& schema, FingerprintCounts* counts) {
  OptionalFingerprint fingerprint = std::visit(
      quivel_core::Overloaded{
          [&](const Expr::Column& e) { return column_fingerprint(e.name, schema); },
          [&](const Expr::Literal& e) -> OptionalFingerprint { return literal_fingerprint(e.value); },
          [&](const Expr::BinaryOp& e) -> OptionalFingerprint {
            // Both sides are visited before either result is tested. Returning after a missing
            // left side would leave the right side's subtrees uncounted.
            OptionalFingerprint left = fingerprint_of(*e.left, schema, counts);
            OptionalFingerprint right = fingerprint_of(*e.right, schema, counts);
            if (!left || !right) return std::nullopt;
            // Operand order is part of the text, so a + b and b + a are different keys and are not
            // shared.
            return fmt::format("binary({},{},{})", operator_name(e.op), *left, *right);
          },
          [&](const Expr::UnaryOp& e) -> OptionalFingerprint {
            OptionalFingerprint operand = fingerprint_of(*e.expr, schema, counts);
            if (!operand) return std::nullopt;
            return fmt::format("unary({},{})", unary_operator_name(e.op), *operand);
          },
          [&](const Expr::Agg&) -> OptionalFingerprint { return std::nullopt; },
          [&](const Expr::Function& e) -> OptionalFingerprint {
            OptionalFingerprint input = fingerprint_of(*e.input, schema, counts);
            if (!input) return std::nullopt;
            std::string function;
            // The function's debug text serves as its part of the key, so two calls share a result
            // only if those texts and their inputs agree.
            e.function.append_debug(function);
            return fmt::format("function({},{})", function, *input);
          },
          [&](const Expr::ConcatStr& e) -> OptionalFingerprint {
            std::string inputs = "[";
            // A missing input makes the whole node keyless, but the loop goes on so that the
            // remaining inputs are still counted.
            bool complete = true;
            for (std::size_t i = 0; i < e.inputs.size(); ++i) {
              OptionalFingerprint input = fingerprint_of(e.inputs[i], schema, counts);
              if (!input) {
                complete = false;
                continue;
              }
              if (i) inputs += ", ";
              inputs += quoted(*input);
            }
            if (!complete) return std::nullopt;
            inputs += ']';
            std::string behavior;
            // The separator and the null behaviour go into the key beside the inputs, because
            // either can change the result.
            e.null_behavior.append_debug(behavior);
            return fmt::format("concat_str({},{},{})", quoted(e.separator), behavior, inputs);
          },
          // The alias is not counted itself and names nothing of the tree.
          [&](const Expr::Alias& e) { return fingerprint_of(*e.expr, schema, counts); },
          [&](const Expr::Wildcard&) -> OptionalFingerprint { return std::nullopt; },
      },
      expr.variant());
  // An alias returns its child's key, which was already counted one level down. Counting it again
  // would make a single aliased a + b look like two occurrences.
  if (counts != nullptr && fingerprint && !expr.is<Expr::Alias>()) ++(*counts)[*fingerprint];
  return fingerprint;
}

}  // namespace

// Rebuilds the text of the whole subtree on each call; no result is remembered.
std::optional<ExprFingerprint> expression_fingerprint(const Expr& expr, const arrow::Schema& schema) {
  return fingerprint_of(expr, schema, nullptr);
}

// Adds to the counts already there, so calling it once per expression accumulates them over the
// set.
void collect_fingerprints(const Expr& expr, const arrow::Schema& schema, FingerprintCounts& counts) {
  fingerprint_of(expr, schema, &counts);
}

void collect_maximal_reusable_fingerprints(const Expr& expr, const arrow::Schema& schema,
                                           const FingerprintCounts& counts, FingerprintSet& reusable) {
  const auto walk = [&](const Expr& child) { collect_maximal_reusable_fingerprints(child, schema, counts, reusable); };
  // An alias has its child's key, so the walk goes straight on to the child.
  if (const auto* alias = expr.get_if<Expr::Alias>()) return walk(*alias->expr);
  if (OptionalFingerprint fingerprint = expression_fingerprint(expr, schema)) {
    const auto it = counts.find(*fingerprint);
    // Stopping here is what makes the choice maximal: the parts of a shared subtree are not added
    // from this place. If (a + b) * 2 occurs twice and a + b once more alone, the first is added
    // from its own trees and a + b from the separate expression.
    if (it != counts.end() && it->second >= 2) {
      reusable.insert(*std::move(fingerprint));
      return;
    }
  }
  // Reached when the node is unique or has no key; its children may still be shared. Leaves and
  // aggregates end the walk in the generic lambda, which matches the counting pass, since that
  // does not look inside an aggregate either.
  std::visit(quivel_core::Overloaded{
                 [&](const Expr::BinaryOp& e) {
                   walk(*e.left);
                   walk(*e.right);
                 },
                 [&](const Expr::UnaryOp& e) { walk(*e.expr); },
                 [&](const Expr::Function& e) { walk(*e.input); },
                 [&](const Expr::ConcatStr& e) {
                   for (const Expr& input : e.inputs) walk(input);
                 },
                 [](const auto&) {},
             },
             expr.variant());
}

ExpressionReusePlan ExpressionReusePlan::for_expressions(std::span<const Expr* const> exprs,
                                                         const arrow::Schema& schema) {
  FingerprintCounts counts;
  // This loop must finish before the next one starts. For a + 1 followed by (a + 1) * b, a single
  // combined pass would see a + 1 counted once when it reached the first expression.
  for (const Expr* expr : exprs) collect_fingerprints(*expr, schema, counts);
  ExpressionReusePlan plan;
  for (const Expr* expr : exprs) collect_maximal_reusable_fingerprints(*expr, schema, counts, plan.reusable);
  return plan;
}

}  // namespace quivel_dataframe
