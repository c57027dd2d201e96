"""A disk database merges its tables: a dropped table's rows leave the disk, and many short sessions do not
pile up table files. What each reads is what it read before any merge."""

import os

from quivel import Database

ROWS = 20_000


def table_files(db_dir):
    return [n for n in os.listdir(db_dir / "sst") if n.endswith(".sst")]


def table_bytes(db_dir):
    return sum(os.path.getsize(db_dir / "sst" / n) for n in table_files(db_dir))


def load(db, name, first, count, tmp_path):
    path = tmp_path / f"{name}.csv"
    path.write_text("".join(f"{i},row {i} {'x' * 40}\n" for i in range(first, first + count)))
    assert db.execute_sql(f"COPY {name} FROM '{path}'") == count


def test_a_dropped_tables_rows_leave_the_disk(tmp_path):
    db_dir = tmp_path / "db"
    db = Database.open(str(db_dir))
    db.execute_sql("CREATE TABLE kept (id INT PRIMARY KEY, v TEXT)")
    db.execute_sql("CREATE TABLE dropped (id INT PRIMARY KEY, v TEXT)")
    load(db, "kept", 0, 100, tmp_path)
    load(db, "dropped", 0, ROWS, tmp_path)
    db.close()
    loaded = table_bytes(db_dir)

    db = Database.open(str(db_dir))
    db.execute_sql("DROP TABLE dropped")
    db.close()
    # The rows are about half of what the load left; the other half is the
    # COPY's own range-change record, which stays.
    assert table_bytes(db_dir) < loaded * 0.6

    db = Database.open(str(db_dir))
    assert db.execute_sql("SELECT count(*) AS n FROM kept") == [{"n": 100}]
    assert db.execute_sql("SELECT v FROM kept WHERE id = 99") == [{"v": "row 99 " + "x" * 40}]
    db.close()


def test_many_short_sessions_keep_few_table_files(tmp_path):
    db_dir = tmp_path / "db"
    db = Database.open(str(db_dir))
    db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)")
    db.close()
    for i in range(60):
        db = Database.open(str(db_dir))
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, f"session {i}"])
        if i % 3 == 0:
            db.execute_sql("UPDATE t SET v = ? WHERE id = ?", [f"updated {i}", i // 2])
        db.close()
    assert len(table_files(db_dir)) <= 12
    db = Database.open(str(db_dir))
    rows = db.execute_sql("SELECT id, v FROM t ORDER BY id")
    want = {i: f"session {i}" for i in range(60)}
    for i in range(0, 60, 3):
        want[i // 2] = f"updated {i}"
    assert rows == [{"id": i, "v": v} for i, v in sorted(want.items())]
    db.close()
