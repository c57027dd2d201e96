"""The pure-Python package `quivel`: the native module's classes under one name."""

import subprocess
import sys

import _quivel
import quivel


def test_reexports_are_the_native_objects():
    assert quivel.QuivelError is _quivel.QuivelError
    assert quivel.Database is _quivel.database.Database
    assert quivel.PreparedStatement is _quivel.database.PreparedStatement
    assert quivel.SqlResultStream is _quivel.database.SqlResultStream
    assert quivel.LocalScan is _quivel.database.LocalScan
    assert quivel.ThreadMode is _quivel.database.ThreadMode
    assert quivel.MemoryStats is _quivel.types.MemoryStats
    for name in quivel.__all__:
        assert getattr(quivel, name) is not None


def test_import_loads_no_optional_package():
    script = "import sys, quivel; print(sorted({'numpy', 'polars', 'datetime', 'decimal', 'json'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"
