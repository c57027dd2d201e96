/*
 * Binds SQL's full-text calls to the engine. Each call unpacks its arguments through texts, which
 * hands back borrowed views or an empty vector when a NULL came up, and then splits off an
 * optional leading configuration with config_of. The views go to the engine, and what it returns
 * becomes a TEXT or float value. An engine message comes back through invalid, which adds the
 * function's name. The three query builders share query_value and differ in the parser they pick.
 */
#include "sql/evaluator/fts_functions.h"

#include <fmt/format.h>

#include <vector>

#include "core/internal_fault.h"
#include "sql/evaluator/evaluator.h"
#include "sql/fts/headline.h"
#include "sql/fts/match.h"
#include "sql/fts/query_builders.h"
#include "sql/fts/query_parser.h"
#include "sql/fts/token.h"
#include "sql/fts/tsvector.h"

namespace quivel_sql::evaluator::fts {

namespace {

namespace engine = ::quivel_sql::fts;

constexpr std::string_view kSimple = "simple";

constexpr ScalarBinding kBindings[] = {
    {"to_tsvector", &eval_to_tsvector},
    {"to_tsquery", &eval_to_tsquery},
    {"plainto_tsquery", &eval_plainto_tsquery},
    {"websearch_to_tsquery", &eval_websearch_to_tsquery},
    {"ts_rank", &eval_ts_rank},
    {"ts_headline", &eval_ts_headline},
};

// The arguments as text, in order, up to the first NULL. Empty when an
// argument is NULL: the call's result is then NULL, and the arguments after
// it are never looked at.
ExecutorResult<std::vector<std::string_view>> texts(std::string_view function, std::span<SqlValue> args,
                                                    std::size_t min, std::size_t max) {
  // The signature table bounds the count before any call gets here.
  if (args.size() < min || args.size() > max) {
    quivel_core::internal_fault(fmt::format("{} called with {} argument(s)", function, args.size()));
  }
  std::vector<std::string_view> out;
  out.reserve(args.size());
  // The views point into the strings held by `args`, so the arguments must outlive the result. A
  // wrong type is met in the same order as a NULL: (5, NULL) fails on the 5, while (NULL, 5) gives
  // NULL and the 5 goes unseen.
  for (const SqlValue& v : args) {
    auto t = text(function, v);
    if (!t) return std::unexpected(std::move(t).error());
    // Views gathered so far are dropped. The callers here all ask for at least one argument, so an
    // empty vector can't mean an empty call and they read it as NULL.
    if (!t->has_value()) return std::vector<std::string_view>{};
    out.push_back(**t);
  }
  return out;
}

// Splits the optional leading configuration from the rest.
std::string_view config_of(std::span<const std::string_view> values, std::size_t without_config) {
  // With `without_config` 1, two values mean the first is the configuration, while a single value
  // is the input itself and gets "simple".
  return values.size() > without_config ? values.front() : kSimple;
}

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

std::unexpected<ExecutorError> invalid(std::string_view function, std::string message) {
  return fail(EvaluationError::InvalidArgument{std::string(function), std::move(message)});
}

ExecutorResult<std::optional<std::string_view>> text(std::string_view function, const SqlValue& value) {
  if (value.is_null()) return std::nullopt;
  if (const auto* t = value.get_if<SqlValue::Text>()) return std::string_view(t->value);
  return invalid(function, fmt::format("expected TEXT, found {}", value.type_name()));
}

ExecutorResult<SqlValue> eval_to_tsvector(std::span<SqlValue> args) {
  constexpr std::string_view kName = "TO_TSVECTOR";
  auto values = texts(kName, args, 1, 2);
  if (!values) return std::unexpected(std::move(values).error());
  if (values->empty()) return SqlValue{};
  auto tokens = engine::tokenize(config_of(*values, 1), values->back());
  if (!tokens) return invalid(kName, std::move(tokens).error());
  return SqlValue::text(engine::to_tsvector(*tokens));
}

ExecutorResult<SqlValue> query_value(std::string_view function, std::span<SqlValue> args, bool web_search,
                                     bool plain) {
  auto values = texts(function, args, 1, 2);
  if (!values) return std::unexpected(std::move(values).error());
  if (values->empty()) return SqlValue{};
  const std::string_view config = config_of(*values, 1);
  const std::string_view input = values->back();
  // `web_search` is tested first, so it would win if both flags were set; the three callers set at
  // most one.
  auto query = web_search ? engine::websearch_to_tsquery(config, input)
               : plain    ? engine::plainto_tsquery(config, input)
                          : engine::parse_tsquery(config, input);
  if (!query) return invalid(function, std::move(query).error());
  return SqlValue::text(engine::format_query_precedence(*query, 0));
}

ExecutorResult<SqlValue> eval_to_tsquery(std::span<SqlValue> args) {
  return query_value("TO_TSQUERY", args, false, false);
}

ExecutorResult<SqlValue> eval_plainto_tsquery(std::span<SqlValue> args) {
  return query_value("PLAINTO_TSQUERY", args, false, true);
}

ExecutorResult<SqlValue> eval_websearch_to_tsquery(std::span<SqlValue> args) {
  return query_value("WEBSEARCH_TO_TSQUERY", args, true, false);
}

ExecutorResult<SqlValue> eval_ts_rank(std::span<SqlValue> args) {
  constexpr std::string_view kName = "TS_RANK";
  auto values = texts(kName, args, 2, 2);
  if (!values) return std::unexpected(std::move(values).error());
  if (values->empty()) return SqlValue{};
  // The vector is parsed before the query, so when both texts are malformed the error is about the
  // vector.
  auto tokens = engine::parse_tsvector((*values)[0]);
  if (!tokens) return invalid(kName, std::move(tokens).error());
  // Under "simple" whatever made the tsvector: a stemmed vector is asked
  // with the stemmed words.
  auto query = engine::parse_tsquery(kSimple, (*values)[1]);
  if (!query) return invalid(kName, std::move(query).error());
  return SqlValue::float64(engine::rank(*tokens, *query));
}

ExecutorResult<SqlValue> eval_ts_headline(std::span<SqlValue> args) {
  constexpr std::string_view kName = "TS_HEADLINE";
  auto values = texts(kName, args, 2, 3);
  if (!values) return std::unexpected(std::move(values).error());
  if (values->empty()) return SqlValue{};
  const std::string_view config = config_of(*values, 2);
  // Counting from the end finds the document with or without a configuration: index 0 of two
  // values, index 1 of three.
  const std::string_view document = (*values)[values->size() - 2];
  // The query must be read under the same configuration that headline gets below, so that its
  // words are normalised as the document's are. It is also read first, so its faults come before
  // those of the document.
  auto query = engine::parse_tsquery(config, values->back());
  if (!query) return invalid(kName, std::move(query).error());
  auto marked = engine::headline(config, document, *query);
  if (!marked) return invalid(kName, std::move(marked).error());
  return SqlValue::text(std::move(*marked));
}

}  // namespace quivel_sql::evaluator::fts
