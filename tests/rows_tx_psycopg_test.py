#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against the real vorn-db-server with transactions on rows
tables as psycopg users write them: autocommit off (psycopg sends its own BEGIN), an order and
its lines inserted and committed together, the ids answered before COMMIT kept by it, an error
inside the transaction failing the COMMIT with nothing written, rollback(), and the
connection's transaction status along the way.

Run by ctest as: /usr/bin/python3 rows_tx_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import sys

try:
    import psycopg
    from psycopg.pq import TransactionStatus
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from e2e_node import NodeUnderTest, check, run


def exists(c, table, vid):
    """A row exists when an UPDATE of it by id answers UPDATE 1."""
    try:
        cur = c.execute(f"UPDATE {table} SET note = 'seen' WHERE vid = '{vid}'")
        return cur.statusmessage == "UPDATE 1"
    except psycopg.Error:
        return False


def main(binary):
    with NodeUnderTest(binary, "vorn_rows_tx_psycopg_") as node:
        with node.connect("admin") as adm:
            adm.execute("CREATE DATABASE d1")
        with node.connect("d1") as c:
            c.execute("CREATE ROWS TABLE orders (customer text, note text)")
            c.execute("CREATE ROWS TABLE lines (item text, qty int64, note text)")
            c.execute("CREATE TABLE metrics (v float64)")

        # An order and its lines, committed together.
        with node.connect("d1", autocommit=False) as c:
            check(c.info.transaction_status == TransactionStatus.IDLE, "idle before the first statement")
            cur = c.execute("INSERT INTO orders (customer) VALUES ('c1')")
            check(c.info.transaction_status == TransactionStatus.INTRANS, "psycopg's BEGIN opened a transaction")
            check(cur.statusmessage == "INSERT 0 1", cur.statusmessage)
            order = cur.fetchall()[0][0]
            cur = c.execute("INSERT INTO lines (item, qty) VALUES ('bolt', 10), ('nut', 20)")
            lines = [r[0] for r in cur.fetchall()]
            check(len(lines) == 2, repr(lines))
            cur = c.execute(f"UPDATE orders SET note = 'two lines' WHERE vid = '{order}'")
            check(cur.statusmessage == "UPDATE 0", cur.statusmessage)
            c.commit()
            check(c.info.transaction_status == TransactionStatus.IDLE, "idle after commit")

        with node.connect("d1") as c:
            check(exists(c, "orders", order), "the committed order is stored under its answered id")
            check(all(exists(c, "lines", l) for l in lines), "the committed lines are stored")

        # A refused statement aborts the transaction; COMMIT then writes nothing.
        with node.connect("d1", autocommit=False) as c:
            cur = c.execute("INSERT INTO orders (customer) VALUES ('c2')")
            lost = cur.fetchall()[0][0]
            try:
                c.execute("INSERT INTO metrics (entity, ts, v) VALUES ('e', 1, 2)")
                check(False, "a time-series INSERT was queued in a transaction")
            except psycopg.Error as e:
                check('transactions apply to rows tables only ("metrics" is not)' in str(e), str(e))
            check(c.info.transaction_status == TransactionStatus.INERROR, "the error aborted the transaction")
            try:
                c.execute("INSERT INTO orders (customer) VALUES ('c3')")
                check(False, "a statement ran in an aborted transaction")
            except psycopg.Error as e:
                check("current transaction is aborted" in str(e), str(e))
            c.rollback()
            check(c.info.transaction_status == TransactionStatus.IDLE, "idle after rollback")

        # A batch that fails at COMMIT writes none of its statements.
        with node.connect("d1", autocommit=False) as c:
            cur = c.execute("INSERT INTO orders (customer) VALUES ('c4')")
            failed = cur.fetchall()[0][0]
            c.execute("UPDATE lines SET qty = 1 WHERE vid = 'no-such-line'")
            try:
                c.commit()
                check(False, "a COMMIT whose batch fails succeeded")
            except psycopg.Error as e:
                check('no row with id "no-such-line" in "lines"' in str(e), str(e))
            check(c.info.transaction_status == TransactionStatus.IDLE, "no transaction after a failed COMMIT")

        # rollback() drops the queue.
        with node.connect("d1", autocommit=False) as c:
            cur = c.execute("INSERT INTO orders (customer) VALUES ('c5')")
            rolled = cur.fetchall()[0][0]
            c.rollback()

        with node.connect("d1") as c:
            for vid in (lost, failed, rolled):
                check(not exists(c, "orders", vid), f"row {vid} of an uncommitted transaction was written")


if __name__ == "__main__":
    sys.exit(run(main))
