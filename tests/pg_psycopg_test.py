#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against the real vorn-db-server: autocommit sessions
create a database and a time-series table, INSERT rows (statement status and row count) and
SELECT them back (typed values), and
a second connection receives the LISTEN notifications that the first one's writes and NOTIFY
produce; a cancel raises QueryCanceled, other errors InternalError, floats written with an
exponent are read, statements run more often than psycopg's prepare threshold are prepared
and the DEALLOCATE and DEALLOCATE ALL that its statement cache sends are served, DISCARD ALL
is refused as unsupported, and a wrong password is a FATAL login failure; then the node shuts
down cleanly.

Run by ctest as: /usr/bin/python3 pg_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import json
import sys
import threading

try:
    import psycopg
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from e2e_node import NodeUnderTest, check, run


def main(binary):
    with NodeUnderTest(binary, "vorn_psycopg_") as node:
        connect = node.connect

        with connect("admin") as adm:
            cur = adm.execute("CREATE DATABASE d1")
            check(cur.statusmessage == "CREATE DATABASE", cur.statusmessage)

        with connect("d1") as listener, connect("d1") as writer:
            listener.execute("LISTEN v_data")
            listener.execute("LISTEN alerts")
            writer.execute("CREATE TABLE m (v DOUBLE)")
            # Single-row and multi-row INSERTs report their counts.
            cur = writer.execute("INSERT INTO m (entity, ts, v) VALUES ('e1', 1000, 1.5)")
            check(cur.statusmessage == "INSERT 0 1", cur.statusmessage)
            check(cur.rowcount == 1, f"rowcount {cur.rowcount}")
            cur = writer.execute("INSERT INTO m (entity, ts, v) VALUES ('e1', 2000, 2.5), "
                                 "('e2', 2000, 3.5), ('e3', 2000, 4.5)")
            check(cur.rowcount == 3, f"rowcount {cur.rowcount}")
            # A bad statement is an error of its own and the session goes on.
            try:
                writer.execute("INSERT INTO nowhere (entity, ts, v) VALUES ('e', 1, 1)")
                check(False, "INSERT into a missing table succeeded")
            except psycopg.Error as e:
                check("nowhere" in str(e), str(e))
            # Reads: the latest value of one entity, a count, and rows in time order.
            row = writer.execute("SELECT v FROM m WHERE entity = 'e1' "
                                 "LATEST ON ts PARTITION BY entity").fetchone()
            check(row == (2.5,), repr(row))
            count = writer.execute("SELECT count(*) FROM m").fetchone()
            check(count == (4,), repr(count))
            rows = writer.execute("SELECT * FROM m WHERE entity = 'e1'").fetchall()
            check(rows == [("e1", 1000, 1.5), ("e1", 2000, 2.5)], repr(rows))
            writer.execute("NOTIFY alerts, 'disk almost full'")

            wanted = {"alerts", "v_data"}
            got = {}
            backend_pid = listener.info.backend_pid
            for n in listener.notifies():
                check(n.pid == backend_pid, f"notification pid {n.pid} is not {backend_pid}")
                got.setdefault(n.channel, n.payload)
                if wanted <= got.keys():
                    break
            check(got["alerts"] == "disk almost full", repr(got["alerts"]))
            data = json.loads(got["v_data"])
            check(data["table"] == "m" and data["rows"] >= 1, repr(got["v_data"]))

        with connect("d1") as conn:
            # A cancel raises psycopg's QueryCanceled (SQLSTATE 57014), and the session goes on.
            conn.execute("CREATE TABLE big (v DOUBLE)")
            for part in range(10):
                values = ", ".join(f"('e{part}_{i}', {1000 + i}, {i})" for i in range(20000))
                conn.execute(f"INSERT INTO big (entity, ts, v) VALUES {values}")
            canceled = None
            for attempt in range(20):
                timer = threading.Timer(0.005 * (attempt + 1), conn.cancel)
                timer.start()
                try:
                    conn.execute("SELECT * FROM big").fetchall()
                except psycopg.errors.QueryCanceled as e:
                    canceled = e
                    break
                finally:
                    timer.join()
            check(canceled is not None, "no cancel landed in 20 reads of 200000 rows")
            check(canceled.sqlstate == "57014", f"sqlstate {canceled.sqlstate}")
            check(str(canceled).startswith("canceling statement due to user request"), str(canceled))
            check(conn.execute("SELECT count(*) FROM big").fetchone() == (200000,), "count after cancel")
            # Other errors stay internal errors, with their own text.
            try:
                conn.execute("SELECT * FROM nowhere")
                check(False, "SELECT from a missing table succeeded")
            except psycopg.errors.InternalError_ as e:
                check(e.sqlstate == "XX000", f"sqlstate {e.sqlstate}")
            # Floats printed with an exponent read back in a statement.
            conn.execute("CREATE TABLE f (v DOUBLE)")
            conn.execute("INSERT INTO f (entity, ts, v) VALUES ('a', 1, 1.234567e+06), ('b', 1, 1e-05), "
                         "('c', 1, -2.5E-300)")
            printed = [r[0] for r in conn.execute("SELECT v FROM f").fetchall()]
            check(printed == [1234567.0, 1e-05, -2.5e-300], repr(printed))

        with connect("d1") as conn:
            # psycopg prepares a statement run more than prepare_threshold (5) times; with room
            # for one, it evicts the older of two with DEALLOCATE, and after a DROP it drops
            # them all with DEALLOCATE ALL. A refused one would fail its execute.
            check(conn.prepare_threshold == 5, f"prepare_threshold {conn.prepare_threshold}")
            conn.prepared_max = 1
            conn.execute("CREATE ROWS TABLE p (body text)")
            for i in range(8):
                conn.execute("INSERT INTO p (body) VALUES ('same text')")
            for i in range(8):
                count = conn.execute("SELECT count(*) FROM p").fetchone()
                check(count == (8,), repr(count))
            # The next new statement has the cache evict the first one.
            count = conn.execute("SELECT count(*) FROM p WHERE body = 'same text'").fetchone()
            check(count == (8,), repr(count))
            conn.execute("DROP TABLE p")
            conn.execute("CREATE ROWS TABLE p (body text)")
            for i in range(8):
                count = conn.execute("SELECT count(*) FROM p").fetchone()
                check(count == (0,), repr(count))
            try:
                conn.execute("DISCARD ALL")
                check(False, "DISCARD ALL was answered")
            except psycopg.errors.FeatureNotSupported as e:
                check("DISCARD is not supported" in str(e), str(e))
            count = conn.execute("SELECT count(*) FROM p").fetchone()
            check(count == (0,), repr(count))

        # A wrong password ends the login with a FATAL response.
        try:
            psycopg.connect(host="127.0.0.1", port=node.port, user="admin", password="wrong",
                            dbname="d1", sslmode="disable")
            check(False, "a wrong password logged in")
        except psycopg.OperationalError as e:
            check("FATAL:  auth: bad credentials" in str(e), str(e))

    print("psycopg end to end: ok")


if __name__ == "__main__":
    sys.exit(run(main))
