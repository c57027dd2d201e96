/*
 * Gives the catalog tests a key-value store they can fill, inspect and reopen, short builders for
 * metadata, and a transaction source that fails on demand. StoreTest gives a parameterized test
 * its own TestStore. Raw records go in through put and del, one committed transaction per call,
 * and come back through get, scan and keys. FaultyTxn stands between the code that uses a
 * transaction and the real one, and FaultySource makes one per begin, so an error can be placed at
 * a get, a prefix scan or a commit.
 */
#pragma once

// Stores, tables and faulty transactions for the catalog tests. Every test
// that touches a store runs over each backend of all_backends().

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "sql/catalog/error.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/persistent.h"
#include "test_bytes.h"

namespace quivel_sql::catalog::testing {

using quivel_core::AnyKV;
using quivel_core::KVPair;
using quivel_core::KVTransaction;
using quivel_core::TxnMode;
using quivel_test::hex;
using quivel_test::unhex;

enum class Backend { Memory, Disk };

inline std::vector<Backend> all_backends() { return {Backend::Memory, Backend::Disk}; }

// Used as the name generator of INSTANTIATE_TEST_SUITE_P, so a test's name ends in "/Memory" or
// "/Disk". GoogleTest requires these names to be unique within the suite and made of letters,
// digits or underscores.
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Memory: return "Memory";
    case Backend::Disk: return "Disk";
  }
  return "Unknown";
}

// One store of the given backend, reopened on request: the in-memory store
// keeps its data across a reopen by being the same store; a disk store is
// closed and opened again from its directory.
class TestStore {
 public:
  explicit TestStore(Backend backend) : backend_(backend) {
    if (backend_ == Backend::Disk) {
      // The counter is shared by the stores of one process and the pid separates processes running
      // at once, so no two live stores share a directory. In process 412 the first two disk stores
      // get quivel_catalog_412_0 and quivel_catalog_412_1.
      static int counter = 0;
      dir_ = std::filesystem::temp_directory_path() /
             ("quivel_catalog_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
      // Pids are reused, and a process that ended before the destructor ran leaves its directory
      // behind. Without this a test could start on old records.
      std::filesystem::remove_all(dir_);
    }
    open();
  }
  ~TestStore() {
    // The store has to be closed before its directory goes, and as a member it would otherwise
    // outlive this body. For Memory dir_ is empty, so nothing is removed from disk.
    kv_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A copy would hold the same dir_, and whichever object died first would delete the directory
  // under the other. Declaring this also keeps the compiler from adding a move constructor.
  TestStore(const TestStore&) = delete;

  AnyKV& kv() { return *kv_; }
  Backend backend() const { return backend_; }
  // On Disk the store object is destroyed and replaced, so callers end the block holding their
  // transactions and catalogs before they reopen.
  void reopen() {
    if (backend_ != Backend::Memory) open();
  }

  void put(std::string key, std::string value) {
    auto txn = kv_->begin(TxnMode::ReadWrite);
    // A failed ASSERT leaves only this helper: the test is marked failed, the transaction stays
    // uncommitted, and the caller carries on with its next statement.
    ASSERT_TRUE(txn.put(std::move(key), std::move(value)));
    ASSERT_TRUE(txn.commit_self());
  }
  void del(std::string key) {
    auto txn = kv_->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.del(std::move(key)));
    ASSERT_TRUE(txn.commit_self());
  }
  std::optional<std::string> get(std::string_view key) {
    auto txn = kv_->begin(TxnMode::ReadOnly);
    auto v = txn.get(key);
    EXPECT_TRUE(v);
    // The outer result says whether the read worked, the inner optional whether the key exists. A
    // failed read also comes back as nullopt, and only the failure recorded above tells it from a
    // missing key.
    return v ? *v : std::nullopt;
  }
  // Every pair under `prefix`, in key order.
  std::vector<KVPair> scan(std::string_view prefix = "__catalog__/") {
    auto txn = kv_->begin(TxnMode::ReadOnly);
    auto s = txn.scan_prefix(prefix);
    EXPECT_TRUE(s);
    // A scan that cannot start gives an empty list besides the recorded failure, so the caller's
    // comparison still runs.
    return s ? (*s)->collect().value() : std::vector<KVPair>{};
  }
  std::vector<std::string> keys(std::string_view prefix = "__catalog__/") {
    std::vector<std::string> out;
    // The vector from scan is a temporary that lives as long as the loop, so the keys can be moved
    // out of it instead of copied.
    for (auto& p : scan(prefix)) out.push_back(std::move(p.key));
    return out;
  }

 private:
  // A separate void method because ASSERT_* expands to a plain return, which a constructor does
  // not allow. It serves both the first opening and reopen.
  void open() {
    switch (backend_) {
      case Backend::Memory: {
        auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
        ASSERT_TRUE(kv);
        kv_.emplace(std::move(*kv));
        break;
      }
      case Backend::Disk: {
        kv_.reset();  // releases the directory lock
        quivel_core::LsmConfig config;
        config.container = quivel_core::ContainerMode::off();
        config.wal.segment_size = 64 * 1024;
        config.wal.max_segments = 2;
        auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::disk(dir_, config));
        ASSERT_TRUE(kv) << kv.error().message();
        kv_.emplace(std::move(*kv));
        break;
      }
    }
  }

