"""Shared execution beside the same work done by hand, in one program on the same table.

One call is [insert one row, commit barrier, read it back by key]: through Database.execute_shared,
and as Database.begin / Transaction.execute_sql / Transaction.commit / Database.execute_sql. Each
line is the median of 3 runs of CALLS calls, printed as calls/s; the ratio is execute_shared's rate
over the hand-written one's (above 1: execute_shared is faster).
"""

import statistics
import time

import _quivel

CALLS = 5_000
RUNS = 3

Database = _quivel.database.Database
Step = _quivel.types.SharedExecutionStep
READ_WRITE = _quivel.types.TxnMode.READ_WRITE


def fresh_table():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    return db


def shared(db, base):
    for i in range(base, base + CALLS):
        steps = [
            Step.transaction_statement("insert", f"INSERT INTO t VALUES ({i}, 'n{i}')"),
            Step.commit_barrier("barrier"),
            Step.post_commit_read("read", f"SELECT * FROM t WHERE id = {i}"),
        ]
        report = db.execute_shared(f"ex-{i}", f"tx-{i}", steps)
        assert report.steps[2].outcome_kind == "execution"


def by_hand(db, base):
    for i in range(base, base + CALLS):
        txn = db.begin(READ_WRITE)
        txn.execute_sql(f"INSERT INTO t VALUES ({i}, 'n{i}')")
        txn.commit()
        rows = db.execute_sql(f"SELECT * FROM t WHERE id = {i}")
        assert len(rows) == 1


def rate(work):
    rates = []
    for run in range(RUNS):
        db = fresh_table()
        start = time.perf_counter()
        work(db, run * CALLS)
        rates.append(CALLS / (time.perf_counter() - start))
        db.close()
    return statistics.median(rates)


def main():
    shared_rate = rate(shared)
    hand_rate = rate(by_hand)
    print(f"shared execution [insert, barrier, read]: {shared_rate:,.0f} calls/s")
    print(f"begin/execute_sql/commit/execute_sql:     {hand_rate:,.0f} calls/s")
    print(f"ratio (shared / by hand): {shared_rate / hand_rate:.2f}")


if __name__ == "__main__":
    main()
