#include "core/kv/version_chain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace quivel_core {
namespace {

const char kBytes[] = "abcdefghijklmnopqrstuvwxyz";

CommittedVersion version_at(std::uint64_t v) {
  // Every third one a deletion.
  return v % 3 == 0 ? CommittedVersion{v, nullptr, 0} : CommittedVersion{v, kBytes + v % 20, v % 7};
}

void expect_chain(const VersionChain& chain, const std::vector<CommittedVersion>& model) {
  ASSERT_EQ(chain.size(), model.size());
  EXPECT_EQ(chain.empty(), model.empty());
  std::size_t i = 0;
  for (const CommittedVersion& v : chain) {
    EXPECT_EQ(v.version, model[i].version) << i;
    EXPECT_EQ(v.data, model[i].data) << i;
    EXPECT_EQ(v.size, model[i].size) << i;
    ++i;
  }
  if (!model.empty()) {
    EXPECT_EQ(chain.back().version, model.back().version);
  }
  std::size_t from_back = model.size();
  for (auto v = chain.rbegin(); v != chain.rend(); ++v) EXPECT_EQ(v->version, model[--from_back].version);
  // One version lies in the chain itself, where a scan reads it with the
  // key, and never on the heap.
  const void* self = &chain;
  if (model.size() == 1) {
    EXPECT_EQ(static_cast<const void*>(chain.begin()), self);
  }
}

// Random growth and shrinking against a vector: appends, drops from the
// front (a prune), from the middle (a snapshot's version let go), of the
// newest (an undone commit), and copies and moves of the chain between.
TEST(VersionChainTest, HoldsWhatAVectorOfItsVersionsHolds) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    std::uint64_t next = 1;
    VersionChain chain(version_at(next));
    std::vector<CommittedVersion> model{version_at(next)};
    for (int step = 0; step < 40; ++step) {
      switch (random() % 6) {
        case 0:
        case 1:
          ++next;
          chain.push_back(version_at(next));
          model.push_back(version_at(next));
          break;
        case 2:
          if (!model.empty()) {
            chain.pop_back();
            model.pop_back();
          }
          break;
        case 3: {
          const std::size_t first = model.empty() ? 0 : random() % (model.size() + 1);
          const std::size_t last = first + (model.size() == first ? 0 : random() % (model.size() - first + 1));
          chain.erase(chain.begin() + first, chain.begin() + last);
          model.erase(model.begin() + first, model.begin() + last);
          break;
        }
        case 4: {
          VersionChain copy(chain);
          expect_chain(copy, model);
          chain = copy;
          break;
        }
        default: {
          VersionChain moved(std::move(chain));
          expect_chain(moved, model);
          EXPECT_TRUE(chain.empty());  // NOLINT: a moved-from chain is empty
          chain = std::move(moved);
          break;
        }
      }
      expect_chain(chain, model);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(VersionChainTest, AnEmptiedChainTakesVersionsAgain) {
  VersionChain chain(version_at(1));
  chain.pop_back();
  expect_chain(chain, {});
  chain.push_back(version_at(2));
  expect_chain(chain, {version_at(2)});
  chain.push_back(version_at(4));
  chain.push_back(version_at(5));
  chain.erase(chain.begin(), chain.end());
  expect_chain(chain, {});
  chain.push_back(version_at(7));
  expect_chain(chain, {version_at(7)});
}

}  // namespace
}  // namespace quivel_core
