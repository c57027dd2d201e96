"""Database.execute_shared: ordered transaction, commit-barrier and post-commit-read steps and their report."""

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
QuivelError = _quivel.QuivelError
types = _quivel.types
Step = types.SharedExecutionStep

INSERT_2 = Step.transaction_statement("insert", "INSERT INTO t VALUES (2, 'two')")
BARRIER = Step.commit_barrier("barrier")
READ = Step.post_commit_read("read", "SELECT * FROM t ORDER BY id")

ROW_1 = {"id": 1, "name": "one"}
ROW_2 = {"id": 2, "name": "two"}


@pytest.fixture
def table(db):
    db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'one')")
    return db


def outcome(result):
    """What one step result says, in one comparable value."""
    if result.outcome_kind == "execution":
        assert result.commit_metadata is None and result.error is None
        return ("execution", result.result)
    if result.outcome_kind == "commit":
        assert result.result is None and result.error is None
        return ("commit", result.commit_metadata.transaction_id)
    assert result.outcome_kind == "error"
    assert result.result is None and result.commit_metadata is None
    return ("error", result.error.kind, result.error.message)


@pytest.mark.parametrize(
    "steps, expected, rows_after",
    [
        pytest.param(
            [INSERT_2, BARRIER, READ],
            [("execution", 1), ("commit", "tx-1"), ("execution", [ROW_1, ROW_2])],
            [ROW_1, ROW_2],
            id="insert-barrier-read",
        ),
        pytest.param(
            [READ, BARRIER],
            [("error", "invalid_order", "post-commit read precedes a successful commit barrier")],
            [ROW_1],
            id="read-before-barrier",
        ),
        pytest.param(
            [BARRIER],
            [("error", "commit", "invalid SQL transaction transition: COMMIT while Idle")],
            [ROW_1],
            id="barrier-alone",
        ),
        pytest.param(
            [INSERT_2, Step.transaction_statement("dup", "INSERT INTO t VALUES (1, 'again')"), BARRIER],
            [("execution", 1), "transaction"],
            [ROW_1],
            id="failing-insert-rolls-back",
        ),
        pytest.param(
            [INSERT_2, BARRIER, Step.post_commit_read("write", "DELETE FROM t")],
            [
                ("execution", 1),
                ("commit", "tx-1"),
                ("error", "post_commit_read", "post-commit read step requires a query statement"),
            ],
            [ROW_1, ROW_2],
            id="read-that-writes",
        ),
        pytest.param(
            [INSERT_2, BARRIER, Step.post_commit_read("two", "SELECT 1; SELECT 2")],
            [
                ("execution", 1),
                ("commit", "tx-1"),
                ("error", "post_commit_read", "SQL session execution requires exactly one statement"),
            ],
            [ROW_1, ROW_2],
            id="read-of-two-statements",
        ),
        pytest.param(
            [INSERT_2, BARRIER, INSERT_2],
            [("execution", 1), ("commit", "tx-1"), ("error", "invalid_order", "transaction statement follows the commit barrier")],
            [ROW_1, ROW_2],
            id="statement-after-barrier",
        ),
        pytest.param(
            [INSERT_2, BARRIER, BARRIER, READ],
            [("execution", 1), ("commit", "tx-1"), ("error", "invalid_order", "commit barrier follows a successful commit barrier")],
            [ROW_1, ROW_2],
            id="second-barrier-stops-the-run",
        ),
        pytest.param(
            [Step.transaction_statement("ddl", "CREATE TABLE u (id INT)"), BARRIER],
            [("execution", None), ("commit", "tx-1")],
            [ROW_1],
            id="statement-without-result",
        ),
        pytest.param([], [], [ROW_1], id="no-steps"),
    ],
)
def test_scenarios(table, steps, expected, rows_after):
    report = table.execute_shared("ex-1", "tx-1", steps)
    assert report.execution_id == "ex-1"
    assert report.transaction_id == "tx-1"
    assert len(report.steps) == len(expected)
    for index, (result, want) in enumerate(zip(report.steps, expected)):
        assert result.execution_id == "ex-1"
        assert result.transaction_id == "tx-1"
        assert result.step_index == index
        assert result.step_id == steps[index].step_id
        if isinstance(want, str):  # only the error kind is fixed
            assert result.outcome_kind == "error"
            assert result.error.kind == want
        else:
            assert outcome(result) == want
    assert table.execute_sql("SELECT * FROM t ORDER BY id") == rows_after


