#pragma once

// Shared by the JSON form tests: documents built by hand, buffered content
// as the readers receive it, and the check that a read either fails with an
// exact message or gives a tree that writes back as an expected text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "sql/ast/ast.h"
#include "sql/ast/ast_test_util.h"
#include "sql/ast/debug.h"
#include "sql/ast/json_form.h"
#include "sql/ast/read_test_util.h"

namespace quivel_sql::ast::json_form_test {

namespace cj = quivel_core::json;

// The empty span, which hand-built trees carry.
inline const std::string kSpan = R"({"start":{"line":0,"column":0},"end":{"line":0,"column":0}})";
// A span with every number distinct, so a swapped field shows.
inline const std::string kSpan1234 = R"({"start":{"line":1,"column":2},"end":{"line":3,"column":4}})";

inline std::string expr_doc(std::string_view kind) {
  return "{\"kind\":" + std::string(kind) + ",\"span\":" + kSpan + "}";
}
inline std::string stmt_doc(std::string_view kind) {
  return "{\"kind\":" + std::string(kind) + ",\"span\":" + kSpan + "}";
}

// The literal 1 as the writers give it, standing for any expression.
inline const std::string kE = expr_doc(R"({"variant":"Literal","literal":{"variant":"Number","value":"1"}})");
inline const std::string kCommit = stmt_doc(R"({"variant":"Commit"})");

// Buffered content: every member kept, repeats included, so that readers
// can refuse them.
inline cj::Value buffered(std::string_view text) {
  auto v = cj::parse(text, {.duplicates = cj::ParseOptions::Duplicates::KeepAll});
  EXPECT_TRUE(v.has_value()) << text << "\n  " << (v ? std::string() : v.error().to_string());
  return v ? std::move(*v) : cj::Value();
}

// What a read should give: an error with exactly this message, or a tree
// whose compact text is exactly this.
struct Expect {
  bool ok = false;
  std::string text;
};
inline Expect reads_as(std::string canonical) { return {true, std::move(canonical)}; }
inline Expect fails(std::string message) { return {false, std::move(message)}; }

struct ReadCase {
  std::string input;
  Expect expect;
};

template <class Form, class T>
std::string text_of(const T& tree) {
  std::string out;
  auto w = Form::write(tree, out);
  if (!w) return "write failed: " + w.error().to_string();
  return out;
}

// Reads each input as buffered content with `Form`. A buffered read has no
// text, so its errors carry no position.
template <class Form>
void check_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Form::read(buffered(c.input));
    if (c.expect.ok) {
      if (!r) {
        ADD_FAILURE() << "read failed: " << r.error().to_string();
        continue;
      }
      EXPECT_EQ(text_of<Form>(*r), c.expect.text);
    } else {
      if (r) {
        ADD_FAILURE() << "read succeeded: " << debug_string(*r) << "\n  expected: " << c.expect.text;
        continue;
      }
      EXPECT_EQ(r.error().message, c.expect.text);
      EXPECT_FALSE(r.error().positioned);
    }
  }
}

// The same for expression kinds and statement kinds: each input and each
// expected text is a kind object, set into a document with the empty span.
inline void check_expr_kinds(std::vector<ReadCase> cases) {
  for (ReadCase& c : cases) {
    c.input = expr_doc(c.input);
    if (c.expect.ok) c.expect.text = expr_doc(c.expect.text);
  }
  check_reads<json::Expr>(cases);
}
inline void check_statement_kinds(std::vector<ReadCase> cases) {
  for (ReadCase& c : cases) {
    c.input = stmt_doc(c.input);
    if (c.expect.ok) c.expect.text = stmt_doc(c.expect.text);
  }
  check_reads<json::Statement>(cases);
}

// The one statement of `sql`.
inline Statement statement_of(std::string_view sql) {
  auto r = statements_of(sql);
  if (auto* error = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << sql << ": " << *error;
    return Statement{statement_kind::Commit{}, Span{}};
  }
  auto& list = std::get<std::vector<Statement>>(r);
  EXPECT_EQ(list.size(), 1u) << sql;
  return std::move(list.front());
}

// The first select item of `SELECT <expr> ...`.
inline Expr projected(std::string_view sql) {
  Statement s = statement_of(sql);
  auto* select = std::get_if<Select>(&s.kind);
  if (select == nullptr || select->projection.empty()) {
    ADD_FAILURE() << sql << " is no SELECT with a projection";
    return num("0");
  }
  auto* item = std::get_if<select_item::Expr>(&select->projection.front());
  if (item == nullptr) {
    ADD_FAILURE() << sql << " projects no expression";
    return num("0");
  }
  return item->expr;
}

inline std::string statement_text(const Statement& s) { return text_of<json::Statement>(s); }
inline std::string expr_text(const Expr& e) { return text_of<json::Expr>(e); }

// Checks that `statement` comes back equal from its text and that the
// value tree prints as the text; gives the text. Each of `parts` must stand
// in the text, so that a clause the parser dropped cannot pass unnoticed.
inline std::string check_text_round_trip(const Statement& statement, const std::vector<std::string>& parts = {}) {
  const std::string text = statement_text(statement);
  for (const std::string& part : parts) EXPECT_NE(text.find(part), std::string::npos) << part << "\n  " << text;
  auto back = json::Statement::from_str(text);
  if (!back) {
    ADD_FAILURE() << back.error().to_string() << "\n  " << text;
    return text;
  }
  EXPECT_EQ(*back, statement) << debug_string(*back) << "\n  vs\n" << debug_string(statement);
  auto value = json_value::Statement::write(statement);
  if (!value) {
    ADD_FAILURE() << "value tree: " << value.error().to_string();
    return text;
  }
  EXPECT_EQ(quivel_core::json::to_string(*value), text);
  return text;
}

// The deepest nesting of arrays and objects in a JSON text.
inline std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace quivel_sql::ast::json_form_test
