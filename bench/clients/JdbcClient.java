// pgjdbc (Debian's libpostgresql-jdbc-java) against a running node, in its working mode
// (assumeMinServerVersion=9.0, preferQueryMode=simple): a SCRAM login over TLS, a wrong
// password, simple queries, several statements in one query, an error and the connection
// reused, a cancel, LISTEN/NOTIFY, round trips of NULL, the infinities, NaN, the int64 limits,
// bytes and unicode, and a 100000-row read.
//
// Run by bench/clients/run.sh as: java -cp /usr/share/java/postgresql.jar JdbcClient.java PORT PASSWORD
// Prints one "ok <check>" line per check; exit status 0 when every check passed.
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.Properties;

public class JdbcClient {
  static int port;
  static String password;

  static void check(boolean cond, String what) {
    if (!cond) throw new AssertionError(what);
  }

  static Connection connect(String pw) throws SQLException {
    Properties p = new Properties();
    p.setProperty("user", "admin");
    p.setProperty("password", pw);
    p.setProperty("ssl", "true");
    p.setProperty("sslmode", "require");
    p.setProperty("assumeMinServerVersion", "9.0");
    p.setProperty("preferQueryMode", "simple");
    return DriverManager.getConnection("jdbc:postgresql://127.0.0.1:" + port + "/clients", p);
  }

  public static void main(String[] args) throws Exception {
    port = Integer.parseInt(args[0]);
    password = args[1];
    try {
      run();
    } catch (AssertionError | SQLException e) {
      System.out.println("FAILED: " + e.getMessage());
      System.exit(1);
    }
  }

