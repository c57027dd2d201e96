"""Quivel, an embedded database: the classes of the native module `_quivel` under one name.

    from quivel import Database

    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INT, name TEXT)")
    db.execute_sql("INSERT INTO t VALUES (?, ?)", [1, "it's"])
    db.execute_sql("SELECT * FROM t")  # [{'id': 1, 'name': "it's"}]
"""

import _quivel

QuivelError = _quivel.QuivelError
QUIVEL_ERROR_CODES = _quivel.QUIVEL_ERROR_CODES
Catalog = _quivel.Catalog
CatalogInfo = _quivel.CatalogInfo
NamespaceInfo = _quivel.NamespaceInfo
TableInfo = _quivel.TableInfo
ColumnInfo = _quivel.ColumnInfo

# The native submodules are attributes, not importable modules: their
# classes are re-exported one by one, so that a missing one fails here.
Database = _quivel.database.Database
PreparedStatement = _quivel.database.PreparedStatement
SqlResultStream = _quivel.database.SqlResultStream
LocalScan = _quivel.database.LocalScan
ThreadMode = _quivel.database.ThreadMode
Transaction = _quivel.transaction.Transaction

TxnMode = _quivel.types.TxnMode
Metric = _quivel.types.Metric
StorageMode = _quivel.types.StorageMode
HnswConfig = _quivel.types.HnswConfig
EmbeddedConfig = _quivel.types.EmbeddedConfig
DatabaseOptions = _quivel.types.DatabaseOptions
SearchResult = _quivel.types.SearchResult
HnswStats = _quivel.types.HnswStats
SearchStats = _quivel.types.SearchStats
MemoryStats = _quivel.types.MemoryStats

__all__ = [
    "QuivelError",
    "QUIVEL_ERROR_CODES",
    "Catalog",
    "CatalogInfo",
    "NamespaceInfo",
    "TableInfo",
    "ColumnInfo",
    "Database",
    "PreparedStatement",
    "SqlResultStream",
    "LocalScan",
    "ThreadMode",
    "Transaction",
    "TxnMode",
    "Metric",
    "StorageMode",
    "HnswConfig",
    "EmbeddedConfig",
    "DatabaseOptions",
    "SearchResult",
    "HnswStats",
    "SearchStats",
    "MemoryStats",
]
