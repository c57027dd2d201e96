"""SQL row streams for asyncio programs, read without blocking the event loop.

    import asyncio
    import quivel.asyncio

    async def main(db):
        async with quivel.asyncio.open_sql_stream(db, "SELECT id, name FROM t", prefetch_batches=8,
                                                  max_buffered_batches=16) as rows:
            async for row in rows:
                print(row)  # {'id': 1, 'name': 'a'}

    asyncio.run(main(quivel.Database.new()))

A worker thread of the engine reads each stream ahead into a bounded buffer, its rows in batches
(one row, then two, four and so on up to 256): `prefetch_batches` batches at most wait unclaimed
(0 reads one row per request), in a buffer of `max_buffered_batches` slots. A row that is ready is
taken on the event loop at once; otherwise the wait runs on the loop's default executor, so the
loop keeps running. Rows become Python dicts on the loop's own thread. A stream of a database
opened with thread mode "single" has no worker: it reads on the loop's thread, which must then be
the database's creating thread.

Only one receive may be in flight at a time: a second `__anext__` while one waits raises
QuivelError with code "stream_busy". A stream that no one reads for `consumer_idle_timeout` seconds
while rows wait ends with code "stream_timeout". Leaving `async with`, `close` and `cancel` stop the
worker and end the stream; inside an explicit transaction only a stream read to its end leaves the
transaction committable.
"""

import asyncio

import _quivel

__all__ = ["AsyncSqlResultStream", "open_sql_stream", "open_query_stream"]

_Database = _quivel.database.Database
_SINGLE = _quivel.database.ThreadMode.SINGLE
_QuivelError = _quivel.QuivelError
# A poll that found nothing ready.
_PENDING = object()


def _code(error):
    return getattr(error, "code", None)


class AsyncSqlResultStream:
    """One asynchronous stream: `async for` gives its rows as dicts (or, over a file or segment
    scan, its batches as DataFrames), `async with` closes it. Made by `open_sql_stream` and
    `open_query_stream`."""

    def __init__(self, native, source, prefetch_batches):
        self._native = native
        self._source = source
        # Whether a receive first looks for a ready row on the loop: always
        # for a stream that reads ahead, and for one without a worker (the
        # look reads it there); never for one that reads a row per request,
        # as each look asks for one more. None: learnt on the first receive.
        if prefetch_batches != 0:
            self._polls = True
        elif isinstance(source, _Database):
            self._polls = source.thread_mode == _SINGLE
        else:
            self._polls = None

    @property
    def status(self):
        """The stream's status dict: "terminal", "rows_delivered" (or "batches_delivered"),
        "resource_limit_bytes", "resource_scope" and "transaction_effect"."""
        return self._native.status

    def __aiter__(self):
        return self

    async def __anext__(self):
        # A ready row is taken and made here, without a coroutine or a
        # payload of its own: the worker hands rows over in runs, and most
        # rows are ready.
        if self._polls:
            row = self._poll()
            if row is not _PENDING:
                return row
        loop = asyncio.get_running_loop()
        if self._polls is None:
            self._polls = await loop.run_in_executor(None, self._source_refuses_this_thread)
            if self._polls:
                row = self._poll()
                if row is not _PENDING:
                    return row
        payload = await loop.run_in_executor(None, self._blocking_receive)
        if payload is None:
            raise StopAsyncIteration
        return payload.deliver_python()

    async def close(self):
        """Ends the stream as closed; later receives raise "stream is closed"."""
        await asyncio.get_running_loop().run_in_executor(None, self._native.close)

    async def cancel(self):
        """Ends the stream as cancelled; later receives raise "stream was cancelled"."""
        await asyncio.get_running_loop().run_in_executor(None, self._native.cancel)

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc, traceback):
        await self.close()
        return False

    def _poll(self):
        """The next row if one is ready, else _PENDING; the end raises StopAsyncIteration."""
        try:
            return self._native._poll_next()
        except StopIteration:
            raise StopAsyncIteration from None
        except _QuivelError as e:
            if _code(e) != "stream_pending":
                raise
            return _PENDING

    def _blocking_receive(self):
        try:
            return self._native.next_raw()
        except StopIteration:
            return None

    def _source_refuses_this_thread(self):
        """Whether the transaction's database admits only its creating thread, asked from an
        executor thread."""
        try:
            self._source.status  # noqa: B018 - the property checks the calling thread
        except _QuivelError as e:
            if _code(e) == "thread_mode_violation":
                return True
            raise
        return False


def open_sql_stream(source, sql, params=None, *, resource_limit_bytes=None, timeout=None, prefetch_batches=1,
                    max_buffered_batches=1, consumer_idle_timeout=None):
    """A stream of a streamable SELECT on `source`, a Database or an explicit Transaction.

    `resource_limit_bytes` bounds each row and `timeout` the whole stream, as for
    `execute_sql_stream`; a `consumer_idle_timeout` of None never expires."""
    native = source._open_native_async_sql_stream(
        sql, params, resource_limit_bytes=resource_limit_bytes, timeout=timeout, prefetch_batches=prefetch_batches,
        max_buffered_batches=max_buffered_batches, consumer_idle_timeout=consumer_idle_timeout)
    return AsyncSqlResultStream(native, source, prefetch_batches)


def open_query_stream(source, scan, *, resource_limit_bytes=None, timeout=None, prefetch_batches=1,
                      max_buffered_batches=1, consumer_idle_timeout=None):
    """A stream of a `LocalScan` on `source`, with the options of `open_sql_stream`: a table scan
    (on a Database or an explicit Transaction) gives its rows as dicts; a CSV, Parquet or columnar
    segment scan (on a Database only) gives its batches as DataFrames of one batch each, and then
    `resource_limit_bytes` bounds the stream's memory as for `Database.query_stream`."""
    native = source._open_native_async_query_stream(
        scan, resource_limit_bytes=resource_limit_bytes, timeout=timeout, prefetch_batches=prefetch_batches,
        max_buffered_batches=max_buffered_batches, consumer_idle_timeout=consumer_idle_timeout)
    return AsyncSqlResultStream(native, source, prefetch_batches)
