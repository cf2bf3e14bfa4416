#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against the real vorn-db-server: a follower of a rows
table loops `WHERE v_rev > c LIMIT 100` while another connection inserts, updates and deletes;
every change reaches it once, in revision order, deletions with v_deleted set, also across a
node restart; a cursor below the vacuum horizon (after RESTORE, TRUNCATE, and the table
dropped and made again, also across a restart, and the whole database dropped and made
again) reaches it as an error that says "resync in full", and the made-again table's
revisions lie above every earlier one.

Run by ctest as: /usr/bin/python3 rows_feed_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import random
import sys
import threading

try:
    import psycopg
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from e2e_node import Follower, NodeUnderTest, check, run


def writes(conn, state, n, seed, horizon=0):
    """n random inserts, updates and deletes; state maps vid to its (rev, deleted, body). A
    row's revision is read back with the cursor form, which also answers deleted rows and may
    not start below the table's horizon."""
    rnd = random.Random(seed)
    for i in range(n):
        live = [v for v, s in state.items() if not s[1]]
        body = f"b{seed}-{i}"
        if not live or rnd.random() < 0.4:
            vid = conn.execute(f"INSERT INTO notes (body) VALUES ('{body}')").fetchone()[0]
        elif rnd.random() < 0.3:
            vid = rnd.choice(live)
            conn.execute(f"DELETE FROM notes WHERE vid = '{vid}'")
            body = state[vid][2]
        else:
            vid = rnd.choice(live)
            conn.execute(f"UPDATE notes SET body = '{body}' WHERE vid = '{vid}'")
        rev, deleted = conn.execute(
            f"SELECT v_rev, v_deleted FROM notes WHERE vid = '{vid}' AND v_rev > {horizon}").fetchone()
        state[vid] = (rev, deleted, body)


def expect_refusal(conn, sql, text):
    try:
        conn.execute(sql)
    except psycopg.Error as e:
        check(text in str(e) and "resync in full" in str(e), str(e))
        return
    check(False, f"{sql} was answered")


def main(binary):
    with NodeUnderTest(binary, "vorn_rows_feed_") as node:
        with node.connect("admin") as adm:
            adm.execute("CREATE DATABASE d1")
        state = {}
        with node.connect("d1") as w, node.connect("d1") as f:
            w.execute("CREATE ROWS TABLE notes (body text)")
            follower = Follower(f)
            # The writer and the follower run at once; the follower catches up at the end.
            done = threading.Event()
            errors = []

            def follow():
                try:
                    while not done.is_set():
                        follower.drain()
                    follower.drain()
                except Exception as e:  # reported below, on the test's thread
                    errors.append(e)
            t = threading.Thread(target=follow)
            t.start()
            try:
                writes(w, state, 400, 1)
            finally:
                done.set()
                t.join()
            check(not errors, repr(errors))
            check(follower.rows == state, "the follower's rows differ from what was written")

        node.restart()
        with node.connect("d1") as w, node.connect("d1") as f:
            follower.conn = f
            writes(w, state, 100, 2)
            follower.drain()
            check(follower.rows == state, "after the restart the follower's rows differ")
            check(any(s[1] for s in state.values()), "no deletion reached the follower")

            w.execute("SNAPSHOT notes AS before")
            writes(w, state, 20, 3)
            follower.drain()
            w.execute("RESTORE notes TO before")
            expect_refusal(f, f"SELECT vid FROM notes WHERE v_rev > {follower.cursor} LIMIT 100",
                           "is below the vacuum horizon")

            # TRUNCATE numbers on above the old revisions: old cursors stay below the horizon.
            w.execute("TRUNCATE notes")
            w.execute("INSERT INTO notes (body) VALUES ('fresh')")
            expect_refusal(f, f"SELECT vid FROM notes WHERE v_rev > {follower.cursor} LIMIT 100",
                           "is below the vacuum horizon")

            fresh = w.execute("SELECT v_rev FROM notes").fetchall()
            check(len(fresh) == 1, f"after TRUNCATE and one INSERT: {fresh}")
            old_top = fresh[0][0]

            # A table made again under the name numbers on above every revision the dropped
            # one handed out: a cursor into the old table, however low, is refused rather
            # than skipping the new table's first rows; also after a restart.
            w.execute("DROP TABLE notes")
            w.execute("CREATE ROWS TABLE notes (body text)")
            for i in range(3):
                w.execute(f"INSERT INTO notes (body) VALUES ('new life {i}')")
            old_cursors = (0, 1, 2, follower.cursor, old_top)
            for cursor in old_cursors:
                expect_refusal(f, f"SELECT vid FROM notes WHERE v_rev > {cursor} LIMIT 100",
                               "is below the vacuum horizon")

        node.restart()
        with node.connect("d1", prepare_threshold=None) as w, node.connect("d1", prepare_threshold=None) as f:
            for cursor in old_cursors:
                expect_refusal(f, f"SELECT vid FROM notes WHERE v_rev > {cursor} LIMIT 100",
                               "is below the vacuum horizon")
            # The full resync a follower does on the refusal, then it follows from there.
            resync = Follower(f)
            for vid, rev, deleted, body in f.execute("SELECT vid, v_rev, v_deleted, body FROM notes").fetchall():
                check(rev > old_top, f"revision {rev} of the new table is not above {old_top}")
                resync.rows[vid] = (rev, deleted, body)
                resync.cursor = max(resync.cursor, rev)
            check(sorted(b for _, _, b in resync.rows.values()) == [f"new life {i}" for i in range(3)],
                  f"the new table's rows: {resync.rows}")
            state = dict(resync.rows)
            writes(w, state, 30, 4, horizon=min(rev for rev, _, _ in state.values()) - 1)
            resync.drain()
            check(resync.rows == state, "after the resync the follower's rows differ")
            cursors = old_cursors + (resync.cursor,)

        # A database dropped and made again under its name numbers its rows tables on above
        # every revision the dropped one handed out: dropped while open, then dropped after a
        # restart without having been opened; each checked before and after a restart.
        def remake_and_check(node, cursors):
            with node.connect("admin") as adm:
                adm.execute("DROP DATABASE d1")
                adm.execute("CREATE DATABASE d1")
            with node.connect("d1", prepare_threshold=None) as w:
                w.execute("CREATE ROWS TABLE notes (body text)")
                w.execute("INSERT INTO notes (body) VALUES ('reborn')")
            for restarted in (False, True):
                if restarted:
                    node.restart()
                with node.connect("d1", prepare_threshold=None) as f:
                    for cursor in cursors:
                        expect_refusal(f, f"SELECT vid FROM notes WHERE v_rev > {cursor} LIMIT 100",
                                       "is below the vacuum horizon")
                    revs = f.execute("SELECT v_rev FROM notes").fetchall()
                    check(len(revs) == 1 and revs[0][0] > max(cursors),
                          f"made again (restarted {restarted}): {revs} not above {max(cursors)}")
            return cursors + (revs[0][0],)

        cursors = remake_and_check(node, cursors)
        node.restart()
        remake_and_check(node, cursors)

    print("rows feed psycopg end to end: ok")


if __name__ == "__main__":
    sys.exit(run(main))
