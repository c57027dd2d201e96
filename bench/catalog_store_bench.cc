// Table lookups of the process-wide catalog store, in one program.
//
// A store of 4 catalogs x 4 namespaces x 64 tables of 16 columns each;
// every thread looks up tables round-robin. Three ways, from 1 and from 8
// threads:
//   cached  get_table_info_cached: one shared lock, one hash lookup, two
//           short texts copied;
//   full    get_table_info: the descent through the store and a deep copy
//           of the record with all its columns;
//   floor   a plain hash map from key to summary under one shared lock,
//           what the cache cannot beat.
// Prints lookups per second of each and the ratios to the floor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "embedded/catalog_store.h"

namespace {

namespace cat = quivel_embedded::catalog;

constexpr int kCatalogs = 4;
constexpr int kNamespaces = 4;
constexpr int kTables = 64;
constexpr int kColumns = 16;
constexpr std::uint64_t kLookupsPerThread = 400'000;

struct Name {
  std::string catalog, name_space, table;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "catalog_store_bench: %s\n", what);
  std::exit(1);
}

std::vector<Name> build_store() {
  std::vector<Name> names;
  for (int c = 0; c < kCatalogs; ++c) {
    const std::string catalog = "bench_c" + std::to_string(c);
    if (!cat::Catalog::create_catalog(catalog)) fail("create_catalog");
    for (int n = 0; n < kNamespaces; ++n) {
      const std::string name_space = "ns" + std::to_string(n);
      if (!cat::Catalog::create_namespace(catalog, name_space)) fail("create_namespace");
      for (int t = 0; t < kTables; ++t) {
        std::vector<cat::ColumnInfo> columns;
        for (int i = 0; i < kColumns; ++i) {
          columns.push_back({"column_" + std::to_string(i), "BIGINT", static_cast<std::uint64_t>(i), true, {}});
        }
        const std::string table = "table_" + std::to_string(t);
        if (!cat::Catalog::create_table(catalog, name_space, table, std::move(columns),
                                        "s3://bucket/" + catalog + "/" + name_space + "/" + table, "parquet")) {
          fail("create_table");
        }
        names.push_back({catalog, name_space, table});
      }
    }
  }
  return names;
}

template <class Lookup>
double lookups_per_second(int threads, Lookup&& lookup) {
  std::atomic<std::uint64_t> sink{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::uint64_t bytes = 0;
      for (std::uint64_t i = 0; i < kLookupsPerThread; ++i) bytes += lookup(static_cast<std::size_t>(i + t * 7));
      sink.fetch_add(bytes);
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink.load() == 0) fail("no lookup found anything");
  return static_cast<double>(kLookupsPerThread) * threads / seconds;
}

}  // namespace

int main() {
  const std::vector<Name> names = build_store();

  std::shared_mutex floor_lock;
  std::unordered_map<std::string, cat::CachedTableInfo> floor;
  for (const Name& n : names) {
    floor.emplace(cat::table_key(n.catalog, n.name_space, n.table),
                  cat::CachedTableInfo{"PARQUET", "s3://bucket/" + n.catalog + "/" + n.name_space + "/" + n.table});
  }
  std::vector<std::string> keys;
  for (const Name& n : names) keys.push_back(cat::table_key(n.catalog, n.name_space, n.table));

  auto cached = [&](std::size_t i) -> std::uint64_t {
    const Name& n = names[i % names.size()];
    auto info = cat::Catalog::get_table_info_cached(n.catalog, n.name_space, n.table);
    if (!info) fail("cached lookup failed");
    return info->data_source_format.size() + info->storage_location.value_or(std::string()).size();
  };
  auto full = [&](std::size_t i) -> std::uint64_t {
    const Name& n = names[i % names.size()];
    auto info = cat::Catalog::get_table_info(n.catalog, n.name_space, n.table);
    if (!info) fail("lookup failed");
    return info->columns.size();
  };
  auto plain = [&](std::size_t i) -> std::uint64_t {
    const Name& n = names[i % names.size()];
    // The key is built as the cache builds it, so both pay for it.
    const std::string key = cat::table_key(n.catalog, n.name_space, n.table);
    std::shared_lock guard(floor_lock);
    auto it = floor.find(key);
    if (it == floor.end()) fail("floor lookup failed");
    const cat::CachedTableInfo copy = it->second;
    return copy.data_source_format.size() + copy.storage_location.value_or(std::string()).size();
  };

  std::printf("%-8s %8s %16s %10s\n", "threads", "way", "lookups/s", "vs floor");
  for (int threads : {1, 8}) {
    const double floor_rate = lookups_per_second(threads, plain);
    const double cached_rate = lookups_per_second(threads, cached);
    const double full_rate = lookups_per_second(threads, full);
    std::printf("%-8d %8s %16.0f %10.2f\n", threads, "floor", floor_rate, 1.0);
    std::printf("%-8d %8s %16.0f %10.2f\n", threads, "cached", cached_rate, cached_rate / floor_rate);
    std::printf("%-8d %8s %16.0f %10.2f\n", threads, "full", full_rate, full_rate / floor_rate);
  }
  return 0;
}
