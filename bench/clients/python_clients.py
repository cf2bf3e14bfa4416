#!/usr/bin/python3
"""One Python driver against a running node, in its working mode (autocommit, values inline):
a SCRAM login over TLS, a wrong password, simple queries, several statements in one query, an
error and the session reused, a cancel, LISTEN/NOTIFY, round trips of NULL, the infinities,
NaN, the int64 limits, bytes and unicode, and a 100000-row read.

Run by bench/clients/run.sh as: python_clients.py psycopg|psycopg2|asyncpg PORT PASSWORD
Prints one "ok <check>" line per check; exit status 0 when every check passed.
"""
import asyncio
import math
import sys
import threading
import time

DRIVER, PORT, PASSWORD = sys.argv[1], int(sys.argv[2]), sys.argv[3]
DB = "clients"
TABLE = f"rt_{DRIVER}"
ROWS = 100000


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def round_trip_sql():
    # The values as a client writes them inline: floats as the node prints them.
    return (f"INSERT INTO {TABLE} (entity, ts, f, i, b, s) VALUES "
            "('null', 1, NULL, 7, NULL, NULL), "
            "('pinf', 1, 'Infinity', 9223372036854775807, '\\x00ff10', 'snow ☃ ünïcode'), "
            "('ninf', 1, '-Infinity', -9223372036854775808, '\\x', 'emoji 🌍'), "
            "('nan', 1, 'NaN', 0, '\\x7f', 'tab\tquote''s'), "
            "('exp', 1, 1.234567e+06, 1, '\\x01', 'x')")


def check_round_trip(rows):
    got = {r[0]: r[1:] for r in rows}
    # (a row without any value stores nothing, so the NULL row carries i)
    check(got["null"] == (None, 7, None, None), f"NULLs {got['null']!r}")
    check(got["pinf"][0] == math.inf and got["pinf"][1] == 2**63 - 1, f"+inf/max {got['pinf']!r}")
    check(bytes(got["pinf"][2]) == b"\x00\xff\x10" and got["pinf"][3] == "snow ☃ ünïcode",
          f"bytes/unicode {got['pinf']!r}")
    check(got["ninf"][0] == -math.inf and got["ninf"][1] == -2**63, f"-inf/min {got['ninf']!r}")
    check(bytes(got["ninf"][2]) == b"" and got["ninf"][3] == "emoji 🌍", f"{got['ninf']!r}")
    check(math.isnan(got["nan"][0]) and got["nan"][3] == "tab\tquote's", f"NaN {got['nan']!r}")
    check(got["exp"][0] == 1234567.0, f"exponent {got['exp']!r}")


def big_insert():
    values = ", ".join(f"('e{i % 1000}', {i}, {i})" for i in range(ROWS))
    return f"INSERT INTO big_{DRIVER} (entity, ts, v) VALUES {values}"


# ---- psycopg 3 and psycopg2 (the same DB-API shape) ----------------------------------------

