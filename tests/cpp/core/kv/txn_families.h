#pragma once

// Tests run over every backend and both transaction families: a plain
// transaction of the store handle, or a session-owned one borrowed through
// its adapter, each behind the KVTransaction face. The sequencer and HNSW
// stamp suites hold the same transactions to the same account.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/kv/any.h"
#include "core/kv/kv.h"
#include "kv_test_util.h"

namespace quivel_core::testing {

enum class Backend { Memory, Lsm };
enum class Family { Plain, Owned };

// One transaction of either family behind the KVTransaction face.
class Txn {
 public:
  Txn(AnyKV& kv, Family family, TxnMode mode) {
    if (family == Family::Plain) {
      plain_.emplace(kv.begin(mode));
      return;
    }
    owned_ = kv.begin_owned_kv_transaction(mode);
    adapter_.emplace(AnyKVTransaction::adapter(*owned_));
  }
  KVTransaction& kv() { return plain_ ? static_cast<KVTransaction&>(*plain_) : *adapter_; }
  OwnedKVTransaction* owned() { return owned_.get(); }
  std::optional<HnswKeysStamp> stamp() { return kv().hnsw_keys_stamp(); }
  std::optional<SnapshotStamp> snapshot() { return kv().snapshot_stamp(); }
  Result<void> commit() { return plain_ ? plain_->commit_self() : owned_->commit(); }
  Result<void> rollback() { return plain_ ? plain_->rollback_self() : owned_->rollback(); }

 private:
  std::optional<AnyKVTransaction> plain_;
  OwnedKVTransactionPtr owned_;
  std::optional<AnyKVTransaction> adapter_;
};

// A fresh store of the case's backend for each test; a disk one lives in a
// scratch directory named after `tag` and the test, removed after it.
class TxnFamilyTest : public ::testing::TestWithParam<std::tuple<Backend, Family>> {
 protected:
  explicit TxnFamilyTest(std::string_view tag) : tag_(tag) {}

  void SetUp() override {
    if (std::get<0>(GetParam()) == Backend::Memory) {
      kv_.emplace(memory_store());
      return;
    }
    dir_ = scratch_dir(tag_);
    std::filesystem::remove_all(dir_);
    kv_.emplace(small_disk_store(dir_ / "db"));
  }
  void TearDown() override {
    kv_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Txn begin(TxnMode mode = TxnMode::ReadWrite) { return Txn(*kv_, std::get<1>(GetParam()), mode); }
  AnyKV& kv() { return *kv_; }

 private:
  std::string tag_;
  std::filesystem::path dir_;
  std::optional<AnyKV> kv_;
};

// Every backend with both families, or with the session-owned one alone,
// for INSTANTIATE_TEST_SUITE_P.
inline auto every_backend_and_family() {
  return ::testing::Combine(::testing::Values(Backend::Memory, Backend::Lsm),
                            ::testing::Values(Family::Plain, Family::Owned));
}
inline auto every_backend_owned() {
  return ::testing::Combine(::testing::Values(Backend::Memory, Backend::Lsm), ::testing::Values(Family::Owned));
}

// "MemoryPlain", "LsmOwned" and so on.
inline std::string case_name(const ::testing::TestParamInfo<std::tuple<Backend, Family>>& info) {
  return std::string(std::get<0>(info.param) == Backend::Memory ? "Memory" : "Lsm") +
         (std::get<1>(info.param) == Family::Plain ? "Plain" : "Owned");
}

}  // namespace quivel_core::testing