  static void run() throws Exception {
    Connection c = connect(password);
    Statement st = c.createStatement();
    System.out.println("ok tls-scram-login");
    try {
      connect("wrong").close();
      check(false, "a wrong password logged in");
    } catch (SQLException e) {
      check(String.valueOf(e.getMessage()).contains("auth: bad credentials"), e.getMessage());
    }
    System.out.println("ok wrong-password");

    st.execute("CREATE TABLE rt_jdbc (f float64, i int64, b bytes, s text)");
    check(st.executeUpdate("INSERT INTO rt_jdbc (entity, ts, f) VALUES ('one', 5, 1.5)") == 1, "update count");
    try (ResultSet rs = st.executeQuery("SELECT entity, ts, f FROM rt_jdbc")) {
      check(rs.next() && rs.getString(1).equals("one") && rs.getLong(2) == 5 && rs.getDouble(3) == 1.5, "row");
      check(!rs.next(), "one row");
    }
    System.out.println("ok simple-queries");

    boolean more = st.execute("TRUNCATE rt_jdbc; INSERT INTO rt_jdbc (entity, ts, f) VALUES ('two', 6, 2.5); "
        + "SELECT count(*) FROM rt_jdbc");
    int results = 0;
    long count = -1;
    while (more || st.getUpdateCount() != -1) {
      if (more) {
        try (ResultSet rs = st.getResultSet()) {
          rs.next();
          count = rs.getLong(1);
        }
      }
      results++;
      more = st.getMoreResults();
    }
    check(results == 3 && count == 1, "three results, count " + count);
    System.out.println("ok several-statements");

    try {
      st.executeQuery("SELECT * FROM nowhere");
      check(false, "SELECT from a missing table succeeded");
    } catch (SQLException e) {
      check(e.getMessage().contains("nowhere"), e.getMessage());
    }
    try (ResultSet rs = st.executeQuery("SELECT count(*) FROM rt_jdbc")) {
      check(rs.next() && rs.getLong(1) == 1, "reuse after an error");
    }
    System.out.println("ok error-then-reuse");

    st.execute("TRUNCATE rt_jdbc");
    st.execute("INSERT INTO rt_jdbc (entity, ts, f, i, b, s) VALUES "
        + "('null', 1, NULL, 7, NULL, NULL), "
        + "('pinf', 1, 'Infinity', 9223372036854775807, '\\x00ff10', 'snow \u2603 \u00fcn\u00efcode'), "
        + "('ninf', 1, '-Infinity', -9223372036854775808, '\\x', 'emoji \ud83c\udf0d'), "
        + "('nan', 1, 'NaN', 0, '\\x7f', 'quote''s'), "
        + "('exp', 1, 1.234567e+06, 1, '\\x01', 'x')");
    Map<String, Object[]> got = new HashMap<>();
    try (ResultSet rs = st.executeQuery("SELECT entity, f, i, b, s FROM rt_jdbc")) {
      while (rs.next()) {
        Object f = rs.getObject(2);
        Object i = rs.getObject(3);
        got.put(rs.getString(1), new Object[] {f, i, rs.getBytes(4), rs.getString(5)});
      }
    }
    Object[] n = got.get("null");
    check(n[0] == null && ((Long) n[1]) == 7 && n[2] == null && n[3] == null, "NULLs");
    Object[] p = got.get("pinf");
    check(((Double) p[0]).isInfinite() && (Double) p[0] > 0 && ((Long) p[1]) == Long.MAX_VALUE, "+inf/max");
    check(Arrays.equals((byte[]) p[2], new byte[] {0, (byte) 255, 16}) && p[3].equals("snow \u2603 \u00fcn\u00efcode"),
        "bytes/unicode " + p[3]);
    Object[] m = got.get("ninf");
    check((Double) m[0] == Double.NEGATIVE_INFINITY && ((Long) m[1]) == Long.MIN_VALUE && ((byte[]) m[2]).length == 0,
        "-inf/min");
    check(m[3].equals("emoji \ud83c\udf0d") && ((Double) got.get("nan")[0]).isNaN(), "NaN/unicode");
    check((Double) got.get("exp")[0] == 1234567.0, "exponent");
    System.out.println("ok round-trips");

    st.execute("CREATE TABLE big_jdbc (v float64)");
    StringBuilder q = new StringBuilder("INSERT INTO big_jdbc (entity, ts, v) VALUES ");
    for (int i = 0; i < 100000; i++) {
      if (i > 0) q.append(", ");
      q.append("('e").append(i % 1000).append("', ").append(i).append(", ").append(i).append(")");
    }
    st.execute(q.toString());
    long rows = 0;
    try (ResultSet rs = st.executeQuery("SELECT * FROM big_jdbc")) {
      while (rs.next()) rows++;
    }
    check(rows == 100000, rows + " rows");
    System.out.println("ok 100k-rows");

    boolean canceled = false;
    for (int attempt = 0; attempt < 20 && !canceled; attempt++) {
      final long wait = 3L * (attempt + 1);
      Thread t = new Thread(() -> {
        try {
          Thread.sleep(wait);
          st.cancel();
        } catch (Exception ignored) {
        }
      });
      t.start();
      try (ResultSet rs = st.executeQuery("SELECT * FROM big_jdbc")) {
        while (rs.next()) {
        }
      } catch (SQLException e) {
        check("57014".equals(e.getSQLState()), "cancel state " + e.getSQLState() + ": " + e.getMessage());
        canceled = true;
      }
      t.join();
    }
    check(canceled, "no cancel landed");
    System.out.println("ok cancel");

    Connection l = connect(password);
    Statement ls = l.createStatement();
    ls.execute("LISTEN ch_jdbc");
    st.execute("NOTIFY ch_jdbc, 'hello \u2603'");
    org.postgresql.PGConnection pl = l.unwrap(org.postgresql.PGConnection.class);
    String payload = null;
    long deadline = System.currentTimeMillis() + 10000;
    while (payload == null && System.currentTimeMillis() < deadline) {
      org.postgresql.PGNotification[] ns = pl.getNotifications(500);
      if (ns != null && ns.length > 0) payload = ns[0].getParameter();
    }
    check("hello \u2603".equals(payload), "notification " + payload);
    System.out.println("ok listen-notify");
    l.close();
    c.close();
  }
}
