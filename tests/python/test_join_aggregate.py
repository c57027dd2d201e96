"""Aggregates over the equality join of two tables large enough to be folded on several threads answer as
sqlite3 answers them and as the same aggregate over the join read whole through a derived table, in memory and
on disk: inner and left joins, NULL and repeated keys, keys that meet nothing, empty sides, keys of every
number kind, and aggregates whose result depends on the order of the rows."""

import random
import sqlite3

import pytest

import _quivel

Database = _quivel.database.Database

LEFT_ROWS = 80_000
RIGHT_ROWS = 3_000
COLUMNS = "id INTEGER PRIMARY KEY, k INTEGER, big BIGINT, d DOUBLE, s TEXT"


def rows(count, seed, keys):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        k = None if rng.random() < 0.05 else rng.randrange(keys)
        big = rng.randrange(-10**12, 10**12)
        s = None if rng.random() < 0.1 else "".join(rng.choices("abcdef", k=rng.randint(1, 12)))
        out.append((i + 1, k, big, rng.random() * 100 - 50, s))
    return out


def literal(v):
    return "NULL" if v is None else f"'{v}'" if isinstance(v, str) else repr(v)


TABLES = {"l": rows(LEFT_ROWS, 5, 1_200), "r": rows(RIGHT_ROWS, 6, 1_000), "e": []}


def load(db):
    for name, data in TABLES.items():
        db.execute_sql(f"CREATE TABLE {name} ({COLUMNS})")
        for start in range(0, len(data), 2_000):
            values = ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in data[start:start + 2_000])
            db.execute_sql(f"INSERT INTO {name} VALUES {values}")


@pytest.fixture(scope="module")
def peer():
    con = sqlite3.connect(":memory:")
    for name, data in TABLES.items():
        con.execute(f"CREATE TABLE {name} ({COLUMNS})")
        con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?, ?)", data)
    yield con
    con.close()


@pytest.fixture(scope="module", params=["memory", "disk"])
def db(request, tmp_path_factory):
    if request.param == "memory":
        database = Database.new()
        load(database)
    else:
        path = str(tmp_path_factory.mktemp("join") / "db")
        database = Database.open(path)
        load(database)
        database.close()
        database = Database.open(path)  # the rows now read back from the stored files
    yield database
    database.close()


def answer(db, sql):
    return [tuple(row.values()) for row in db.execute_sql(sql)]


# Each FROM names the join's left and right tables l and r.
JOINS = [
    "l AS l JOIN r AS r ON l.k = r.k",
    "l AS l LEFT JOIN r AS r ON r.k = l.k",
    "l AS l JOIN r AS r ON l.k = r.id",
    "l AS l JOIN r AS r ON l.big = r.k",
    "l AS l JOIN r AS r ON l.k = r.d",
    "r AS l JOIN l AS r ON l.k = r.k",
    "l AS l JOIN e AS r ON l.k = r.k",
    "l AS l LEFT JOIN e AS r ON l.k = r.k",
    "e AS l LEFT JOIN l AS r ON l.k = r.k",
    # The larger table on the right, its keys read on several threads: ids that fill their range, and texts.
    "r AS l JOIN l AS r ON l.k = r.id",
    "r AS l LEFT JOIN l AS r ON l.s = r.s",
    # ... keys repeated and NULL across the blocks keyed apart, and keys hashed as numbers.
    "r AS l LEFT JOIN l AS r ON l.k = r.k",
    "r AS l JOIN l AS r ON l.big = r.big",
]
EXACT = [
    "SELECT count(*), sum(r.big), min(r.k), max(l.big), count(r.s) FROM {}",
    "SELECT count(*), sum(l.k), count(r.id), min(r.id) FROM {}",
    "SELECT r.k, count(*), sum(r.id), max(l.big) FROM {} GROUP BY r.k ORDER BY 1",
    "SELECT l.k, count(*) FROM {} GROUP BY l.k HAVING count(*) > 40 ORDER BY 1",
]
# Its result depends on the order the joined rows are folded in: it stays on one thread, in the join's order.
ORDERED = "SELECT count(*), sum(r.d), min(r.s), max(l.d) FROM {}"


def folded_in_join_order(left_join):
    """ORDERED's answer, its sum added up left row after left row, each one's partners in their order."""
    partners = {}
    for row in TABLES["r"]:
        partners.setdefault(row[1], []).append(row)
    count, total, least, most = 0, None, None, None
    for row in TABLES["l"]:
        found = partners.get(row[1], []) if row[1] is not None else []
        for partner in found or ([None] if left_join else []):
            count += 1
            d = None if partner is None else partner[3]
            s = None if partner is None else partner[4]
            total = total if d is None else d if total is None else total + d
            least = least if s is None else s if least is None else min(least, s)
            most = row[3] if most is None else max(most, row[3])
    return [(count, total, least, most)]


def whole(sql):
    """The query over the join read whole through a derived table of all its columns."""
    columns = ", ".join(f"{t}.{c} AS {t}_{c}" for t in "lr" for c in ("id", "k", "big", "d", "s"))
    select, _, rest = sql.partition("FROM {}")
    select = select.replace("l.", "l_").replace("r.", "r_")
    rest = rest.replace("l.", "l_").replace("r.", "r_")
    return select + "FROM (SELECT " + columns + " FROM {}) AS q" + rest


def unordered(rows):
    """Rows in an order of their own: the engines order NULLs differently."""
    return sorted(rows, key=lambda row: [(v is not None, v) for v in row])


@pytest.mark.parametrize("join", JOINS)
def test_exact_aggregates_answer_as_sqlite_and_over_whole_rows(db, peer, join):
    for sql in EXACT:
        direct = sql.format(join)
        got = answer(db, direct)
        assert got == answer(db, whole(sql).format(join)), direct
        assert unordered(got) == unordered(tuple(row) for row in peer.execute(direct).fetchall()), direct


@pytest.mark.parametrize("join", JOINS[:2])
def test_order_dependent_aggregates_fold_in_the_joins_order(db, join):
    assert answer(db, ORDERED.format(join)) == folded_in_join_order("LEFT" in join)


def test_a_failing_argument_fails_as_over_whole_rows(db):
    sql = "SELECT count(*), sum(r.big * 10000000) FROM {}"
    join = JOINS[0]
    with pytest.raises(_quivel.QuivelError) as direct:
        db.execute_sql(sql.format(join))
    with pytest.raises(_quivel.QuivelError) as reference:
        db.execute_sql(whole(sql).format(join))
    assert str(direct.value) == str(reference.value)