  Backend backend_;
  std::filesystem::path dir_;
  // Optional so that the store can be closed while this object lives on: both the disk reopen and
  // the destructor need it gone before they go on.
  std::optional<AnyKV> kv_;
};

// GoogleTest builds a new fixture object for each test and parameter, so store_ starts empty every
// time and no test sees another's records.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  TestStore store_{GetParam()};
};

inline ColumnMetadata col(std::string_view name, ResolvedType type = ResolvedType::Integer{}) {
  return ColumnMetadata::create(name, std::move(type));
}

// Columns are built by col and are therefore all Integer. Two tables made with the default id
// share id 1, so tests that look at counters pass ids of their own.
inline TableMetadata make_table(std::string name, std::vector<std::string> columns = {"id"}, std::uint32_t id = 1,
                           std::string catalog = "default", std::string namespace_name = "default") {
  std::vector<ColumnMetadata> cols;
  for (const auto& c : columns) cols.push_back(col(c));
  TableMetadata t = TableMetadata::create(std::move(name), std::move(cols));
  t.table_id = id;
  t.catalog_name = std::move(catalog);
  t.namespace_name = std::move(namespace_name);
  return t;
}

// Neither the table nor the columns are looked up, so an index over a missing table can be built
// on purpose. column_indices and unique keep what create gives them; a test that needs them sets
// them afterwards.
inline IndexMetadata make_index(std::string name, std::string table_name, std::vector<std::string> columns = {"id"},
                           std::uint32_t id = 1, std::string catalog = "default",
                           std::string namespace_name = "default") {
  IndexMetadata i = IndexMetadata::create(id, std::move(name), std::move(table_name), std::move(columns));
  i.catalog_name = std::move(catalog);
  i.namespace_name = std::move(namespace_name);
  return i;
}

// Success becomes the text "<ok>", so a single EXPECT_EQ against a message checks both that the
// call failed and why.
template <class T>
std::string error_text(const CatalogResult<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Sorting lets a test compare the result with a fixed list without relying on the order in which
// the catalog hands out its tables.
inline std::vector<std::string> sorted_names(const std::vector<TableMetadata>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> sorted_names(const std::vector<const IndexMetadata*>& indexes) {
  std::vector<std::string> out;
  for (const auto* i : indexes) out.push_back(i->name);
  std::sort(out.begin(), out.end());
  return out;
}

// A transaction whose chosen operations fail with a chosen error; the rest
// go to the wrapped transaction.
struct Faults {
  // A set member makes each call of its kind fail, not just the first; an empty one lets the call
  // through. scan covers scan_prefix only, while scan_range goes to the wrapped transaction.
  std::optional<quivel_core::Error> get;
  std::optional<quivel_core::Error> scan;
  std::optional<quivel_core::Error> commit;

  static Faults on_get(quivel_core::Error e) { return Faults{std::move(e), std::nullopt, std::nullopt}; }
  static Faults on_scan(quivel_core::Error e) { return Faults{std::nullopt, std::move(e), std::nullopt}; }
  static Faults on_commit(quivel_core::Error e) { return Faults{std::nullopt, std::nullopt, std::move(e)}; }
};

class FaultyTxn final : public KVTransaction {
 public:
  FaultyTxn(std::unique_ptr<KVTransaction> inner, Faults faults) : inner_(std::move(inner)), faults_(std::move(faults)) {}

  quivel_core::Result<std::optional<std::string>> get(std::string_view key) override {
    if (faults_.get) return quivel_core::fail(*faults_.get);
    return inner_->get(key);
  }
  quivel_core::Result<void> put(std::string key, std::string value) override {
    return inner_->put(std::move(key), std::move(value));
  }
  quivel_core::Result<void> del(std::string key) override { return inner_->del(std::move(key)); }
  quivel_core::Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    if (faults_.scan) return quivel_core::fail(*faults_.scan);
    return inner_->scan_prefix(prefix);
  }
  quivel_core::Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return inner_->scan_range(start, end);
  }
  quivel_core::Result<void> commit_self() override {
    // The wrapped transaction is rolled back before the error is returned. This drops the writes
    // staged so far, so a caller sees a commit that failed and a store without them.
    if (faults_.commit) {
      (void)inner_->rollback_self();
      return quivel_core::fail(*faults_.commit);
    }
    return inner_->commit_self();
  }
  quivel_core::Result<void> rollback_self() override { return inner_->rollback_self(); }
  quivel_core::Result<quivel_core::PendingWrites> journal_pending_writes() override {
    return inner_->journal_pending_writes();
  }

 private:
  std::unique_ptr<KVTransaction> inner_;
  Faults faults_;
};

// Begins transactions on a store, each wrapped with the same faults.
class FaultySource final : public TxnSource {
 public:
  FaultySource(AnyKV store, Faults faults) : store_(std::move(store)), faults_(std::move(faults)) {}
  // The store's transaction is boxed behind the KVTransaction interface so that FaultyTxn can own
  // it. faults_ is copied into each one, so a second transaction fails in the same way as the
  // first.
  quivel_core::Result<std::unique_ptr<KVTransaction>> begin(TxnMode mode) override {
    return std::make_unique<FaultyTxn>(std::make_unique<quivel_core::AnyKVTransaction>(store_.begin(mode)), faults_);
  }

 private:
  AnyKV store_;
  Faults faults_;
};

}  // namespace quivel_sql::catalog::testing
