#pragma once

// Puts a test-written streaming segment's objects into a key-value store
// under their own keys, each in a committed transaction, as a stored
// segment would be found.

#include <cstdint>

#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_v08_test_writer.h"
#include "core/kv/any.h"
#include "core/kv/kv_test_util.h"

namespace quivel_core::columnar::segment_v08::testing {

inline void store_v08_objects(AnyKV& kv, std::uint32_t table, std::uint64_t segment, const V08Objects& objects,
                              bool with_header = true) {
  using kvs_bridge::ObjectKind;
  auto put = [&kv](std::string key, std::string value) {
    quivel_core::testing::commit_put(kv, std::move(key), std::move(value));
  };
  if (with_header) put(kvs_bridge::object_key(table, segment, ObjectKind::Header), objects.header);
  put(kvs_bridge::object_key(table, segment, ObjectKind::Schema), objects.schema);
  put(kvs_bridge::object_key(table, segment, ObjectKind::Directory), objects.directory);
  for (const auto& [address, bytes] : objects.chunks) {
    put(kvs_bridge::chunk_key(table, segment, address.first, address.second), bytes);
  }
}

}  // namespace quivel_core::columnar::segment_v08::testing