def run_dbapi():
    if DRIVER == "psycopg":
        import psycopg as pg
        def connect(password=PASSWORD, sslmode="require"):
            return pg.connect(host="127.0.0.1", port=PORT, user="admin", password=password,
                              dbname=DB, sslmode=sslmode, autocommit=True)
        Canceled = pg.errors.QueryCanceled
        def ssl_in_use(c):
            return c.pgconn.ssl_in_use
    else:
        import psycopg2 as pg
        import psycopg2.errors
        def connect(password=PASSWORD, sslmode="require"):
            c = pg.connect(host="127.0.0.1", port=PORT, user="admin", password=password,
                           dbname=DB, sslmode=sslmode)
            c.autocommit = True
            return c
        Canceled = psycopg2.errors.QueryCanceled
        def ssl_in_use(c):
            return c.info.ssl_in_use

    c = connect()
    check(ssl_in_use(c), "the connection is not encrypted")
    print("ok tls-scram-login")
    try:
        connect(password="wrong")
        check(False, "a wrong password logged in")
    except pg.OperationalError as e:
        check("auth: bad credentials" in str(e), str(e))
    print("ok wrong-password")

    cur = c.cursor()
    cur.execute(f"CREATE TABLE {TABLE} (f float64, i int64, b bytes, s text)")
    cur.execute(f"INSERT INTO {TABLE} (entity, ts, f) VALUES ('one', 5, 1.5)")
    check(cur.rowcount == 1, f"rowcount {cur.rowcount}")
    cur.execute(f"SELECT entity, ts, f FROM {TABLE}")
    check(cur.fetchall() == [("one", 5, 1.5)], "simple select")
    print("ok simple-queries")

    cur.execute(f"TRUNCATE {TABLE}; INSERT INTO {TABLE} (entity, ts, f) VALUES ('two', 6, 2.5); "
                f"SELECT count(*) FROM {TABLE}")
    if DRIVER == "psycopg":
        while cur.nextset():  # psycopg 3 stands on the first result; psycopg2 on the last
            pass
    check(cur.fetchall() == [(1,)], "the last statement's rows")
    print("ok several-statements")

    try:
        cur.execute("SELECT * FROM nowhere")
        check(False, "SELECT from a missing table succeeded")
    except pg.Error as e:
        check("nowhere" in str(e), str(e))
    cur.execute(f"SELECT count(*) FROM {TABLE}")
    check(cur.fetchone() == (1,), "reuse after an error")
    print("ok error-then-reuse")

    cur.execute(f"TRUNCATE {TABLE}")
    cur.execute(round_trip_sql())
    cur.execute(f"SELECT entity, f, i, b, s FROM {TABLE}")
    check_round_trip(cur.fetchall())
    print("ok round-trips")

    cur.execute(f"CREATE TABLE big_{DRIVER} (v float64)")
    cur.execute(big_insert())
    cur.execute(f"SELECT * FROM big_{DRIVER}")
    rows = cur.fetchall()
    check(len(rows) == ROWS and sum(r[2] for r in rows) == ROWS * (ROWS - 1) / 2, f"{len(rows)} rows")
    print("ok 100k-rows")

    canceled = False
    for attempt in range(20):
        t = threading.Timer(0.003 * (attempt + 1), c.cancel)
        t.start()
        try:
            cur.execute(f"SELECT * FROM big_{DRIVER}")
            cur.fetchall()
        except Canceled:
            canceled = True
            break
        finally:
            t.join()
    check(canceled, "no cancel landed")
    cur.execute("SELECT count(*) FROM " + TABLE)
    print("ok cancel")

    listener = connect()
    lcur = listener.cursor()
    lcur.execute(f"LISTEN ch_{DRIVER}")
    cur.execute(f"NOTIFY ch_{DRIVER}, 'hello ☃'")
    deadline = time.monotonic() + 10
    payload = None
    if DRIVER == "psycopg":
        for n in listener.notifies():  # the notification was sent before: it is waiting
            payload = n.payload
            break
    else:
        import select
        while payload is None and time.monotonic() < deadline:
            select.select([listener], [], [], 0.5)
            listener.poll()
            while listener.notifies:
                payload = listener.notifies.pop(0).payload
    check(payload == "hello ☃", f"notification {payload!r}")
    print("ok listen-notify")
    listener.close()
    c.close()


# ---- asyncpg ------------------------------------------------------------------------------

