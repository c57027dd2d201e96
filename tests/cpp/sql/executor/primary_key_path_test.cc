// Reading rows through the primary-key index on both stores: which
// predicates give a key or a bound, the equality lookup and the ordered
// scan, and the tables and indexes that give no shortcut.

#include "sql/executor/primary_key_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dml_script.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace lp = logical_plan;

// None: no shortcut; else the ids of the rows found, in order.
using Found = std::optional<std::vector<std::int64_t>>;

Found ids_of(const ExecutorResult<std::optional<std::vector<TableRow>>>& rows) {
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows || !*rows) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const TableRow& row : **rows) ids.push_back(row.values.front().get_if<SqlValue::Integer>()->value);
  return ids;
}

class PrimaryKeyPathScript : public DmlScript {
 protected:
  void SetUp() override {
    run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
           "INSERT INTO t VALUES (5, 'a'), (10, 'b'), (15, 'c'), (20, 'd')");
  }

  const catalog::TableMetadata& table(std::string_view name) { return *shared_->catalog.get_table(name); }

  // The WHERE of `DELETE FROM {table} WHERE {predicate}`, typed.
  TypedExpr predicate(std::string_view predicate, std::string_view table_name = "t") {
    const catalog::CatalogOverlay none;
    auto plan = plan_alone("DELETE FROM " + std::string(table_name) + " WHERE " + std::string(predicate), none);
    EXPECT_TRUE(plan) << predicate << ": " << (plan ? "" : plan.error());
    if (!plan) return TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, {}};
    return *plan->get_if<lp::Delete>()->filter;
  }

  // The same with the constant on the right replaced by a text literal,
  // which SQL cannot compare with an INTEGER key: the planner refuses it.
  TypedExpr with_text_constant(std::string_view text_predicate, std::string text) {
    TypedExpr p = predicate(text_predicate);
    auto& op = std::get<typed_expr::BinaryOp>(p.kind);
    *op.right = TypedExpr{typed_expr::Literal{ast::literal::String{std::move(text)}}, ResolvedType::Text{}, {}};
    return p;
  }


  template <class Read>
  auto reading(const catalog::CatalogOverlay& overlay, Read read) {
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadOnly);
    HnswEntryMap hnsw;
    BorrowedSqlTxn txn(kv, hnsw, false);
    const catalog::TxnCatalogView view(shared_->catalog, overlay);
    return read(txn, view);
  }

  Found lookup(std::string_view text, std::string_view table_name = "t",
               const catalog::CatalogOverlay& overlay = {}) {
    const TypedExpr p = predicate(text, table_name);
    return ids_of(reading(overlay, [&](SqlTxn& txn, const catalog::Catalog& view) {
      return lookup_primary_key_equality(txn, view, table(table_name), p);
    }));
  }

  Found lookup_typed(const TypedExpr& p) {
    return ids_of(reading({}, [&](SqlTxn& txn, const catalog::Catalog& view) {
      return lookup_primary_key_equality(txn, view, table("t"), p);
    }));
  }

  Found scan(std::int64_t bound, bool inclusive, std::size_t limit) {
    return ids_of(reading({}, [&](SqlTxn& txn, const catalog::Catalog& view) {
      return scan_primary_key_from(txn, view, table("t"), SqlValue::integer(static_cast<std::int32_t>(bound)),
                                   inclusive, limit);
    }));
  }
};

