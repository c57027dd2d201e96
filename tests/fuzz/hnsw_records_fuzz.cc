// Arbitrary bytes into the stored form of an HNSW index: the metadata
// record, the node records, and the rebuild of a graph from both. Every
// record decodes or fails with a message, and a decoded one encodes to
// bytes that decode to the same value. A rebuild succeeds or fails with
// one error; an index rebuilt from records whose checksum matched serves
// a search and an insert, since the checksum is all that vouches for
// records a reader is given.
//
// Input: a mode byte, then the metadata record and the node records of
// slots 0, 1, ..., each a u16 length and its bytes (a length beyond the
// input takes what is left; length 0 is an empty slot). Mode bit 0 sets
// the metadata's checksum to the one its records sum to, so that
// mutations reach the checks behind it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/vector/hnsw_graph.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

using quivel_fuzz::broken;

constexpr std::string_view kTarget = "hnsw records fuzz";
constexpr std::size_t kMaxInput = 1 << 16;
constexpr std::string_view kName = "idx";

void note(std::string_view where, const std::string& message, std::string_view input) {
  if (message.empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  quivel_fuzz::error_tally().note(std::string(where) + ": " + quivel_fuzz::fold_numbers(message));
}

std::string take_object(std::string_view& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  const std::size_t n = std::min<std::size_t>(quivel_core::load_u16(in, 0), in.size() - 2);
  std::string out(in.substr(2, n));
  in.remove_prefix(2 + n);
  return out;
}

// Each record decodes or fails alone; a decoded one survives a rewrite.
void check_records(const std::string& meta, const std::vector<std::optional<std::string>>& records,
                   std::string_view input) {
  if (auto m = quivel_core::decode_hnsw_metadata(meta); !m) {
    note("metadata", m.error().message, input);
  } else {
    auto again = quivel_core::decode_hnsw_metadata(quivel_core::encode_hnsw_metadata(*m));
    if (!again || !(*again == *m)) broken(kTarget, "a metadata record does not survive a rewrite", input);
  }
  for (const auto& record : records) {
    if (!record) continue;
    auto node = quivel_core::decode_hnsw_node(*record);
    if (!node) {
      note("node", node.error().message, input);
      continue;
    }
    auto again = quivel_core::decode_hnsw_node(quivel_core::encode_hnsw_node(*node));
    // Vectors may hold NaNs: compare what the rewrite writes.
    if (!again || quivel_core::encode_hnsw_node(*again) != quivel_core::encode_hnsw_node(*node)) {
      broken(kTarget, "a node record does not survive a rewrite", input);
    }
  }
}

void use_index(quivel_core::HnswGraph graph, std::string_view input) {
  const std::size_t dimension = static_cast<std::size_t>(graph.config().dimension);
  auto index = quivel_core::HnswIndex::from_parts(std::string(kName), std::string(kName), std::move(graph));
  std::vector<float> query(dimension);
  for (std::size_t i = 0; i < dimension; ++i) query[i] = 0.25f + static_cast<float>(i % 7);
  if (auto hits = index->search(query, 5, std::nullopt); !hits) note("search", hits.error().message(), input);
  const quivel_core::HnswBatchItem item{"fuzz-new-key", query, "m"};
  if (auto r = index->upsert_batch(std::span(&item, 1)); !r) note("upsert", r.error().message(), input);
  if (auto hits = index->search(query, 5, 8); !hits) note("search", hits.error().message(), input);
}

int one_input(std::string_view input) {
  if (input.empty() || input.size() > kMaxInput) return -1;
  const auto mode = static_cast<std::uint8_t>(input[0]);
  std::string_view in = input.substr(1);
  std::string meta = take_object(in);
  std::vector<std::optional<std::string>> records;
  while (!in.empty()) {
    std::string record = take_object(in);
    if (record.empty()) {
      records.emplace_back();
    } else {
      records.emplace_back(std::move(record));
    }
  }
  check_records(meta, records, input);

  auto metadata = quivel_core::decode_hnsw_metadata(meta);
  if (!metadata) return 0;
  if (mode & 1) {
    quivel_core::HnswChecksum sum;
    for (const auto& record : records) {
      if (record) sum.add_node_record(*record);
    }
    metadata->checksum = sum.finish(*metadata);
  }
  auto graph = quivel_core::HnswStorage::build_graph_from_bytes(kName, *metadata, records);
  if (!graph) {
    note("rebuild", graph.error().message(), input);
    return 0;
  }
  use_index(std::move(*graph), input);
  return 0;
}

void frame(std::string& out, std::string_view bytes) {
  out += static_cast<char>(bytes.size() & 0xFF);
  out += static_cast<char>(bytes.size() >> 8);
  out.append(bytes);
}

// An index as HnswIndex::save stores it, framed as the input.
std::string index_input(const quivel_core::HnswConfig& config, std::size_t nodes, bool with_deleted) {
  quivel_core::HnswGraph graph(config);
  for (std::size_t k = 0; k < nodes; ++k) {
    std::vector<float> v(config.dimension);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((k * 7 + i * 3) % 11) - 4.5f;
    if (!graph.insert_with_pruning("key" + std::to_string(k), v, k % 2 ? "meta" : "", true)) return {};
  }
  if (with_deleted && nodes > 1) graph.mark_deleted(1);
  quivel_core::HnswMetadata metadata{.version = 1,
                                     .config = graph.config(),
                                     .entry_point = graph.entry_point(),
                                     .max_level = graph.max_level(),
                                     .node_count = graph.node_count(),
                                     .deleted_count = graph.deleted_count(),
                                     .node_slots = static_cast<std::uint32_t>(graph.slot_count()),
                                     .checksum = 0};
  quivel_core::HnswChecksum checksum;
  std::vector<std::string> records;
  for (std::uint32_t id = 0; id < graph.slot_count(); ++id) {
    const auto node = graph.node(id);
    records.push_back(node ? quivel_core::encode_hnsw_node(quivel_core::HnswStorage::node_to_data(*node)) : "");
    if (node) checksum.add_node_record(records.back());
  }
  metadata.checksum = checksum.finish(metadata);
  std::string out(1, '\0');
  frame(out, quivel_core::encode_hnsw_metadata(metadata));
  for (const std::string& r : records) frame(out, r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// Indexes of each metric written as save writes them, with and without a
// deleted node, and an empty one; each with the checksum as stored and
// with the target mending it.
std::vector<std::string> seed_inputs() {
  using quivel_core::HnswConfig;
  using quivel_core::Metric;
  struct Shape {
    HnswConfig config;
    std::size_t nodes;
    bool deleted;
  };
  const Shape shapes[] = {{{3, 2, 4, Metric::Cosine}, 6, false},
                          {{2, 4, 8, Metric::L2}, 12, true},
                          {{4, 2, 2, Metric::InnerProduct}, 3, false},
                          {{3, 16, 200, Metric::L2}, 0, false}};
  std::vector<std::string> seeds;
  for (const Shape& s : shapes) {
    std::string input = index_input(s.config, s.nodes, s.deleted);
    if (input.empty()) {
      std::fprintf(stderr, "%.*s: seed not built\n", static_cast<int>(kTarget.size()), kTarget.data());
      continue;
    }
    seeds.push_back(input);
    input[0] = '\1';
    seeds.push_back(std::move(input));
  }
  return seeds;
}

std::string_view insert_alphabet() {
  // Tags and small counts, and float bytes (1.0, -0.0, NaN).
  static const char kBytes[] = "\x00\x01\x02\x03\x04\x10\x20\x3f\x80\x7f\xc0\xff";
  return std::string_view(kBytes, sizeof kBytes - 1);
}

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