async def run_asyncpg():
    import asyncpg
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    async def connect(password=PASSWORD):
        return await asyncpg.connect(host="127.0.0.1", port=PORT, user="admin", password=password,
                                     database=DB, ssl=ctx)

    c = await connect()
    check(c.get_settings() is not None, "no settings")
    print("ok tls-scram-login")
    try:
        await connect(password="wrong")
        check(False, "a wrong password logged in")
    except asyncpg.PostgresError as e:
        check("auth: bad credentials" in str(e), str(e))
    print("ok wrong-password")

    # asyncpg's execute() without arguments uses the simple protocol; every read (fetch,
    # fetchval, prepare) asks for binary results, which the node does not send.
    await c.execute(f"CREATE TABLE {TABLE} (f float64, i int64, b bytes, s text)")
    status = await c.execute(f"INSERT INTO {TABLE} (entity, ts, f) VALUES ('one', 5, 1.5)")
    check(status == "INSERT 0 1", status)
    status = await c.execute(f"SELECT entity, ts, f FROM {TABLE}")
    check(status == "SELECT 1", status)
    try:
        await c.fetch(f"SELECT entity, ts, f FROM {TABLE}")
        check(False, "fetch got binary results")
    except asyncpg.PostgresError as e:
        check("binary result format is not supported" in str(e), str(e))
    print("ok simple-queries (execute only: fetch is refused, binary results)")

    status = await c.execute(f"TRUNCATE {TABLE}; INSERT INTO {TABLE} (entity, ts, f) VALUES ('two', 6, 2.5); "
                             f"SELECT count(*) FROM {TABLE}")
    check(status == "SELECT 1", status)
    print("ok several-statements")

    try:
        await c.execute("SELECT * FROM nowhere")
        check(False, "SELECT from a missing table succeeded")
    except asyncpg.PostgresError as e:
        check("nowhere" in str(e), str(e))
    try:
        await c.execute(f"SELECT * FROM {TABLE} WHERE entity = $1", "two")
        check(False, "a bind parameter was taken")
    except asyncpg.PostgresError as e:
        check("bind parameters are not supported; inline the values" in str(e), str(e))
    check(await c.execute(f"SELECT * FROM {TABLE}") == "SELECT 1", "reuse after an error")
    print("ok error-then-reuse")

    await c.execute(f"TRUNCATE {TABLE}")
    check(await c.execute(round_trip_sql()) == "INSERT 0 5", "round-trip insert")
    check(await c.execute(f"SELECT * FROM {TABLE} WHERE i = 9223372036854775807") == "SELECT 1", "int64 max")
    check(await c.execute(f"SELECT * FROM {TABLE} WHERE i = -9223372036854775808") == "SELECT 1", "int64 min")
    check(await c.execute(f"SELECT * FROM {TABLE} WHERE s = 'snow ☃ ünïcode'") == "SELECT 1", "unicode")
    print("ok round-trips (written and matched; values cannot be read back)")

    await c.execute(f"CREATE TABLE big_{DRIVER} (v float64)")
    await c.execute(big_insert())
    check(await c.execute(f"SELECT * FROM big_{DRIVER}") == f"SELECT {ROWS}", "100k rows")
    print("ok 100k-rows (counted by the tag)")

    canceled = None
    for attempt in range(20):
        try:
            await asyncio.wait_for(c.execute(f"SELECT * FROM big_{DRIVER}"), timeout=0.003 * (attempt + 1))
        except asyncio.TimeoutError:
            canceled = True  # asyncpg sent a CancelRequest and waited for the statement's end
            break
        except asyncpg.exceptions.QueryCanceledError:
            canceled = True
            break
    check(canceled, "no cancel landed")
    check(await c.execute(f"SELECT * FROM {TABLE}") == "SELECT 5", "reuse after a cancel")
    print("ok cancel")

    # add_listener sends LISTEN "name" (a quoted identifier, which the dialect does not have):
    # the channel is listened to with execute(), but asyncpg then drops the notifications of a
    # channel it was not asked to add a listener for.
    listener = await connect()
    try:
        await listener.add_listener(f"ch_{DRIVER}", lambda *args: None)
        check(False, "add_listener was taken")
    except asyncpg.PostgresError as e:
        check("unexpected character '\"'" in str(e), str(e))
    check(await listener.execute(f"LISTEN ch_{DRIVER}") == "LISTEN", "LISTEN")
    check(await c.execute(f"NOTIFY ch_{DRIVER}, 'hello ☃'") == "NOTIFY", "NOTIFY")
    print("ok listen-notify (LISTEN and NOTIFY run; add_listener is refused)")
    await listener.close()
    await c.close()


if __name__ == "__main__":
    try:
        if DRIVER == "asyncpg":
            asyncio.run(run_asyncpg())
        else:
            run_dbapi()
    except AssertionError as e:
        print(f"FAILED: {e}")
        sys.exit(1)
