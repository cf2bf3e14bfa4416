#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against the real vorn-db-server on rows tables: a
multi-row INSERT answers its ids to fetchall() in statement order, UPDATE and DELETE by id
answer their tags, a refused write reaches the client as an error with the node's text, and
two connections inserting one email at once get one row and one SQLSTATE 23505.

Run by ctest as: /usr/bin/python3 rows_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

try:
    import psycopg
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from pg_psycopg_test import BOUND_SECONDS, check, free_port, wait_for

ROW_ID = re.compile(r"^[0-9a-f]{32}$")


def main(binary):
    signal.alarm(BOUND_SECONDS)
    tmp = tempfile.mkdtemp(prefix="vorn_rows_psycopg_")
    node = None
    try:
        root = os.path.join(tmp, "data")
        conf = os.path.join(tmp, "vorn-db.toml")
        port = free_port()
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f'root = "{root}"\n[listen]\npg = "127.0.0.1:{port}"\n')
        reset = subprocess.run([binary, "-config", conf, "-reset-admin", "admin"],
                               input=b"adminpw\n", capture_output=True, check=False)
        check(reset.returncode == 0, f"reset-admin: {reset.stderr!r}")
        errpath = os.path.join(tmp, "stderr")
        with open(errpath, "wb") as err:
            node = subprocess.Popen([binary, "-config", conf], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        check(wait_for(errpath, "pg-wire listening:", node), "node did not start")

        def connect(db):
            return psycopg.connect(host="127.0.0.1", port=port, user="admin",
                                   password="adminpw", dbname=db, sslmode="disable",
                                   autocommit=True)

        with connect("admin") as adm:
            adm.execute("CREATE DATABASE d1")

        with connect("d1") as c:
            c.execute("CREATE ROWS TABLE notes (body text, n int64)")
            cur = c.execute("INSERT INTO notes (body, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
            check(cur.statusmessage == "INSERT 0 3", cur.statusmessage)
            check([d.name for d in cur.description] == ["vid"], repr(cur.description))
            ids = [r[0] for r in cur.fetchall()]
            check(len(ids) == 3 and all(ROW_ID.match(i) for i in ids), repr(ids))
            check(ids == sorted(ids), f"ids out of statement order: {ids!r}")

            cur = c.execute(f"UPDATE notes SET n = 10 WHERE vid = '{ids[0]}' AND v_rev = 7")
            check(cur.statusmessage == "UPDATE 0", cur.statusmessage)
            cur = c.execute(f"UPDATE notes SET n = 10 WHERE vid = '{ids[0]}' AND v_rev = 1")
            check(cur.statusmessage == "UPDATE 1", cur.statusmessage)
            cur = c.execute(f"DELETE FROM notes WHERE vid = '{ids[1]}'")
            check(cur.statusmessage == "DELETE 1", cur.statusmessage)
            try:
                c.execute(f"DELETE FROM notes WHERE vid = '{ids[1]}'")
                check(False, "a second DELETE of one row succeeded")
            except psycopg.Error as e:
                check(f'no row with id "{ids[1]}" in "notes"' in str(e), str(e))
            try:
                c.execute("INSERT INTO notes (body, n) VALUES ('d', 'four')")
                check(False, "a mistyped INSERT succeeded")
            except psycopg.Error as e:
                check('"n"' in str(e), str(e))

        # Two connections insert one email at once: one row, one 23505.
        with connect("d1") as c:
            c.execute("CREATE ROWS TABLE users (email text, UNIQUE (email))")
        outcomes = []

        def insert_one():
            with connect("d1") as w:
                try:
                    cur = w.execute("INSERT INTO users (email) VALUES ('same@x')")
                    outcomes.append(cur.statusmessage)
                except psycopg.Error as e:
                    outcomes.append(e.sqlstate)
        writers = [threading.Thread(target=insert_one) for _ in range(2)]
        for t in writers:
            t.start()
        for t in writers:
            t.join()
        check(sorted(outcomes) == ["23505", "INSERT 0 1"], repr(outcomes))

        node.send_signal(signal.SIGTERM)
        status = node.wait()
        node = None
        check(status == 0, f"node exit status {status}")
        print("rows psycopg end to end: ok")
        return 0
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if node is not None:
            node.kill()
            node.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
