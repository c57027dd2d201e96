#pragma once

// A fixture whose budgets must all be back at nothing reserved and nothing
// in flight when a test ends: every stream, source and reservation a test
// made has given back exactly what it took.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "dataframe/stream/resource_budget.h"

namespace quivel_dataframe {

inline void PrintTo(const ResourceUsage& usage, std::ostream* os) {
  *os << "(" << usage.reserved_bytes << ", " << usage.in_flight_batches << ")";
}

class BudgetFixture : public ::testing::Test {
 protected:
  ResourceBudget budget(std::uint64_t byte_limit, std::size_t batch_limit) {
    budgets_.emplace_back(byte_limit, batch_limit);
    return budgets_.back();
  }

  void TearDown() override {
    for (const ResourceBudget& b : budgets_) EXPECT_EQ(b.usage(), (ResourceUsage{0, 0}));
  }

 private:
  std::vector<ResourceBudget> budgets_;
};

}  // namespace quivel_dataframe
