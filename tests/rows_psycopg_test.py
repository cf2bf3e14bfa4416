#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against the real vorn-db-server on rows tables: a
multi-row INSERT answers its ids to fetchall() in statement order, UPDATE and DELETE by id
answer their tags, a refused write reaches the client as an error with the node's text, and
two connections inserting one email at once get one row and one SQLSTATE 23505, and the
violation names its table and constraint.

Run by ctest as: /usr/bin/python3 rows_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import re
import sys
import threading

try:
    import psycopg
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from e2e_node import NodeUnderTest, check, run

ROW_ID = re.compile(r"^[0-9a-f]{32}$")


def main(binary):
    with NodeUnderTest(binary, "vorn_rows_psycopg_") as node:
        connect = node.connect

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

        # The violation names its table and constraint (ErrorResponse fields 't' and 'n'),
        # for an INSERT, an UPDATE and a statement of an ATOMIC batch; other errors name none.
        with connect("d1") as c:
            c.execute("CREATE ROWS TABLE accounts (login text, UNIQUE (login))")
            c.execute("INSERT INTO accounts (login) VALUES ('x')")
            other = c.execute("INSERT INTO accounts (login) VALUES ('y')").fetchall()[0][0]
            refusals = [
                ("INSERT INTO users (email) VALUES ('same@x')", "users", "users_email_key"),
                (f"UPDATE accounts SET login = 'x' WHERE vid = '{other}'", "accounts", "accounts_login_key"),
                ("ATOMIC INSERT INTO users (email) VALUES ('fresh@x'); "
                 "INSERT INTO accounts (login) VALUES ('y'); END ATOMIC", "accounts", "accounts_login_key"),
            ]
            for sql, table, constraint in refusals:
                try:
                    c.execute(sql)
                    check(False, f"a duplicate was accepted: {sql}")
                except psycopg.Error as e:
                    check(e.sqlstate == "23505", f"{sql}: {e.sqlstate}")
                    check(e.diag.table_name == table, f"{sql}: table {e.diag.table_name!r}")
                    check(e.diag.constraint_name == constraint, f"{sql}: constraint {e.diag.constraint_name!r}")
                    check(e.diag.message_primary ==
                          f'duplicate key value violates unique constraint "{constraint}"', e.diag.message_primary)
            try:
                c.execute("INSERT INTO accounts (login) VALUES (1)")
                check(False, "a mistyped INSERT succeeded")
            except psycopg.Error as e:
                check(e.diag.table_name is None and e.diag.constraint_name is None,
                      f"{e}: {e.diag.table_name!r} {e.diag.constraint_name!r}")
            left = c.execute("SELECT email FROM users WHERE email = 'fresh@x'").fetchall()
            check(left == [], f"the refused batch left a row: {left!r}")

    print("rows psycopg end to end: ok")


if __name__ == "__main__":
    sys.exit(run(main))
