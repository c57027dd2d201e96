"""The quick start runs as a user runs it and prints the same rows before and after reopening."""

import os
import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_runs_and_cleans_up(tmp_path):
    # Its temporary folder is made under TMPDIR, and must be gone at the end.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, str(QUICKSTART)], env=env, check=True, capture_output=True, text=True)
    out = run.stdout
    sections = out.split("reopened:")
    assert len(sections) == 2
    disk_rows = sections[0].split("on disk:")[1].strip().splitlines()
    assert disk_rows == sections[1].strip().splitlines()
    assert len(disk_rows) == 4
    assert "O'Brien's tea" in disk_rows[0] and "4.50" in disk_rows[0] and "2024-01-15" in disk_rows[0]
    # The committed transaction doubled one price; the one rolled back deleted nothing.
    assert "coffee" in disk_rows[1] and "24.00" in disk_rows[1]
    assert out.count("repriced: coffee") == 2
    # The vector search ranks by cosine similarity, best first.
    assert "most like bitter: coffee (0.98), cocoa (0.72)" in out
    assert list(tmp_path.iterdir()) == []
