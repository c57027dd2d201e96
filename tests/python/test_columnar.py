"""Columnar tables end to end through execute_sql on both stores: COPY from CSV and Parquet files loads them, SELECT
scans them with pushed-down predicates, nearest-neighbour queries read them, and row statements are refused."""

import datetime
import decimal
import struct

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quivel

QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode

ROWS = 2500
COLUMNAR = "WITH (storage = 'columnar', row_group_size = 1000)"


def error_of(db, sql):
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql(sql)
    return str(excinfo.value)


def segment_ids(db, table_id):
    """The table's stored segment list: a u64 count, then the ids, all little-endian."""
    txn = db.begin(TxnMode.READ_ONLY)
    try:
        raw = txn.get(b"\x12" + struct.pack("<I", table_id))
    finally:
        txn.rollback()
    if raw is None:
        return []
    (count,) = struct.unpack_from("<Q", raw)
    return list(struct.unpack_from(f"<{count}Q", raw, 8))


def csv_rows(start, count):
    return "".join(
        f'{i},{i * 0.5},s{i % 7},"[{i % 10 + 1},{i % 3},{i % 5}]","{{""id"": {i}}}"\n'
        for i in range(start, start + count)
    )


@pytest.fixture
def loaded(db, tmp_path):
    """c: the first table of the database, of 2500 rows loaded from CSV, its id ascending."""
    db.execute_sql(f"CREATE TABLE c (id BIGINT, v DOUBLE, s TEXT, e VECTOR(3), j JSON) {COLUMNAR}")
    path = tmp_path / "c.csv"
    path.write_text(csv_rows(0, ROWS))
    assert db.execute_sql(f"COPY c FROM '{path}'") == ROWS
    return db


def test_csv_rows_come_back_in_load_order(loaded, tmp_path):
    db = loaded
    rows = db.execute_sql("SELECT * FROM c")
    assert [r["id"] for r in rows] == list(range(ROWS))
    assert rows[7] == {"id": 7, "v": 3.5, "s": "s0", "e": [8.0, 1.0, 2.0], "j": {"id": 7}}
    assert segment_ids(db, 1) == [0]
    more = tmp_path / "more.csv"
    more.write_text(csv_rows(ROWS, 10))
    assert db.execute_sql(f"COPY c FROM '{more}'") == 10
    assert segment_ids(db, 1) == [0, 1]
    assert [r["id"] for r in db.execute_sql("SELECT id FROM c WHERE id >= 2498")] == list(range(2498, ROWS + 10))


@pytest.mark.parametrize(
    "where, keep",
    [
        ("id >= 1200 AND id < 1300", lambda i: 1200 <= i < 1300),
        ("id BETWEEN 999 AND 1001", lambda i: 999 <= i <= 1001),
        ("id = 2000 OR id < 3", lambda i: i == 2000 or i < 3),
        ("id > 2400 AND s = 's3'", lambda i: i > 2400 and i % 7 == 3),
        ("v < 1.5", lambda i: i * 0.5 < 1.5),
        ("id > 5000000000", lambda i: False),
        ("s IS NULL", lambda i: False),
        ("id % 1000 = 0", lambda i: i % 1000 == 0),
    ],
)
def test_where_returns_exactly_the_matching_rows(loaded, where, keep):
    got = [r["id"] for r in loaded.execute_sql(f"SELECT id FROM c WHERE {where}")]
    assert got == [i for i in range(ROWS) if keep(i)]


def test_aggregates_and_ordering_over_a_columnar_table(loaded):
    db = loaded
    assert db.execute_sql("SELECT count(*) AS n, sum(v) AS t FROM c WHERE id >= 1000 AND id < 1025") == [
        {"n": 25, "t": sum(i * 0.5 for i in range(1000, 1025))}
    ]
    assert db.execute_sql("SELECT s, count(*) AS n FROM c GROUP BY s ORDER BY s LIMIT 2") == [
        {"s": "s0", "n": 358},
        {"s": "s1", "n": 357},
    ]
    assert db.execute_sql("SELECT id FROM c ORDER BY v DESC LIMIT 2") == [{"id": 2499}, {"id": 2498}]


