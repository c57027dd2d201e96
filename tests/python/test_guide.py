"""Every example of docs/guide.md runs as a reader would run it and prints exactly what the guide shows.

The guide's fenced blocks follow three conventions: a ```python block is an example; the first fenced
block after it, when it is a ```text block, is the example's whole standard output (an example followed
by no such block must print nothing); a ```text stdin block is the standard input of the next example.
Any other fenced block is refused, so that nothing in the guide escapes being run. Each example runs in
an interpreter of its own, in an empty folder of its own, so that no example leans on another."""

import dataclasses
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import SANITIZED

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
FENCE = re.compile(r"^```(.*)$")
KINDS = ("python", "text", "text stdin")


@dataclasses.dataclass
class Example:
    line: int  # of the opening fence, counting from 1
    section: str
    code: str
    stdin: str = ""
    output: str = ""


@dataclasses.dataclass
class Block:
    line: int
    kind: str
    text: str


def fenced_blocks(lines):
    """The guide's fenced blocks, each with the section (the heading of level two) it stands in."""
    blocks, section, i = [], "", 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if opened is None:
            if lines[i].startswith("## "):
                section = lines[i][3:].strip()
            i += 1
            continue
        start, kind = i + 1, opened.group(1).strip()
        end = next((j for j in range(i + 1, len(lines)) if lines[j] == "```"), None)
        if end is None:
            raise AssertionError(f"guide.md:{start}: the block opened here is never closed")
        if kind not in KINDS:
            raise AssertionError(f"guide.md:{start} ({section}): a ```{kind} block; the guide holds only {KINDS}")
        blocks.append((section, Block(start, kind, "".join(line + "\n" for line in lines[i + 1:end]))))
        i = end + 1
    return blocks


def examples():
    found, stdin = [], None
    blocks = fenced_blocks(GUIDE.read_text().splitlines())
    for index, (section, block) in enumerate(blocks):
        if block.kind == "text stdin":
            stdin = block
        elif block.kind == "python":
            example = Example(block.line, section, block.text)
            if stdin is not None:
                example.stdin, stdin = stdin.text, None
            following = blocks[index + 1][1] if index + 1 < len(blocks) else None
            if following is not None and following.kind == "text":
                example.output = following.text
            found.append(example)
        elif block.kind == "text" and (index == 0 or blocks[index - 1][1].kind != "python"):
            raise AssertionError(f"guide.md:{block.line} ({section}): an output block that follows no example")
    if stdin is not None:
        raise AssertionError(f"guide.md:{stdin.line}: a standard input block that no example follows")
    return found


EXAMPLES = examples()


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line{e.line}" for e in EXAMPLES])
def test_the_example_prints_what_the_guide_shows(example, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    # Blank lines before the code make a traceback's line numbers those of the guide.
    script = tmp_path / "guide_example.py"
    script.write_text("\n" * example.line + example.code)
    # Unbuffered, as a terminal shows it: a COPY to standard output writes
    # beside what print holds in its buffer.
    # The example runs in another folder: a relative module path is made whole.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    run = subprocess.run([sys.executable, "-u", str(script)], cwd=work, input=example.stdin, capture_output=True,
                         text=True, env=env, timeout=300)
    where = f"guide.md:{example.line} ({example.section})"
    assert run.returncode == 0, f"{where} failed:\n{run.stderr}"
    assert run.stdout == example.output, f"{where} printed other than the guide shows"
    # The sanitizer's runtime may speak there of its own.
    if not SANITIZED:
        assert run.stderr == "", f"{where} wrote to standard error:\n{run.stderr}"


def test_the_guide_has_examples_in_every_section():
    sections = [line[3:] for line in GUIDE.read_text().splitlines() if line.startswith("## ")]
    assert len(sections) >= 14
    assert {e.section for e in EXAMPLES} >= set(sections)