def test_uncommitted_statements_leave_nothing(table):
    report = table.execute_shared("e", "t", [INSERT_2])
    assert [outcome(r) for r in report.steps] == [("execution", 1)]
    assert table.execute_sql("SELECT * FROM t ORDER BY id") == [ROW_1]


def test_a_bad_statement_is_a_transaction_error_with_its_message(table):
    report = table.execute_shared("e", "t", [Step.transaction_statement("bad", "SELECT * FROM missing")])
    (result,) = report.steps
    assert result.error.kind == "transaction"
    assert "missing" in result.error.message


def test_report_is_a_plain_value(table):
    report = table.execute_shared("e", "t", [INSERT_2, BARRIER, READ])
    steps = report.steps
    assert report.steps is steps
    table.close()
    assert [r.outcome_kind for r in report.steps] == ["execution", "commit", "execution"]
    assert report.steps[2].result == [ROW_1, ROW_2]
    with pytest.raises(AttributeError):
        report.execution_id = "other"
    with pytest.raises(AttributeError):
        report.steps[1].commit_metadata.transaction_id = "other"
    for cls in (types.SharedExecutionReport, types.SharedExecutionStepResult, types.CommitMetadata, types.ExecutionStepError):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "args, message",
    [
        (("s", "commit_barrier", "COMMIT"), "shared execution step 'commit_barrier' does not accept sql"),
        (("s", "commit_barrier", ""), "shared execution step 'commit_barrier' does not accept sql"),
        (("s", "post_commit_read"), "shared execution step 'post_commit_read' requires sql"),
        (("s", "transaction_statement", None), "shared execution step 'transaction_statement' requires sql"),
        (("s", "COMMIT_BARRIER"), "unknown shared execution step kind: COMMIT_BARRIER"),
        (("s", "rollback", "ROLLBACK"), "unknown shared execution step kind: rollback"),
    ],
)
def test_step_validation(args, message):
    with pytest.raises(ValueError) as excinfo:
        Step(*args)
    assert excinfo.value.args == (message,)
    assert not hasattr(excinfo.value, "code")


def test_steps_and_builders():
    step = Step("a", "transaction_statement", "")
    assert (step.step_id, step.kind, step.sql) == ("a", "transaction_statement", "")
    step = Step(step_id="b", kind="commit_barrier")
    assert (step.kind, step.sql) == ("commit_barrier", None)
    assert Step.commit_barrier("b").sql is None
    assert Step.commit_barrier("b").kind == "commit_barrier"
    read = Step.post_commit_read("r", "SELECT 1")
    assert (read.step_id, read.kind, read.sql) == ("r", "post_commit_read", "SELECT 1")
    with pytest.raises(AttributeError):
        read.sql = "SELECT 2"
    with pytest.raises(TypeError, match="step_id"):
        Step(1, "commit_barrier")
    with pytest.raises(TypeError, match="sql"):
        Step.transaction_statement("a", None)
    assert Step.__text_signature__ == "(step_id, kind, sql=None)"
    assert Step.__doc__ == "One ordered input step for the transport-neutral shared execution model."
    assert Step.commit_barrier.__text_signature__ == "(step_id)"


@pytest.mark.parametrize(
    "steps, message",
    [
        ("abc", "argument 'steps': Can't extract `str` to `Vec`"),
        (5, "argument 'steps': 'int' object cannot be converted to 'Sequence'"),
        ([BARRIER, "x"], "argument 'steps': 'str' object cannot be converted to 'SharedExecutionStep'"),
    ],
)
def test_steps_argument_errors(table, steps, message):
    with pytest.raises(TypeError) as excinfo:
        table.execute_shared("e", "t", steps)
    assert excinfo.value.args == (message,)


def test_id_arguments_must_be_str(table):
    with pytest.raises(TypeError, match="execution_id"):
        table.execute_shared(1, "t", [])
    with pytest.raises(TypeError, match="transaction_id"):
        table.execute_shared("e", None, [])


def test_closed_database_refuses(db):
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db.execute_shared("e", "t", [])
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_signature_and_docstring():
    assert Database.execute_shared.__text_signature__ == "($self, execution_id, transaction_id, steps)"
    assert Database.execute_shared.__doc__ == (
        "Execute mutation, commit-barrier, and post-commit-read steps through the shared session."
    )