def test_parquet_files_load_every_type(db, tmp_path):
    db.execute_sql(
        "CREATE TABLE p (id BIGINT, n INTEGER, ok BOOLEAN, day DATE, m DECIMAL(6, 2), s TEXT, j JSON) "
        f"{COLUMNAR}"
    )
    n = 2500
    table = pa.table(
        {
            "id": pa.array(range(n), pa.int64()),
            "n": pa.array([i if i % 10 else None for i in range(n)], pa.int32()),
            "ok": pa.array([i % 2 == 0 for i in range(n)]),
            "day": pa.array([datetime.date(2024, 1, 1) + datetime.timedelta(days=i) for i in range(n)]),
            "m": pa.array([decimal.Decimal(i) / 100 for i in range(n)], pa.decimal128(6, 2)),
            "s": pa.array([f"t{i}" for i in range(n)]),
            "j": pa.array([f'{{"k": {i}}}' for i in range(n)]),
        }
    )
    path = tmp_path / "p.parquet"
    pq.write_table(table, path, row_group_size=700)
    assert db.execute_sql(f"COPY p FROM '{path}'") == n
    rows = db.execute_sql("SELECT * FROM p WHERE id >= 1998 AND id < 2001")
    assert rows == [
        {
            "id": i,
            "n": i if i % 10 else None,
            "ok": i % 2 == 0,
            "day": datetime.date(2024, 1, 1) + datetime.timedelta(days=i),
            "m": decimal.Decimal(i) / 100,
            "s": f"t{i}",
            "j": {"k": i},
        }
        for i in range(1998, 2001)
    ]
    assert db.execute_sql("SELECT count(*) AS c FROM p WHERE n IS NULL") == [{"c": 250}]


def test_nearest_neighbour_queries_take_the_exact_scan(loaded):
    db = loaded
    for select, where, order in [
        ("id", "", "vector_distance(e, [4.2, 1, 3], 'l2')"),
        ("id, j", "WHERE id > 2000", "vector_distance(e, [1, 2, 0.5], 'cosine')"),
        ("*", "WHERE s = 's4'", "vector_similarity(e, [1, 0.5, 2], 'inner') DESC"),
    ]:
        base = f"SELECT {select} FROM c {where} ORDER BY {order}"
        nearest = db.execute_sql(f"{base} LIMIT 5")
        # A second key takes the query to the general pipeline.
        assert nearest == db.execute_sql(f"{base}, id LIMIT 5"), base
        assert len(nearest) == 5
        plan = db.execute_sql(f"EXPLAIN {base} LIMIT 5")[0]["QUERY PLAN"]
        assert plan.startswith("ExactKnnScan\n"), plan


def test_json_comes_back_typed_through_the_nearest_neighbour_rows(loaded):
    rows = loaded.execute_sql(
        "SELECT id, j FROM c WHERE id < 20 ORDER BY vector_distance(e, [8, 1, 2.2], 'l2') LIMIT 2"
    )

    def distance(i):
        return sum((a - b) ** 2 for a, b in zip((i % 10 + 1, i % 3, i % 5), (8, 1, 2.2)))

    nearest = sorted(range(20), key=lambda i: (distance(i), i))[:2]
    assert rows == [{"id": i, "j": {"id": i}} for i in nearest]


def test_failing_loads_write_no_segment_and_keep_earlier_loads(loaded, tmp_path):
    db = loaded
    truncated = tmp_path / "cut.parquet"
    pq.write_table(pa.table({"id": pa.array([1], pa.int64())}), truncated)
    truncated.write_bytes(truncated.read_bytes()[:-9])
    bad_last = tmp_path / "last.csv"
    bad_last.write_text(csv_rows(ROWS, 1500) + '9999,x,s0,"[1,2,3]","{}"\n')
    malformed = tmp_path / "malformed.csv"
    malformed.write_bytes(csv_rows(ROWS, 3).encode() + b'1,2.0,"s\xff,"[1,2,3]","{}"\n')
    short = tmp_path / "short.csv"
    short.write_text(csv_rows(ROWS, 3) + "1,2.0\n")
    cases = [
        (bad_last, "failed to parse value 'x' as Double"),
        (malformed, "CSV parse error"),
        (short, "column count mismatch in row: expected 5, got 2"),
        (truncated, "failed to read parquet metadata: "),
    ]
    for path, message in cases:
        assert message in error_of(db, f"COPY c FROM '{path}'"), path
        assert segment_ids(db, 1) == [0], path
        assert db.execute_sql("SELECT count(*) AS n FROM c") == [{"n": ROWS}], path
    # Inside an explicit transaction the rolled-back load leaves nothing either.
    txn = db.begin(TxnMode.READ_WRITE)
    good = tmp_path / "good.csv"
    good.write_text(csv_rows(ROWS, 5))
    assert txn.execute_sql(f"COPY c FROM '{good}'") == 5
    txn.rollback()
    assert segment_ids(db, 1) == [0]
    assert db.execute_sql("SELECT max(id) AS m FROM c") == [{"m": ROWS - 1}]


