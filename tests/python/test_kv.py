"""Key/value methods of Transaction: single raw keys of the store read and written inside the
transaction, bytes only, with the read-only, ended-transaction and closed-database refusals."""

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError


def committed(db, key):
    return db.begin().get(key)


class Key(bytes):
    pass


def test_get_sees_the_transactions_own_writes(db):
    txn = db.begin(TxnMode.READ_WRITE)
    assert txn.get(b"k") is None
    assert txn.put(b"k", b"v1") is None
    value = txn.get(b"k")
    assert type(value) is bytes and value == b"v1"
    txn.put(key=b"k", value=b"v2")
    assert txn.get(key=b"k") == b"v2"
    assert txn.delete(b"k") is None
    assert txn.get(b"k") is None
    # A key without a value is deleted all the same.
    txn.delete(key=b"never")
    assert txn.get(b"never") is None
    assert txn.status == {"state": "active", "stream_effect": "committable"}


def test_others_see_a_write_only_after_commit_and_never_after_rollback(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"kept", b"1")
    txn.put(b"\x00\xffbinary", bytes(range(256)))
    reader = db.begin()
    assert reader.get(b"kept") is None
    assert committed(db, b"kept") is None
    txn.commit()
    assert committed(db, b"kept") == b"1"
    assert committed(db, b"\x00\xffbinary") == bytes(range(256))

    undone = db.begin(TxnMode.READ_WRITE)
    undone.put(b"dropped", b"1")
    undone.delete(b"kept")
    undone.rollback()
    assert committed(db, b"dropped") is None
    assert committed(db, b"kept") == b"1"

    deleting = db.begin(TxnMode.READ_WRITE)
    deleting.delete(b"kept")
    deleting.commit()
    assert committed(db, b"kept") is None


def test_empty_keys_and_values_pass_unchanged(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"", b"empty key")
    txn.put(b"empty value", b"")
    txn.commit()
    assert committed(db, b"") == b"empty key"
    assert committed(db, b"empty value") == b""


def test_a_bytes_subclass_is_accepted(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(Key(b"k"), Key(b"v"))
    assert txn.get(Key(b"k")) == b"v"
    assert type(txn.get(b"k")) is bytes


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda t: t.get("k"), "key"),
        (lambda t: t.get(bytearray(b"k")), "key"),
        (lambda t: t.get(memoryview(b"k")), "key"),
        (lambda t: t.put(b"k", bytearray(b"v")), "value"),
        (lambda t: t.put(b"k", "v"), "value"),
        (lambda t: t.put(None, b"v"), "key"),
        (lambda t: t.delete(1), "key"),
    ],
)
@pytest.mark.parametrize("ended", [False, True])
def test_argument_types_are_tested_before_the_transaction(db, call, argument, ended):
    txn = db.begin(TxnMode.READ_WRITE)
    if ended:
        txn.commit()
    with pytest.raises(TypeError, match=rf"^argument '{argument}'") as excinfo:
        call(txn)
    assert not hasattr(excinfo.value, "code")


@pytest.mark.parametrize("call", [lambda t: t.get(), lambda t: t.put(b"k"), lambda t: t.delete()])
def test_every_argument_is_required(db, call):
    with pytest.raises(TypeError):
        call(db.begin(TxnMode.READ_WRITE))


def test_a_read_only_transaction_refuses_writes_and_stays_committable(db):
    setup = db.begin(TxnMode.READ_WRITE)
    setup.put(b"k", b"v")
    setup.commit()
    txn = db.begin()
    for write in (lambda: txn.put(b"k", b"other"), lambda: txn.delete(b"k")):
        with pytest.raises(QuivelError) as excinfo:
            write()
        assert_coded(excinfo, QuivelError, "QUIVEL-PY103", "transaction is read-only")
    assert txn.get(b"k") == b"v"
    assert txn.status == {"state": "active", "stream_effect": "committable"}
    txn.commit()
    assert committed(db, b"k") == b"v"


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize(
    "call", [lambda t: t.get(b"k"), lambda t: t.put(b"k", b"v"), lambda t: t.delete(b"k")], ids=["get", "put", "delete"]
)
def test_an_ended_transaction_refuses_from_its_gate(db, end, call):
    txn = db.begin(TxnMode.READ_WRITE)
    getattr(txn, end)()
    with pytest.raises(QuivelError) as excinfo:
        call(txn)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "transaction is closed")


def test_a_closed_database_refuses():
    db = Database.new()
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"k", b"v")
    db.close()
    for call in (lambda: txn.get(b"k"), lambda: txn.put(b"k", b"v"), lambda: txn.delete(b"k")):
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_two_writers_of_one_key_conflict_at_commit(db):
    first, second = db.begin(TxnMode.READ_WRITE), db.begin(TxnMode.READ_WRITE)
    first.put(b"k", b"first")
    second.put(b"k", b"second")
    first.commit()
    with pytest.raises(QuivelError) as excinfo:
        second.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    assert committed(db, b"k") == b"first"


def test_the_raw_key_space_is_the_one_sql_writes(db):
    # A sequence's record lives under "__sequence__/" and its name, unprefixed here.
    db.execute_sql("CREATE SEQUENCE seq")
    assert [s["name"] for s in db.list_sequences()] == ["seq"]
    txn = db.begin(TxnMode.READ_WRITE)
    assert txn.get(b"__sequence__/seq") is not None
    txn.delete(b"__sequence__/seq")
    txn.commit()
    assert db.list_sequences() == []


def test_signatures():
    Transaction = _quivel.transaction.Transaction
    assert Transaction.get.__text_signature__ == "($self, key)"
    assert Transaction.put.__text_signature__ == "($self, key, value)"
    assert Transaction.delete.__text_signature__ == "($self, key)"