TEST_P(PrimaryKeyPathScript, EqualityLookup) {
  struct Case {
    const char* predicate;
    Found found;
  };
  const std::vector<Case> cases{
      {"id = 5", std::vector<std::int64_t>{5}},
      {"5 = id", std::vector<std::int64_t>{5}},
      {"id = CAST('15' AS INTEGER)", std::vector<std::int64_t>{15}},
      {"id = CAST(20 AS BIGINT)", std::vector<std::int64_t>{20}},
      {"id = 7", std::vector<std::int64_t>{}},
      {"id = NULL", std::vector<std::int64_t>{}},
      // A number that the key's type would change names no key.
      {"id = 2.5", std::nullopt},
      {"id = 5.0", std::vector<std::int64_t>{5}},
      {"id = 5 AND v = 'a'", std::nullopt},
      {"v = 'a'", std::nullopt},
      {"id > 5", std::nullopt},
      {"id = id", std::nullopt},
      {"id = abs(-5)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.predicate), c.found) << c.predicate;
  // A text constant is cast to the key's type; one that does not cast
  // gives no shortcut.
  EXPECT_EQ(lookup_typed(with_text_constant("id = 0", "10")), std::vector<std::int64_t>{10});
  EXPECT_EQ(lookup_typed(with_text_constant("id = 0", "abc")), std::nullopt);
}

TEST_P(PrimaryKeyPathScript, LowerBounds) {
  struct Case {
    const char* predicate;
    std::optional<std::pair<std::int64_t, bool>> bound;
  };
  const std::vector<Case> cases{
      {"id > 10", std::pair<std::int64_t, bool>{10, false}},  {"id >= 10", std::pair<std::int64_t, bool>{10, true}},
      {"10 < id", std::pair<std::int64_t, bool>{10, false}},  {"10 <= id", std::pair<std::int64_t, bool>{10, true}},
      {"id < 10", std::nullopt},
      {"10 > id", std::nullopt},                               {"id = 10", std::nullopt},
      {"id >= NULL", std::nullopt},                            {"id >= 2.5", std::nullopt},
      {"id > -2.5", std::nullopt},                             {"v > 'a'", std::nullopt},
  };
  for (const Case& c : cases) {
    auto bound = primary_key_lower_bound(table("t"), predicate(c.predicate));
    ASSERT_TRUE(bound) << c.predicate << ": " << bound.error().message();
    std::optional<std::pair<std::int64_t, bool>> got;
    if (*bound) got.emplace((*bound)->value.get_if<SqlValue::Integer>()->value, (*bound)->inclusive);
    EXPECT_EQ(got, c.bound) << c.predicate;
    // A whole-number constant bounds a whole-number key exactly.
    if (*bound) {
      EXPECT_TRUE((*bound)->exact) << c.predicate;
    }
  }
  // A text converted to the key's type does not: comparing it fails.
  auto text = primary_key_lower_bound(table("t"), with_text_constant("id >= 0", "10"));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->value, SqlValue::integer(10));
  EXPECT_TRUE((*text)->inclusive);
  EXPECT_FALSE((*text)->exact);
}

TEST_P(PrimaryKeyPathScript, OrderedScanFromABound) {
  EXPECT_EQ(scan(10, true, 2), (std::vector<std::int64_t>{10, 15}));
  EXPECT_EQ(scan(10, false, 2), (std::vector<std::int64_t>{15, 20}));
  EXPECT_EQ(scan(11, true, 10), (std::vector<std::int64_t>{15, 20}));
  EXPECT_EQ(scan(20, false, 2), std::vector<std::int64_t>{});
  EXPECT_EQ(scan(0, true, 0), std::vector<std::int64_t>{});
}

TEST_P(PrimaryKeyPathScript, EntriesWhoseRowIsGoneArePassedOver) {
  // Row id 3 holds key 15; its index entry stays.
  store_.del(KeyEncoder::row_key(table("t").table_id, 3));
  EXPECT_EQ(lookup("id = 15"), std::vector<std::int64_t>{});
  EXPECT_EQ(scan(10, true, 2), std::vector<std::int64_t>{10});
}

TEST_P(PrimaryKeyPathScript, TablesAndIndexesWithoutAShortcut) {
  run_ok("CREATE TABLE two (a INTEGER, b INTEGER, PRIMARY KEY (a, b)); INSERT INTO two VALUES (1, 2);"
         "CREATE TABLE nokey (id INTEGER); INSERT INTO nokey VALUES (1)");
  EXPECT_EQ(lookup("a = 1", "two"), std::nullopt);
  EXPECT_EQ(lookup("id = 1", "nokey"), std::nullopt);
  // The key index hidden by the transaction's overlay.
  catalog::CatalogOverlay dropped;
  const auto& t = table("t");
  dropped.drop_index(catalog::IndexFqn::create(t.catalog_name, t.namespace_name, t.name, "__pk_t"));
  EXPECT_EQ(lookup("id = 5", "t", dropped), std::nullopt);
  EXPECT_EQ(lookup("id = 5", "t"), std::vector<std::int64_t>{5});
}

INSTANTIATE_TEST_SUITE_P(Backends, PrimaryKeyPathScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
