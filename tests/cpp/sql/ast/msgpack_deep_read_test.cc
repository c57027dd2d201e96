// Documents as deep as the pre-scan admits, read, copied, compared and
// destroyed on a thread with a 1 MiB stack: long operator chains from the
// parser library, at the top of a statement and inside nested subqueries,
// and documents built by hand that nest every recursive shape of the tree
// to exactly the pre-scan's limit.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/msgpack/cursor.h"
#include "core/msgpack/prescan.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_builder.h"
#include "sql/ast/msgpack_read.h"
#include "sql/ast/read_test_util.h"

namespace quivel_sql::ast {
namespace {

using namespace msgpack_build;
namespace mp = quivel_core::msgpack;

constexpr std::size_t kSmallStack = std::size_t{1} << 20;
// The tree's own copies, comparisons and releases keep to a small fixed
// stack however deep the tree is.
constexpr std::size_t kTreeStack = std::size_t{128} << 10;

// Runs `f` on a thread of its own with a stack of `size` bytes.
void on_small_stack(const std::function<void()>& f, std::size_t size = kSmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// The level of the deepest value, the top value being level 1, as the
// pre-scan counts it.
std::size_t nesting(std::string_view bytes) {
  std::vector<std::uint64_t> owed{1};
  std::size_t deepest = 0;
  std::size_t pos = 0;
  while (!owed.empty()) {
    if (owed.back() == 0) {
      owed.pop_back();
      continue;
    }
    --owed.back();
    deepest = std::max(deepest, owed.size());
    auto item = mp::read_item(bytes, pos, false);
    if (!item) return 0;
    if (item->kind() == mp::Kind::Array && item->length() > 0) owed.push_back(item->length());
    if (item->kind() == mp::Kind::Map && item->length() > 0) owed.push_back(2 * std::uint64_t{item->length()});
  }
  return deepest;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string entry(std::string_view key, const std::string& value) { return str(key) + value; }

const Select& select_of(const Statement& s) { return std::get<Select>(s.kind); }

// The ANDs down the left operands of a chain, counted without recursing.
std::size_t chain_length(const Expr& top) {
  std::size_t n = 0;
  for (const Expr* e = &top; const auto* op = std::get_if<expr_kind::BinaryOp>(&e->kind); e = &*op->left) {
    n += op->op == BinaryOp::And ? 1 : 0;
  }
  return n;
}

// ---------------------------------------------------------------- the parser library's documents

std::vector<Statement> library_statements(const std::string& sql) {
  auto result = statements_of(sql);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::move(std::get<std::vector<Statement>>(result));
}

std::string and_chain(std::size_t operators) {
  std::string sql = "a = 0";
  for (std::size_t i = 1; i <= operators; ++i) sql += " AND a = " + std::to_string(i);
  return sql;
}

TEST(DeepDocumentsTest, OperatorChainFromTheLibrary) {
  const std::string sql = "SELECT * FROM t WHERE " + and_chain(1000);
  on_small_stack([&] {
    std::vector<Statement> statements = library_statements(sql);
    ASSERT_EQ(statements.size(), 1u);
    ASSERT_TRUE(select_of(statements[0]).selection.has_value());
    EXPECT_EQ(chain_length(*select_of(statements[0]).selection), 1000u);
    const Statement copy = statements[0];
    EXPECT_TRUE(copy == statements[0]);
  });
}

TEST(DeepDocumentsTest, OperatorChainInsideNestedSubqueries) {
  const std::size_t kNested = 127;
  std::string sql;
  for (std::size_t i = 0; i < kNested; ++i) sql += "SELECT (";
  sql += "SELECT * FROM t WHERE " + and_chain(1000);
  sql += std::string(kNested, ')');
  on_small_stack([&] {
    std::vector<Statement> statements = library_statements(sql);
    ASSERT_EQ(statements.size(), 1u);
    const Statement* s = &statements[0];
    std::size_t subqueries = 0;
    for (;;) {
      const Select& select = select_of(*s);
      if (select.projection.empty()) break;
      const auto* item = std::get_if<select_item::Expr>(&select.projection[0]);
      if (item == nullptr) break;
      const auto* sub = std::get_if<expr_kind::ScalarSubquery>(&item->expr.kind);
      ASSERT_NE(sub, nullptr);
      s = &*sub->subquery;
      ++subqueries;
    }
    EXPECT_EQ(subqueries, kNested);
    ASSERT_TRUE(select_of(*s).selection.has_value());
    EXPECT_EQ(chain_length(*select_of(*s).selection), 1000u);
    const Statement copy = statements[0];
    EXPECT_TRUE(copy == statements[0]);
  });
}

// ---------------------------------------------------------------- documents at the pre-scan's limit

// A document nesting one recursive shape n times: the outer part, n
// levels (each a prefix before the next level and a suffix after it), the
// innermost value, and what closes the outer part. The innermost value
// carries an unknown key whose value nests `pad` arrays, which brings the
// document to an exact depth.
struct Shape {
  std::string name;
  std::string outer;
  std::string prefix;
  std::string suffix;
  std::function<std::string(const std::string& pad_entry)> innermost;  // pad_entry: "" or a key and value
  std::size_t innermost_entries;  // of the innermost map, without the pad
  std::string close;
  std::function<std::size_t(const Statement&)> levels;  // the shape's nesting, counted back from the tree
  std::string marker;  // in the debug rendering, once per level
};

std::string document(const Shape& shape, std::size_t n, std::size_t pad) {
  std::string pad_entry;
  if (pad > 0) pad_entry = str("pad") + repeat(array_header(1), pad - 1) + array_header(0);
  return shape.outer + repeat(shape.prefix, n) + shape.innermost(pad_entry) + repeat(shape.suffix, n) + shape.close;
}

std::string map_with(std::size_t entries, const std::string& pad_entry) {
  return map_header(entries + (pad_entry.empty() ? 0 : 1)) + pad_entry;
}

const std::string kSelectBase = entry("distinct", boolean(false)) + entry("projection", arr({})) +
                                entry("order_by", arr({}));

std::vector<Shape> shapes() {
  const std::string S = span();
  const std::string b = column("b");
  // A statement list of one SELECT whose last entry (`last`) opens the shape.
  auto select_around = [&](std::string_view last) {
    return array_header(1) + map_header(2) + entry("span", S) + str("kind") + map_header(6) +
           entry("variant", str("Select")) + kSelectBase + entry("from", arr({})) + str(last);
  };
  auto chain_levels = [](const Statement& s) { return chain_length(*select_of(s).selection); };
  std::vector<Shape> out;
  out.push_back(Shape{
      "operator chain",
      select_around("selection"),
      map_header(2) + entry("span", S) + str("kind") + map_header(4) + entry("variant", str("BinaryOp")) +
          entry("op", str("And")) + entry("right", b) + str("left"),
      "",
      [=](const std::string& pad) {
        return map_with(2, pad) + entry("span", S) + entry("kind", map({kv("variant", str("ColumnRef")), kv("column", str("a"))}));
      },
      2, "", chain_levels, "BinaryOp {"});
  out.push_back(Shape{
      "operator chain with every tag last",
      select_around("selection"),
      map_header(2) + entry("span", S) + str("kind") + map_header(4) + entry("op", str("And")) + entry("right", b) +
          str("left"),
      entry("variant", str("BinaryOp")),
      [=](const std::string& pad) {
        return map_with(2, pad) + entry("span", S) + entry("kind", map({kv("column", str("a")), kv("variant", str("ColumnRef"))}));
      },
      2, "", chain_levels, "BinaryOp {"});
  out.push_back(Shape{
      "array types in a cast",
      select_around("selection") + map_header(2) + entry("span", S) + str("kind") + map_header(3) +
          entry("variant", str("Cast")) + entry("expr", b) + str("target_type"),
      map_header(2) + entry("variant", str("Array")) + str("element"),
      "",
      [](const std::string& pad) { return map_with(1, pad) + entry("variant", str("Int")); },
      1, "",
      [](const Statement& s) {
        const auto& cast = std::get<expr_kind::Cast>(select_of(s).selection->kind);
        std::size_t n = 0;
        for (const DataType* t = &cast.target_type; const auto* a = std::get_if<data_type::Array>(t);
             t = &*a->element) {
          ++n;
        }
        return n;
      },
      "Array {"});
  out.push_back(Shape{
      "joins",
      array_header(1) + map_header(2) + entry("span", S) + str("kind") + map_header(6) +
          entry("variant", str("Select")) + kSelectBase + entry("selection", nil()) + str("from") + array_header(1),
      map_header(5) + entry("variant", str("Join")) + entry("join_type", str("Inner")) + entry("span", S) +
          entry("right", map({kv("variant", str("Table")), kv("name", str("u")), kv("span", S)})) + str("left"),
      "",
      [=](const std::string& pad) {
        return map_with(3, pad) + entry("variant", str("Table")) + entry("name", str("t")) + entry("span", S);
      },
      3, "",
      [](const Statement& s) {
        std::size_t n = 0;
        for (const FromItem* f = &select_of(s).from.at(0); const auto* j = std::get_if<from_item::Join>(f);
             f = &*j->left) {
          ++n;
        }
        return n;
      },
      "Join {"});
  out.push_back(Shape{
      "statements in EXPLAIN",
      array_header(1),
      map_header(2) + entry("span", S) + str("kind") + map_header(4) + entry("variant", str("Explain")) +
          entry("analyze", boolean(false)) + entry("format", str("Text")) + str("statement"),
      "",
      [=](const std::string& pad) {
        return map_header(2) + entry("span", S) + str("kind") + map_with(1, pad) + entry("variant", str("Commit"));
      },
      1, "",
      [](const Statement& s) {
        std::size_t n = 0;
        for (const Statement* t = &s; const auto* e = std::get_if<statement_kind::Explain>(&t->kind);
             t = &*e->statement) {
          ++n;
        }
        return n;
      },
      "Explain {"});
  out.push_back(Shape{
      "set operations",
      array_header(1) + map_header(2) + entry("span", S) + str("kind"),
      map_header(6) + entry("variant", str("Select")) + kSelectBase + entry("from", arr({})) +
          str("set_operations") + array_header(1) + map_header(3) + entry("operator", str("Union")) +
          entry("all", boolean(false)) + str("right"),
      "",
      [=](const std::string& pad) {
        return map_with(5, pad) + entry("variant", str("Select")) + kSelectBase + entry("from", arr({}));
      },
      5, "",
      [](const Statement& s) {
        std::size_t n = 0;
        for (const Select* q = &select_of(s); !q->set_operations.empty(); q = &std::get<Select>(*q->set_operations[0].right)) {
          ++n;
        }
        return n;
      },
      "SetOperation {"});
  return out;
}

// The most levels of `shape` within the limit, and the padding that takes
// the document to the limit exactly.
std::pair<std::size_t, std::size_t> sized_to_limit(const Shape& shape) {
  const std::size_t limit = mp::kScanMaxDepth;
  // Deep enough that the shape is what sets the depth, one level at a time.
  const std::size_t some = 64;
  const std::size_t at_some = nesting(document(shape, some, 0));
  const std::size_t step = nesting(document(shape, some + 1, 0)) - at_some;
  if (step == 0) return {0, 0};
  const std::size_t n = some + (limit - at_some) / step;
  std::size_t lo = 0, hi = limit;  // the least padding whose document reaches the limit
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (nesting(document(shape, n, mid)) >= limit) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {n, lo};
}

std::size_t occurrences(const std::string& text, std::string_view marker) {
  std::size_t n = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

class DeepShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(DeepShapes, ReadCopiedComparedAndDestroyedOnASmallStack) {
  const Shape& shape = GetParam();
  const auto [n, pad] = sized_to_limit(shape);
  const std::string bytes = document(shape, n, pad);
  ASSERT_EQ(nesting(bytes), mp::kScanMaxDepth);
  ASSERT_FALSE(mp::prescan(bytes).has_value());
  ASSERT_GT(n, 900u);

  std::vector<Statement> read;
  std::vector<Statement> shallower;
  on_small_stack([&] {
    auto statements = msgpack::read_statement_list(bytes);
    ASSERT_TRUE(statements.has_value()) << statements.error().message;
    ASSERT_EQ(statements->size(), 1u);
    EXPECT_EQ(shape.levels(statements->at(0)), n);
    auto again = msgpack::read_statement_list(document(shape, n - 1, 0));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // Read and dropped here, the other two kept for the tree's own work.
    auto dropped = msgpack::read_statement_list(bytes);
    ASSERT_TRUE(dropped.has_value());
    read = std::move(*statements);
    shallower = std::move(*again);
  });
  std::vector<Statement> copy;
  on_small_stack(
      [&] {
        copy = read;
        EXPECT_TRUE(copy == read);
        // A difference at the bottom is found there.
        EXPECT_FALSE(shallower == read);
        shallower.clear();
        read.clear();
      },
      kTreeStack);
  // The rendering the corpus compares, on the main thread.
  const std::string rendering = debug_string(copy);
  EXPECT_EQ(occurrences(rendering, shape.marker), n);
  on_small_stack([&] { copy.clear(); }, kTreeStack);
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, DeepShapes, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A failure met after a deep value was read takes the value down with the
// reading on the same small stack, and its message is the failure's own.
TEST(DeepDocumentsTest, FailureAfterADeepValue) {
  const Shape shape = shapes().front();
  const auto [n, pad] = sized_to_limit(shape);
  // The chain closes the statement record; a second span follows it.
  const std::string deep = document(shape, n, pad);
  ASSERT_EQ(deep.substr(0, 2), array_header(1) + map_header(2));
  const std::string bytes = array_header(1) + map_header(3) + deep.substr(2) + entry("span", span());
  ASSERT_FALSE(mp::prescan(bytes).has_value());
  on_small_stack([&] {
    auto statements = msgpack::read_statement_list(bytes);
    ASSERT_FALSE(statements.has_value());
    EXPECT_EQ(statements.error().message, "duplicate field `span`");
  });
}

}  // namespace
}  // namespace quivel_sql::ast
