/*
 * Suites parameterised by OpenKind derive from the fixture, whose constructor opens one database
 * through its Opener. SQL passes through run() to the database, and rows() turns the result into
 * strings by way of row_texts() and cell(). The Opener keeps the same temporary directory for the
 * whole test, so reopen() finds the files that the earlier open left there.
 */
#pragma once

// Databases of every kind of open, and SQL run through them the way the
// binding runs it, with results read back as text: each row's cells joined
// by "|".

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lsm/temp_dir.h"
#include "embedded/database.h"

namespace quivel_embedded::testing {

// A new kind also needs a case in open_kind_name() and Opener::open(), an entry in
// all_open_kinds(), and a decision in on_disk().
enum class OpenKind { New, InMemory, WithConfig, Directory, File };

// GoogleTest puts these strings into the test names, so they must be unique and free of spaces and
// punctuation.
inline std::string open_kind_name(const ::testing::TestParamInfo<OpenKind>& info) {
  switch (info.param) {
    case OpenKind::New: return "New";
    case OpenKind::InMemory: return "InMemory";
    case OpenKind::WithConfig: return "WithConfig";
    case OpenKind::Directory: return "Directory";
    case OpenKind::File: return "File";
  }
  return "Unknown";
}

inline const std::vector<OpenKind>& all_open_kinds() {
  static const std::vector<OpenKind> kinds = {OpenKind::New, OpenKind::InMemory, OpenKind::WithConfig,
                                              OpenKind::Directory, OpenKind::File};
  return kinds;
}

inline bool on_disk(OpenKind kind) { return kind == OpenKind::Directory || kind == OpenKind::File; }

// Text comes back unquoted, so Integer 1 and Text '1' both read "1": comparing rows does not check
// the cell type.
inline std::string cell(const quivel_sql::SqlValue& v) {
  if (v.is_null()) return "NULL";
  if (const auto* i = v.get_if<quivel_sql::SqlValue::Integer>()) return std::to_string(i->value);
  if (const auto* i = v.get_if<quivel_sql::SqlValue::BigInt>()) return std::to_string(i->value);
  if (const auto* t = v.get_if<quivel_sql::SqlValue::Text>()) return t->value;
  if (const auto* b = v.get_if<quivel_sql::SqlValue::Boolean>()) return b->value ? "true" : "false";
  return v.debug_text();
}

// A result without a query part gives an empty vector, the same as a query that matched no rows. A
// row holding 1 and null becomes "1|NULL".
inline std::vector<std::string> row_texts(const quivel_sql::ExecutionResult& result) {
  std::vector<std::string> out;
  const quivel_sql::QueryResult* q = result.query();
  if (q == nullptr) return out;
  for (const auto& row : q->rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      line += cell(row[i]);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Opens databases of one kind under a directory of the test's own.
class Opener {
 public:
  explicit Opener(OpenKind kind) : kind_(kind) {}

  OpenKind kind() const { return kind_; }
  // The path handed to Database::open.
  std::filesystem::path path() const {
    // The suffix decides the layout: "db.quivel" keeps its data in "db.quivel.d", while "db" is
    // itself the data directory.
    return kind_ == OpenKind::File ? tmp_.path() / "db.quivel" : tmp_.path() / "db";
  }
  const std::filesystem::path& root() const { return tmp_.path(); }

  std::shared_ptr<Database> open() {
    // This error is only a starting value, which each case of the switch overwrites.
    Result<std::shared_ptr<Database>> opened = fail(Error::TransactionCompleted{});
    switch (kind_) {
      case OpenKind::New: opened = Database::open_new(); break;
      case OpenKind::InMemory: opened = Database::open_in_memory(); break;
      // 64 << 20 is 67108864, the limit OpensStartFromTheEmptyCatalog expects back from
      // memory_limit().
      case OpenKind::WithConfig: opened = Database::open_with_config(EmbeddedConfig{std::uint64_t{64} << 20}); break;
      case OpenKind::Directory:
      case OpenKind::File: opened = Database::open(path()); break;
    }
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : nullptr;
  }

 private:
  OpenKind kind_;
  quivel_core::TempDir tmp_;
};

class EmbeddedFixture : public ::testing::TestWithParam<OpenKind> {
 protected:
  // A failed open is recorded as a test failure and leaves db_ null.
  EmbeddedFixture() : opener_(GetParam()) { db_ = opener_.open(); }

  bool disk() const { return on_disk(GetParam()); }

  // Closes a disk database and opens it again; memory databases stay.
  void reopen() {
    if (!disk()) return;
    ASSERT_TRUE(db_->close());
    // Dropping the old reference first matters, since the assignment below would release it only
    // after open() had returned.
    db_.reset();
    db_ = opener_.open();
    ASSERT_NE(db_, nullptr);
  }

  quivel_sql::ExecutionResult run(std::string_view sql) {
    auto r = db_->execute_sql(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? std::move(*r) : quivel_sql::ExecutionResult();
  }
  std::vector<std::string> rows(std::string_view sql) { return row_texts(run(sql)); }
  // The error's display, or "" when the script ran.
  std::string error_of(std::string_view sql) {
    auto r = db_->execute_sql(sql);
    return r ? std::string() : r.error().message();
  }
  // How many committed keys begin with `prefix`.
  std::size_t keys_under(std::string_view prefix) {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadOnly);
    auto scan = txn.scan_prefix(prefix);
    EXPECT_TRUE(scan);
    auto pairs = (*scan)->collect();
    EXPECT_TRUE(pairs);
    return pairs ? pairs->size() : 0;
  }

  // Declared before db_ so that it is destroyed after it: the fixture's database reference goes
  // before the temporary directory does.
  Opener opener_;
  std::shared_ptr<Database> db_;
};

}  // namespace quivel_embedded::testing
