"""Damage a disk database's open finds: a damaged log frame, a missing log, a missing table.

Each image is what a crash leaves: the database's files copied while it is
open, every commit already synced to its log. The open of the damaged
image raises QuivelError naming the file to look at, and changes no file.
"""

import hashlib
import os
import re
import shutil
import struct

import pytest

from quivel import Database, QuivelError

# The default log: a 20-byte section header, then 8 segments of 64 MiB,
# each opening with a 28-byte segment header.
SECTION_HEADER = 20
SEGMENT_HEADER = 28
SEGMENT_SIZE = 64 << 20
SEGMENT_DATA = SEGMENT_SIZE - SEGMENT_HEADER
FLAG = 1 << 63
BLOCK = 1 << 16


def is_lock(name):
    return name == ".quivel.lock" or name.endswith(".lock")


def sparse_copy(src, dst, **_):
    """Copies only the data regions: the log is 512 MiB, nearly all of it holes."""
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        size = os.fstat(fin.fileno()).st_size
        at = 0
        while at < size:
            try:
                at = os.lseek(fin.fileno(), at, os.SEEK_DATA)
            except OSError:  # nothing but a hole up to the end
                break
            hole = os.lseek(fin.fileno(), at, os.SEEK_HOLE)
            fin.seek(at)
            fout.seek(at)
            while at < hole:
                chunk = fin.read(min(BLOCK, hole - at))
                fout.write(chunk)
                at += len(chunk)
        fout.truncate(size)
    return dst


def crash_image(root, image):
    """The files under `root` as a crash would leave them, the locks left out."""
    shutil.copytree(root, image, copy_function=sparse_copy, ignore=lambda _, names: [n for n in names if is_lock(n)])
    return image


def file_digest(path):
    """The size and a hash of every block that is not all zeros, with its offset."""
    h = hashlib.sha256()
    zero = bytes(BLOCK)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        at = 0
        while at < size:
            try:
                at = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(f.fileno(), at, os.SEEK_HOLE)
            f.seek(at)
            while at < hole:
                chunk = f.read(min(BLOCK - at % BLOCK, hole - at))
                if chunk != zero[: len(chunk)]:
                    h.update(struct.pack("<Q", at))
                    h.update(chunk)
                at += len(chunk)
    return size, h.hexdigest()


def tree_digest(root):
    """Every file and directory under `root`, locks left out: a failed open may take a lock and give it up."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        out[rel + "/"] = None
        for name in filenames:
            if not is_lock(name):
                out[os.path.join(rel, name)] = file_digest(os.path.join(dirpath, name))
    return out


def file_offset(logical):
    return SECTION_HEADER + (logical // SEGMENT_DATA) * SEGMENT_SIZE + SEGMENT_HEADER + logical % SEGMENT_DATA


def frames_of(log):
    """(file offset, size) of every frame of the live region: LSN, length, body and CRC."""
    with open(log, "rb") as f:
        start, end = struct.unpack("<QQ", f.read(16))
        assert start & FLAG, "the section header's start carries the valid marker"
        # The default layout, confirmed by the second segment's header.
        f.seek(SECTION_HEADER + SEGMENT_SIZE)
        assert f.read(4) == b"QWAL"
        start &= ~FLAG
        assert not end & FLAG, "a full ring is not expected here"
        frames = []
        at = start
        while at < end:
            f.seek(file_offset(at))
            _lsn, length = struct.unpack("<QI", f.read(12))
            size = length + 12
            # The test's frames never cross a segment end.
            assert at // SEGMENT_DATA == (at + size - 1) // SEGMENT_DATA
            frames.append((file_offset(at), size))
            at += size
        assert at == end
    return frames


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x01]))


def insert_rows(db, first, count):
    for i in range(first, first + count):
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, f"value {i}"])


def open_fails(path, image_root, *named):
    """Opening `path` raises QuivelError naming each of `named`, and leaves the files as they were."""
    before = tree_digest(image_root)
    with pytest.raises(QuivelError) as excinfo:
        Database.open(str(path))
    message = str(excinfo.value)
    for n in named:
        assert str(n) in message
    assert tree_digest(image_root) == before
    return message


def names_offset(message, offset):
    return re.search(r"offset.*(?<!\d)" + str(offset) + r"(?!\d)", message, re.S) is not None


@pytest.fixture
def live(tmp_path):
    """A directory database with a table and ten rows, each committed alone; closed at the end."""
    db = Database.open(str(tmp_path / "live" / "db"))
    db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)")
    insert_rows(db, 0, 10)
    yield db
    db.close()


def test_a_damaged_middle_frame_is_named_with_its_offset(tmp_path, live):
    image = crash_image(tmp_path / "live", tmp_path / "image")
    log = image / "db" / "lsm.wal"
    frames = frames_of(log)
    assert len(frames) >= 11
    offset, size = frames[len(frames) // 2]
    flip_byte(log, offset + 12 + (size - 16) // 2)
    message = open_fails(image / "db", image, log)
    assert names_offset(message, offset), message


def test_a_torn_last_frame_is_cut_and_the_rows_before_it_stay(tmp_path, live):
    image = crash_image(tmp_path / "live", tmp_path / "image")
    log = image / "db" / "lsm.wal"
    offset, size = frames_of(log)[-1]
    flip_byte(log, offset + size - 4)
    for _ in range(2):
        db = Database.open(str(image / "db"))
        assert db.execute_sql("SELECT id FROM t ORDER BY id") == [{"id": i} for i in range(9)]
        db.close()


def test_a_log_removed_after_a_flush_is_named(tmp_path, live):
    live.flush()
    insert_rows(live, 10, 3)
    image = crash_image(tmp_path / "live", tmp_path / "image")
    os.remove(image / "db" / "lsm.wal")
    open_fails(image / "db", image, image / "db" / "lsm.wal")


@pytest.mark.parametrize("listed", [True, False], ids=["with the live-table record", "without it"])
def test_a_removed_newest_table_is_named(tmp_path, live, listed):
    """The live-table record names the lost table itself; a store without one (written before the record
    existed) finds the loss through the checkpoint."""
    live.flush()
    insert_rows(live, 10, 3)
    live.flush()
    insert_rows(live, 13, 3)
    image = crash_image(tmp_path / "live", tmp_path / "image")
    sst = image / "db" / "sst"
    tables = sorted(int(n[: -len(".sst")]) for n in os.listdir(sst) if n.endswith(".sst"))
    assert len(tables) >= 2
    os.remove(sst / f"{tables[-1]}.sst")
    record = image / "db" / "tables.live"
    assert record.exists()
    if listed:
        open_fails(image / "db", image, sst / f"{tables[-1]}.sst", record)
    else:
        os.remove(record)
        open_fails(image / "db", image, image / "db" / "checkpoint.meta", sst)


def test_a_damaged_frame_in_a_containers_working_directory_is_named(tmp_path):
    db = Database.open(str(tmp_path / "live" / "db.quivel"))
    try:
        db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)")
        insert_rows(db, 0, 3)
        db.flush()  # the container file now holds these
        insert_rows(db, 3, 5)
        image = crash_image(tmp_path / "live", tmp_path / "image")
    finally:
        db.close()
    assert sorted(os.listdir(image)) == ["db.quivel", "db.quivel.d"]
    log = image / "db.quivel.d" / "lsm.wal"
    frames = frames_of(log)
    assert len(frames) == 5
    offset, size = frames[2]
    flip_byte(log, offset + 12 + (size - 16) // 2)
    message = open_fails(image / "db.quivel", image, log)
    assert names_offset(message, offset), message
