/*
 * Shared helpers for the storage tests: an in-memory store, a small table definition and a way to
 * compare results by their error text.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/kv/any.h"
#include "sql/catalog/metadata.h"
#include "sql/types/storage_error.h"
#include "test_bytes.h"

namespace quivel_sql::testing {

using quivel_test::hex;
using quivel_test::unhex;

// Returning a value rules out ASSERT_TRUE, so a failed creation is recorded without stopping here.
inline quivel_core::AnyKV memory_store() {
  auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  EXPECT_TRUE(kv);
  return std::move(*kv);
}

// Table 1: id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT.
inline catalog::TableMetadata people_table(std::uint32_t table_id = 1) {
  auto id = catalog::ColumnMetadata::create("id", ResolvedType::Integer{});
  // not_null stays unset, which lets tests show that the key column alone forbids NULL.
  id.primary_key = true;
  auto name = catalog::ColumnMetadata::create("name", ResolvedType::Text{});
  name.not_null = true;
  auto table = catalog::TableMetadata::create("people", {id, name, catalog::ColumnMetadata::create("note", ResolvedType::Text{})});
  table.table_id = table_id;
  return table;
}

// Success gives a marker text, so error() is never called on a result that holds a value.
template <class T>
std::string error_text(const StorageResult<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace quivel_sql::testing
