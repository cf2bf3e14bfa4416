#!/usr/bin/python3
"""psycopg (Debian's python3-psycopg) against two real vorn-db-server nodes: a follower of a
rows table's sync feed on node B (`WHERE v_rev > c LIMIT 100`) is told to resync in full when a
package exported on node A is attached, and again when it is detached; its full resync then
holds exactly the rows the table shows, the package's included, and it follows B's later
writes from there. B numbers its table and columns otherwise than A.

Run by ctest as: /usr/bin/python3 bulk_feed_psycopg_test.py <path of vorn-db-server>
Exit status 0 on success, 77 when psycopg is not installed, 1 on a failure.
"""
import os
import re
import sys
import tempfile

try:
    import psycopg
except ImportError:
    print("psycopg is not installed (python3-psycopg)", file=sys.stderr)
    sys.exit(77)

from e2e_node import Follower, NodeUnderTest, check, run


class ResyncingFollower(Follower):
    """A feed follower that reads the whole table again when its cursor is refused."""

    def __init__(self, conn):
        super().__init__(conn)
        self.horizon = 0

    def resync(self):
        """Reads the whole table again without a cursor and goes on from its newest revision,
        or from the horizon the refusal named when that lies above (no revision between them
        is ever drawn: the table's counter starts above the horizon)."""
        page = self.conn.execute("SELECT vid, v_rev, v_deleted, body FROM notes").fetchall()
        self.rows = {vid: (rev, deleted, body) for vid, rev, deleted, body in page}
        self.cursor = max([rev for vid, rev, deleted, body in page] + [self.horizon])
        self.drain()

    def live(self):
        return sorted(body for rev, deleted, body in self.rows.values() if not deleted)


def expect_resync(follower):
    try:
        follower.drain()
    except psycopg.Error as e:
        found = re.search(r"is below the vacuum horizon \((\d+)\) .* resync in full", str(e))
        check(found is not None, str(e))
        follower.horizon = int(found.group(1))
        check(follower.horizon > follower.cursor, str(e))
        return
    check(False, f"the feed answered the cursor {follower.cursor} after the table's rows changed wholesale")


def table_bodies(conn):
    return sorted(r[0] for r in conn.execute("SELECT body FROM notes").fetchall())


def main(binary):
    pkg = os.path.join(tempfile.mkdtemp(prefix="vorn_bulk_feed_pkg_"), "notes.vpkg")
    try:
        with NodeUnderTest(binary, "vorn_bulk_feed_a_") as a, NodeUnderTest(binary, "vorn_bulk_feed_b_") as b:
            for node in (a, b):
                with node.connect("admin") as adm:
                    adm.execute("CREATE DATABASE d1")
            with a.connect("d1") as ca:
                ca.execute("CREATE ROWS TABLE notes (body text)")
                vids = [ca.execute(f"INSERT INTO notes (body) VALUES ('a{i}')").fetchone()[0] for i in range(30)]
                # Many revisions on A: the package's revisions lie far above B's.
                for i in range(200):
                    ca.execute(f"UPDATE notes SET body = 'a0' WHERE vid = '{vids[0]}'")
                ca.execute(f"DELETE FROM notes WHERE vid = '{vids[29]}'")
                ca.execute(f"EXPORT TABLE notes TO '{pkg}'")

            with b.connect("d1") as w, b.connect("d1", prepare_threshold=None) as f:
                w.execute("CREATE ROWS TABLE other (x int)")
                w.execute("CREATE ROWS TABLE notes (extra int, body text)")
                b0 = w.execute("INSERT INTO notes (body) VALUES ('b0')").fetchone()[0]
                for i in range(1, 5):
                    w.execute(f"INSERT INTO notes (body) VALUES ('b{i}')")
                follower = ResyncingFollower(f)
                follower.drain()
                check(follower.live() == table_bodies(w), "the follower does not hold B's rows")

                w.execute(f"ATTACH PARTITION notes AS 'from_a' FROM '{pkg}'")
                expect_resync(follower)
                follower.resync()
                want = sorted([f"a{i}" for i in range(29)] + [f"b{i}" for i in range(5)])
                check(table_bodies(w) == want, f"B's table after ATTACH: {table_bodies(w)}")
                check(follower.live() == want, f"the resynced follower holds {follower.live()}")

                # Writes after the attach reach the follower from its new cursor.
                w.execute("INSERT INTO notes (body) VALUES ('later')")
                w.execute(f"UPDATE notes SET body = 'b0-new' WHERE vid = '{b0}'")
                follower.drain()
                check(follower.live() == table_bodies(w), "a write after ATTACH did not reach the follower")

                w.execute("DETACH PARTITION notes 'from_a'")
                expect_resync(follower)
                follower.resync()
                check(follower.live() == sorted(["b0-new", "b1", "b2", "b3", "b4", "later"]),
                      f"after DETACH the follower holds {follower.live()}")
                check(follower.live() == table_bodies(w), "after DETACH the follower differs from the table")
    finally:
        if os.path.exists(pkg):
            os.remove(pkg)
        os.rmdir(os.path.dirname(pkg))
    print("bulk feed psycopg end to end: ok")


if __name__ == "__main__":
    sys.exit(run(main))
