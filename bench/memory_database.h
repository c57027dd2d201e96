#pragma once

// An in-memory store with an empty shared SQL catalog, for the benchmarks
// that run statements through the executor. A store that cannot be made
// ends the program.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/kv/any.h"
#include "sql/catalog/persistent.h"
#include "sql/executor/executor.h"

namespace quivel_bench {

struct MemoryDatabase {
  quivel_core::AnyKV store;
  std::shared_ptr<quivel_sql::SharedCatalog> catalog;

  static MemoryDatabase open() {
    auto store = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!store) {
      std::fprintf(stderr, "cannot open an in-memory store: %s\n", store.error().message().c_str());
      std::exit(1);
    }
    auto shared =
        std::make_shared<quivel_sql::SharedCatalog>(quivel_sql::catalog::PersistentCatalog::create(*store));
    return MemoryDatabase{std::move(*store), std::move(shared)};
  }
};

}  // namespace quivel_bench