def test_a_row_group_over_sixteen_mebibytes_is_halved_and_loads(db, tmp_path):
    db.execute_sql(f"CREATE TABLE big (id INTEGER, s TEXT) WITH (storage = 'columnar', row_group_size = 1000)")
    path = tmp_path / "big.csv"
    with path.open("w") as f:
        for i in range(1000):
            f.write(f"{i},{str(i) * (20000 // len(str(i)))}\n")
    assert db.execute_sql(f"COPY big FROM '{path}'") == 1000
    assert [r["id"] for r in db.execute_sql("SELECT id FROM big WHERE id >= 997")] == [997, 998, 999]
    assert db.execute_sql("SELECT count(*) AS n FROM big WHERE id < 10") == [{"n": 10}]


def test_not_null_and_keys_are_kept_as_in_row_tables(db, tmp_path):
    db.execute_sql(
        "CREATE TABLE k (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL) WITH (storage = 'columnar')"
    )
    first = tmp_path / "first.csv"
    first.write_text("1,a,0\n2,b,0\n3,null,0\n")
    assert db.execute_sql(f"COPY k FROM '{first}'") == 3
    cases = [
        ("4,d,0\n4,e,0\n", 'PRIMARY KEY constraint violated on columns: ["id"]'),
        ("5,f,0\n1,g,0\n", 'PRIMARY KEY constraint violated on columns: ["id"]'),
        ("6,b,0\n", "UNIQUE constraint violated on index: __uq_k_0"),
        ("7,h,null\n", "NOT NULL constraint violated on column: n"),
    ]
    for text, message in cases:
        path = tmp_path / "bad.csv"
        path.write_text(text)
        assert message in error_of(db, f"COPY k FROM '{path}'"), text
        assert db.execute_sql("SELECT id FROM k") == [{"id": 1}, {"id": 2}, {"id": 3}], text
    nulls = tmp_path / "nulls.csv"
    nulls.write_text("8,null,0\n9,i,0\n")
    assert db.execute_sql(f"COPY k FROM '{nulls}'") == 2


def test_a_subquery_sees_columns_only_it_reads(loaded):
    db = loaded
    db.execute_sql("CREATE TABLE r (k TEXT, lo BIGINT); INSERT INTO r VALUES ('s2', 10), ('s5', 20)")
    assert db.execute_sql("SELECT id FROM c WHERE id < 14 AND EXISTS (SELECT 1 FROM r WHERE r.k = c.s)") == [
        {"id": 2},
        {"id": 5},
        {"id": 9},
        {"id": 12},
    ]
    assert db.execute_sql("SELECT k, (SELECT count(*) FROM c WHERE c.id < r.lo AND c.s = r.k) AS n FROM r") == [
        {"k": "s2", "n": 2},
        {"k": "s5", "n": 3},
    ]


