"""Quivel in five minutes: SQL with `?` parameters in memory and on disk, a prepared statement, explicit
transactions in `with` blocks, a vector similarity search, reopening."""

import datetime
import decimal
import pathlib
import shutil
import tempfile

import numpy as np

from quivel import Database, Metric, TxnMode


def fill(db):
    db.execute_sql("CREATE TABLE items (id INT PRIMARY KEY, name TEXT, price DECIMAL(10, 2), added DATE)")
    rows = [
        (1, "O'Brien's tea", decimal.Decimal("4.50"), "2024-01-15"),
        (2, "coffee", decimal.Decimal("12.00"), "2024-02-01"),
    ]
    for row in rows:
        db.execute_sql("INSERT INTO items VALUES (?, ?, ?, ?)", list(row))
    insert = db.prepare("INSERT INTO items VALUES (?, ?, ?, ?)")
    for item_id, name in ((3, "cocoa"), (4, "mate")):
        insert.bind(1, item_id)
        insert.bind(2, name)
        insert.bind(3, decimal.Decimal("3.25"))
        insert.bind(4, datetime.date(2024, 3, 1).isoformat())
        insert.execute()


def reprice(db):
    # Both changes or neither: the SQL row and a raw key beside it commit together.
    with db.begin(TxnMode.READ_WRITE) as txn:
        txn.execute_sql("UPDATE items SET price = price * 2 WHERE name = ?", ["coffee"])
        txn.put(b"app/last-repriced", b"coffee")
        txn.commit()
    # Leaving a block without commit, here by an exception, rolls back what it did.
    try:
        with db.begin(TxnMode.READ_WRITE) as txn:
            txn.execute_sql("DELETE FROM items")
            raise RuntimeError("changed my mind")
    except RuntimeError:
        pass
    print(f"  repriced: {db.begin().get(b'app/last-repriced').decode()}")


def similar(db):
    # Vectors live under their own keys beside the rows and commit with the transaction; NumPy
    # float32 arrays go in and come back without a copy.
    with db.begin(TxnMode.READ_WRITE) as txn:
        for name, taste in (("tea", [0.9, 0.1, 0.0]), ("coffee", [0.1, 0.9, 0.1]), ("cocoa", [0.2, 0.5, 0.9])):
            txn.upsert_vector(f"taste/{name}".encode(), name.encode(), np.array(taste, dtype=np.float32), Metric.COSINE)
        txn.commit()
    bitter = np.array([0.1, 1.0, 0.3], dtype=np.float32)
    hits = db.begin().search_similar(bitter, Metric.COSINE, 2)
    print("  most like bitter: " + ", ".join(f"{hit.metadata.decode()} ({hit.score:.2f})" for hit in hits))


def show(title, db):
    print(title)
    for row in db.execute_sql("SELECT id, name, price, added FROM items WHERE price > ? ORDER BY id", [1]):
        print(f"  {row['id']}  {row['name']:<14} {row['price']:>6}  {row['added'].isoformat()}")


memory = Database.new()
fill(memory)
reprice(memory)
show("in memory:", memory)
print(f"  ({memory.memory_usage().used_bytes} bytes held)")
similar(memory)
memory.close()

folder = pathlib.Path(tempfile.mkdtemp(prefix="quivel-demo-"))
try:
    path = str(folder / "demo.quivel")
    disk = Database.open(path)
    fill(disk)
    reprice(disk)
    show("on disk:", disk)
    disk.close()

    disk = Database.open(path)
    show("reopened:", disk)
    disk.close()
finally:
    shutil.rmtree(folder)
