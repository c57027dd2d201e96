#include "sql/executor/query/fts_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/executor/fts_bridge.h"
#include "sql/fts/headline.h"
#include "sql/fts/match.h"
#include "sql/fts/query_parser.h"
#include "sql/fts/token.h"
#include "sql/storage/index.h"

namespace quivel_sql::query {

namespace {

constexpr std::string_view kFunction = "FTS_SEARCH";

std::unexpected<ExecutorError> search_error(std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation(std::string(kFunction), std::move(reason)));
}

ExecutorResult<std::string_view> text_argument(std::span<const SqlValue> args, std::size_t at) {
  if (at >= args.size()) return search_error("missing argument");
  const auto* text = args[at].get_if<SqlValue::Text>();
  if (text == nullptr) return search_error(fmt::format("expected TEXT, found {}", args[at].type_name()));
  return std::string_view(text->value);
}

// The first full-text index over exactly the searched column whose
// configuration is the requested one; an index of another configuration
// holds terms in another normal form.
const catalog::IndexMetadata* chosen_index(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                           std::size_t column, std::string_view config) {
  for (const catalog::IndexMetadata* index : catalog.get_indexes_for_table(table.name)) {
    if (index->method != ast::IndexMethod::Fts) continue;
    if (index->column_indices.size() != 1 || index->column_indices.front() != column) continue;
    if (quivel_parser::equals_ignoring_case(fts_bridge::config(index->options), config)) return index;
  }
  return nullptr;
}

// Ascending, distinct row ids.
using RowIds = std::vector<std::uint64_t>;

RowIds intersection(const RowIds& a, const RowIds& b) {
  RowIds out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

RowIds merged(const RowIds& a, const RowIds& b) {
  RowIds out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// A side of a conjunction this short is checked against the other side's
// term entry by entry, instead of reading all of that term's rows.
constexpr std::size_t kFewRows = 128;

// The candidate rows of a query without a negation, reading the fewest
// index entries it can. A row that matches holds one term of an Or, and
// every term of an And or a phrase, so the sides of those meet; the rows
// outside would be read, tokenized and refused. An exact term's rows are
// read up to a few first: when one side of a conjunction has few rows and
// the other is a term with many, each of the few is looked up among that
// term's entries.
class Candidates {
 public:
  Candidates(const catalog::IndexMetadata& index, SqlTxn& txn) : keys_(index, txn.kv()) {}

  ExecutorResult<RowIds> of(const fts::Query& query) {
    QUIVEL_TRY_ASSIGN(Side side, side_of(query));
    return known(std::move(side));
  }

 private:
  // Rows known, or an exact term with more than kFewRows rows, not all read.
  using Side = std::variant<RowIds, const fts::Query::Term*>;

  ExecutorResult<Side> side_of(const fts::Query& query) {
    return std::visit(
        quivel_core::Overloaded{
            [&](const fts::Query::Term& t) -> ExecutorResult<Side> {
              if (t.prefix) return prefixed(t.text);
              return few_of(t);
            },
            [&](const fts::Query::And& b) { return both(*b.left, *b.right); },
            [&](const fts::Query::Phrase& b) { return both(*b.left, *b.right); },
            [&](const fts::Query::Or& b) -> ExecutorResult<Side> {
              QUIVEL_TRY_ASSIGN(Side left, side_of(*b.left));
              QUIVEL_TRY_ASSIGN(RowIds l, known(std::move(left)));
              QUIVEL_TRY_ASSIGN(Side right, side_of(*b.right));
              QUIVEL_TRY_ASSIGN(RowIds r, known(std::move(right)));
              return merged(l, r);
            },
            [](const fts::Query::Not&) -> ExecutorResult<Side> {
              quivel_core::internal_fault("a negated full-text query has no index candidates");
            },
        },
        query.node);
  }

  // The rows both sides can hold.
  ExecutorResult<Side> both(const fts::Query& left_query, const fts::Query& right_query) {
    QUIVEL_TRY_ASSIGN(Side left, side_of(left_query));
    QUIVEL_TRY_ASSIGN(Side right, side_of(right_query));
    auto* l = std::get_if<RowIds>(&left);
    auto* r = std::get_if<RowIds>(&right);
    if (l != nullptr && r == nullptr && l->size() <= kFewRows) return holding(std::move(*l), *std::get<1>(right));
    if (r != nullptr && l == nullptr && r->size() <= kFewRows) return holding(std::move(*r), *std::get<1>(left));
    QUIVEL_TRY_ASSIGN(RowIds a, known(std::move(left)));
    QUIVEL_TRY_ASSIGN(RowIds b, known(std::move(right)));
    return intersection(a, b);
  }

  // The rows of `ids` whose entry of the term the index holds.
  ExecutorResult<Side> holding(RowIds ids, const fts::Query::Term& term) {
    const SqlValue& value = keys_.term_row(term.text).front();
    RowIds out;
    for (const std::uint64_t id : ids) {
      auto held = keys_.storage().holds_entry(value, id);
      if (!held) return std::unexpected(ExecutorError::storage(std::move(held).error()));
      if (*held) out.push_back(id);
    }
    return out;
  }

  // An exact term's rows when it has at most kFewRows, else the term.
  ExecutorResult<Side> few_of(const fts::Query::Term& term) {
    RowIds ids;
    auto whole = keys_.storage().lookup_while(keys_.term_row(term.text).front(), [&](std::uint64_t id) {
      if (ids.size() == kFewRows) return false;
      ids.push_back(id);
      return true;
    });
    if (!whole) return std::unexpected(ExecutorError::storage(std::move(whole).error()));
    if (*whole) return ids;
    return &term;
  }

  ExecutorResult<RowIds> known(Side side) {
    if (auto* ids = std::get_if<RowIds>(&side)) return std::move(*ids);
    auto found = keys_.storage().lookup(keys_.term_row(std::get<1>(side)->text).front());
    if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
    return std::move(*found);
  }

  // Every row of every term that begins with `prefix`, term after term, so
  // a row holding several of them comes once each.
  ExecutorResult<Side> prefixed(std::string_view prefix) {
    RowIds ids;
    auto found = keys_.storage().lookup_text_prefix(prefix, [&](std::uint64_t id) -> StorageResult<void> {
      ids.push_back(id);
      return {};
    });
    if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  FtsEntryKeys keys_;
};

// The rows the index finds for the query, or none when the index cannot
// answer it (a negation matches rows without the looked-up terms).
ExecutorResult<std::optional<RowIds>> index_candidates(SqlTxn& txn, const catalog::IndexMetadata& index,
                                                       const fts::Query& query) {
  if (fts::holds_negation(query)) return std::nullopt;
  QUIVEL_TRY_ASSIGN(RowIds rows, Candidates(index, txn).of(query));
  return rows;
}

// Matches one stored row and adds it to `out` when it matches.
class Searcher {
 public:
  Searcher(std::size_t column, std::string_view config, const fts::Query& query)
      : column_(column), config_(config), query_(&query) {}

  // The row made of a stored row that matches, none for one that does not
  // (nor for a value that is not a text); the document moves out of
  // `values` into it.
  ExecutorResult<std::optional<Row>> match(std::uint64_t row_id, std::vector<SqlValue>& values) {
    if (column_ >= values.size()) return std::nullopt;
    auto* text = values[column_].get_if<SqlValue::Text>();
    if (text == nullptr) return std::nullopt;
    if (auto tokenized = fts::tokenize_into(config_, text->value, tokens_); !tokenized) {
      return search_error(std::move(tokenized).error());
    }
    if (!fts::matches_query(tokens_, *query_)) return std::nullopt;
    if (row_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return search_error("row id exceeds BIGINT");
    }
    // Marked over the tokens in hand: the same words a second tokenizing
    // would find. The rank of a matching row counts the same marks.
    fts::hit_marks(tokens_, *query_, marks_);
    auto headline = fts::headline(text->value, tokens_, marks_);
    if (!headline) return search_error(std::move(headline).error());
    const double rank = fts::rank_of_match(marks_);
    std::vector<SqlValue> row;
    row.reserve(4);
    row.push_back(SqlValue::bigint(static_cast<std::int64_t>(row_id)));
    row.push_back(SqlValue::text(std::move(text->value)));
    row.push_back(SqlValue::float64(rank));
    row.push_back(SqlValue::text(std::move(*headline)));
    return Row{row_id, std::move(row)};
  }

 private:
  std::size_t column_;
  std::string_view config_;
  const fts::Query* query_;
  // Reused from row to row.
  fts::TokenList tokens_;
  std::vector<char> marks_;
};

// Adds a matching row, refusing one past the limit.
ExecutorResult<void> keep(Row row, std::vector<Row>& out) {
  if (out.size() == kMaxFtsSearchRows) return search_error(fmt::format("result exceeds {} rows", kMaxFtsSearchRows));
  out.push_back(std::move(row));
  return {};
}

// Rows a part of a batch takes at least: a smaller part costs more to hand
// to a worker than to match.
constexpr std::size_t kRowsAPart = 64;

// Matches the rows of `batch` in order and keeps those that match. A large
// batch is split over the worker pool, each part matching its own stretch
// with a searcher of its own; the parts' rows and their first failure are
// then taken in row order, so the rows, the limit and the failure are
// those of matching one row after another.
ExecutorResult<void> offer_batch(const Searcher& searcher, std::span<TableRow> batch, std::vector<Row>& out) {
  const std::size_t parts = std::min(quivel_core::WorkerPool::current().workers() + 1, batch.size() / kRowsAPart);
  if (parts <= 1) {
    Searcher one = searcher;
    for (TableRow& row : batch) {
      QUIVEL_TRY_ASSIGN(std::optional<Row> found, one.match(row.row_id, row.values));
      if (found) QUIVEL_TRY(keep(std::move(*found), out));
    }
    return {};
  }
  struct Part {
    std::vector<Row> found;
    std::optional<ExecutorError> failure;  // after the rows found
  };
  std::vector<Part> done(parts);
  quivel_core::run_parts(parts, [&](std::size_t k) {
    Searcher mine = searcher;
    const std::size_t from = batch.size() * k / parts;
    const std::size_t to = batch.size() * (k + 1) / parts;
    for (std::size_t i = from; i < to; ++i) {
      auto found = mine.match(batch[i].row_id, batch[i].values);
      if (!found) {
        done[k].failure = std::move(found).error();
        return;
      }
      if (*found) done[k].found.push_back(std::move(**found));
    }
  });
  for (Part& part : done) {
    for (Row& row : part.found) QUIVEL_TRY(keep(std::move(row), out));
    if (part.failure) return std::unexpected(std::move(*part.failure));
  }
  return {};
}

}  // namespace

ExecutorResult<std::vector<Row>> fts_search_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                                 std::span<const SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const std::string_view table_name, text_argument(args, 0));
  QUIVEL_TRY_ASSIGN(const std::string_view column_name, text_argument(args, 1));
  QUIVEL_TRY_ASSIGN(const std::string_view query_text, text_argument(args, 2));
  std::string_view config = "simple";
  if (args.size() == 4) {
    QUIVEL_TRY_ASSIGN(config, text_argument(args, 3));
  }

  const catalog::TableMetadata* table = catalog.get_table(table_name);
  if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(table_name)});
  const std::optional<std::size_t> column = table->get_column_index(column_name);
  if (!column) return std::unexpected(ExecutorError::ColumnNotFound{std::string(column_name)});
  if (!table->columns[*column].data_type.is<ResolvedType::Text>()) {
    return search_error("the searched column must be TEXT");
  }
  const catalog::IndexMetadata* index = chosen_index(catalog, *table, *column, config);
  // An index of another layout is refused rather than passed over: the
  // search would read and tokenize every row without a word of why.
  if (index != nullptr && !fts_bridge::has_supported_format(*index)) {
    return search_error("unsupported or missing FTS index format version");
  }
  auto query = fts::parse_tsquery(config, query_text);
  if (!query) return search_error(std::move(query).error());

  std::optional<RowIds> wanted;
  if (index != nullptr) {
    QUIVEL_TRY_ASSIGN(wanted, index_candidates(txn, *index, *query));
  }

  const Searcher searcher(*column, config, *query);
  std::vector<Row> out;
  if (wanted) {
    // Read by id in ascending order, a batch at a time: the rows, their
    // order and their failures are those of the full scan, which would
    // skip the others.
    TableStorage rows = txn.table(*table);
    std::vector<TableRow> batch;
    for (std::size_t at = 0; at < wanted->size();) {
      batch.clear();
      for (; at < wanted->size() && batch.size() < kTablePageRows; ++at) {
        const std::uint64_t id = (*wanted)[at];
        auto stored = rows.get(id);
        if (!stored) return std::unexpected(ExecutorError::storage(std::move(stored).error()));
        if (*stored) batch.push_back(TableRow{id, std::move(**stored)});
      }
      QUIVEL_TRY(offer_batch(searcher, batch, out));
    }
    return out;
  }
  std::uint64_t start = 0;
  for (;;) {
    auto batch = txn.with_table(*table, start);
    if (!batch) return std::unexpected(ExecutorError::storage(std::move(batch).error()));
    if (batch->empty()) break;
    // The largest row id is the table's last: start + 1 would wrap.
    const std::uint64_t last = batch->back().row_id;
    QUIVEL_TRY(offer_batch(searcher, *batch, out));
    if (last == std::numeric_limits<std::uint64_t>::max()) break;
    start = last + 1;
  }
  return out;
}

}  // namespace quivel_sql::query