@pytest.mark.parametrize(
    "sql, statement",
    [
        ("INSERT INTO c VALUES (1, 1.0, 'x', [1, 2, 3], CAST('{}' AS JSON))", "INSERT"),
        ("INSERT INTO c SELECT * FROM c WHERE id < 3", "INSERT"),
        ("UPDATE c SET v = 0 WHERE id = 1", "UPDATE"),
        ("DELETE FROM c WHERE id < 10", "DELETE"),
        ("MERGE INTO c USING r ON c.id = r.id WHEN MATCHED THEN UPDATE SET v = 1", "MERGE"),
        ("ALTER TABLE c ADD COLUMN x INTEGER", "ALTER TABLE"),
        ("ALTER TABLE c DROP COLUMN s", "ALTER TABLE"),
        ("ALTER TABLE c ALTER COLUMN v SET DATA TYPE TEXT", "ALTER TABLE"),
    ],
)
def test_row_statements_are_refused_and_change_nothing(loaded, sql, statement):
    db = loaded
    db.execute_sql("CREATE TABLE r (id BIGINT); INSERT INTO r VALUES (1)")
    message = f"unsupported operation: {statement} on columnar table 'c' is not supported; load rows with COPY"
    assert message in error_of(db, sql)
    total = sum(i * 0.5 for i in range(ROWS))
    assert db.execute_sql("SELECT count(*) AS n, sum(v) AS t FROM c") == [{"n": ROWS, "t": total}]
    assert list(db.execute_sql("SELECT * FROM c LIMIT 1")[0]) == ["id", "v", "s", "e", "j"]


def test_disk_database_keeps_columnar_rows(tmp_path):
    path = tmp_path / "c.csv"
    path.write_text(csv_rows(0, ROWS))
    db = _quivel.database.Database.open(str(tmp_path / "db"))
    db.execute_sql(f"CREATE TABLE c (id BIGINT, v DOUBLE, s TEXT, e VECTOR(3), j JSON) {COLUMNAR}")
    assert db.execute_sql(f"COPY c FROM '{path}'") == ROWS
    db.close()
    db = _quivel.database.Database.open(str(tmp_path / "db"))
    assert db.execute_sql("SELECT id, j FROM c WHERE id = 1999") == [{"id": 1999, "j": {"id": 1999}}]
    db.close()


ANALYTIC_ROWS = 90_000


def analytic_csv(path):
    """id, k (NULL every 7th), q, flag (NULL every 11th), status (20 texts), price (NULL every 13th). Prices are
    quarters below 64, so every sum of them is exact in any order and a row table's sums match to the bit."""
    lines = []
    for i in range(ANALYTIC_ROWS):
        k = "NULL" if i % 7 == 0 else str(i % 40)
        flag = "NULL" if i % 11 == 0 else "ANR"[i % 3]
        price = "NULL" if i % 13 == 0 else str((i % 256) / 4)
        lines.append(f"{i},{k},{i % 50 - 25},{flag},st{i % 20},{price}\n")
    path.write_text("".join(lines))


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT k, count(*), count(price), sum(q), avg(price), min(price), max(q) FROM {t} GROUP BY k ORDER BY k",
        "SELECT flag, status, sum(q), sum(price * (1 - q / 4.0)), avg(q), count(*) FROM {t} WHERE id <= 80000 "
        "GROUP BY flag, status ORDER BY flag, status",
        "SELECT count(*), sum(price), min(id), max(id) FROM {t} WHERE q <= -10",
        "SELECT status, count(*) FROM {t} WHERE price > 1000 GROUP BY status",
        "SELECT k, sum(q * 100000000) FROM {t} GROUP BY k",
    ],
)
def test_columnar_aggregates_answer_as_the_row_table(db, tmp_path, sql):
    """The same aggregates over a row table and a columnar table of the same rows: rows and errors alike."""
    path = tmp_path / "a.csv"
    analytic_csv(path)
    columns = "id BIGINT, k INTEGER, q INTEGER, flag TEXT, status TEXT, price DOUBLE"
    db.execute_sql(f"CREATE TABLE r ({columns})")
    db.execute_sql(f"CREATE TABLE c ({columns}) {COLUMNAR}")
    for table in ("r", "c"):
        assert db.execute_sql(f"COPY {table} FROM '{path}'") == ANALYTIC_ROWS

    def outcome(table):
        try:
            return db.execute_sql(sql.format(t=table))
        except QuivelError as e:
            return str(e)

    row, columnar = outcome("r"), outcome("c")
    assert columnar == row
    if "100000000" in sql:
        assert row == "error[QUIVEL-E999]: evaluation error: integer overflow"
    else:
        assert isinstance(row, list)
