#pragma once

// One leased step on an owned session: every access of the embedded layer
// to the KV transaction of an owned transaction takes the session's lease,
// runs under the session mutex and gives the lease back as not failed, so
// the session returns to its active state even when the step's own result
// is an error. The owned transaction tracks failure itself. An error from
// giving the lease back takes the place of the step's result.

#include <type_traits>
#include <utility>

#include "core/kv/owned.h"
#include "embedded/error.h"

namespace quivel_embedded {

class LeasedStep {
 public:
  // Refused at once, without waiting, while another step or a stream holds
  // the lease, or once the session has ended.
  static Result<LeasedStep> acquire(const quivel_core::OwnedTransactionSession& session) {
    auto lease = quivel_core::OwnedTransactionSession(session).acquire_lease();
    if (!lease) return fail(std::move(lease).error());
    return LeasedStep(std::move(*lease));
  }

  LeasedStep(LeasedStep&& other) noexcept : lease_(std::move(other.lease_)), finished_(other.finished_) {
    other.finished_ = true;
  }
  LeasedStep& operator=(LeasedStep&&) = delete;
  ~LeasedStep() {
    if (!finished_) (void)lease_.finish(false);
  }

  // Runs `step` on the transaction under the session mutex; "transaction is
  // closed" when the session no longer holds it. `step` returns a Result.
  template <class F>
  auto run(F&& step) -> std::invoke_result_t<F&, quivel_core::OwnedKVTransaction&> {
    return lease_.run(step);
  }

  // Gives the lease back; the step's result unless that fails.
  template <class T>
  Result<T> finish(Result<T> result) {
    finished_ = true;
    if (auto finished = lease_.finish(false); !finished) return fail(std::move(finished).error());
    return result;
  }

 private:
  explicit LeasedStep(quivel_core::OwnedTransactionLease lease) : lease_(std::move(lease)) {}

  quivel_core::OwnedTransactionLease lease_;
  bool finished_ = false;
};

// acquire, run and finish in one.
template <class F>
auto run_leased_step(const quivel_core::OwnedTransactionSession& session, F&& step)
    -> std::invoke_result_t<F&, quivel_core::OwnedKVTransaction&> {
  using R = std::invoke_result_t<F&, quivel_core::OwnedKVTransaction&>;
  auto leased = LeasedStep::acquire(session);
  if (!leased) return R(std::unexpect, std::move(leased).error());
  R result = leased->run(step);
  return leased->finish(std::move(result));
}

}  // namespace quivel_embedded
