#pragma once

// HnswIndex: a named HNSW vector index as one transaction sees it. Each
// transaction loads its own instance through its KV transaction, stages
// changes in an HnswTransactionState, and writes them into that same
// transaction at commit, so rows and graph become visible together.
//
// This holds what the SQL transaction layer relies on: loading by name
// (refusing a name that has no stored index), and writing out or undoing
// a transaction's staged changes. The graph itself lives with the search
// index code.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/kv/kv.h"

namespace quivel_core {

// The changes one transaction staged for one index; empty when new.
class HnswTransactionState {
 public:
  bool empty() const { return true; }
  void clear() {}
};

class HnswIndex {
 public:
  static std::string meta_key(std::string_view storage_name);

  // Fails with IndexNotFound when the store holds no index of that name.
  static Result<std::unique_ptr<HnswIndex>> load(std::string_view name, KVTransaction& txn);

  // Writes the staged changes into `txn` and clears the state.
  Result<void> commit_staged(KVTransaction& txn, HnswTransactionState& state);
  // Puts back the graph saved before the first staged change, then clears
  // the state. Never fails.
  void rollback(HnswTransactionState& state);

  const std::string& name() const { return name_; }

 private:
  HnswIndex(std::string name, std::string metadata) : name_(std::move(name)), metadata_(std::move(metadata)) {}

  std::string name_;
  std::string metadata_;  // the stored metadata record
};

}  // namespace quivel_core
