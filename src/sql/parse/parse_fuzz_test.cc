// Random token soups and mutated statement texts: the parser answers each with a record or an
// "sql: " error, never a crash (run under the sanitizer build to catch undefined behaviour).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/parse/lexer.h"
#include "sql/parse/parse.h"
#include "testing/testing.h"

namespace vorn::sql {
namespace {

// Two seeded generators make texts, one by joining vocabulary words and one by editing corpus
// statements, and hand each text to checkOne. That helper runs Parse and a separate lex over the
// same text and checks that the two agree. A last test leaves out the generators and gives Parse
// long fixed chains of PROFILE and ATOMIC, where the exact message matters. Every corpus entry
// must parse as it stands, because MutatedStatements asserts that before it edits anything.
const std::vector<std::string> kCorpus = {
    "SELECT avg(v), max(v) FROM t WHERE entity = 'e' AND ts >= 1000 AND ts < 2000 SAMPLE BY 5m "
    "FILL(prev) ORDER BY ts DESC LIMIT 10 OFFSET 2",
    "SELECT * FROM t WHERE geo_dwithin(loc, 52.52, 13.405, 500) AND a IN (1, 'x', NULL) AND b IS "
    "NOT NULL ORDER BY geo_distance",
    "SELECT DISTINCT * FROM t WHERE geo_bbox(loc, 10, 20, 11, 21) AND vid > 'a' AND v_epoch = 3",
    "SELECT count(DISTINCT entity) FROM t LATEST ON ts PARTITION BY entity",
    "INSERT INTO t (a, b, c) VALUES (1, 'x''y', TRUE), (-2.5, NULL, FALSE) ON CONFLICT (a) DO "
    "UPDATE SET b = 'z', c = 9223372036854775808",
    "UPDATE t SET a = 1 WHERE vid = 'x' AND v_rev = 3",
    "DELETE FROM t WHERE email = 'a@b' AND v_rev = 2",
    "ATOMIC INSERT INTO a (x) VALUES (1); UPDATE b SET y = 2 WHERE vid = 'i'; END ATOMIC",
    "CREATE TABLE t (v DOUBLE FILL HOLD STALENESS 5m, n text INDEX) WITH (RETENTION = 7d, SYNC)",
    "CREATE ROWS TABLE users (email text, UNIQUE (email) CASE INSENSITIVE) WITH (FLEXIBLE)",
    "CREATE KV TABLE k (v text) WITH (ttl = '7d', flexible)",
    "ALTER TABLE t ALTER COLUMN c SET FILL HOLD SET STALENESS 10s SET INDEX ON",
    "ALTER TABLE t SET RETENTION 30d",
    "CREATE USER u WITH PASSWORD 'p' ADMIN CREATEDB DROPDB",
    "IMPORT OSM HIGHWAYS FROM 'f.pbf' INTO roads WITH (ALL NODES, ALL TAGS)",
    "RECORD REVISION 3 SCRIPT 's' HASH 'h' DOWN NOTE 'n'",
    "PROFILE SELECT * FROM t WHERE ts BETWEEN 1 AND 5",
    "SHOW LOGS LIMIT 5",
    "NOTIFY ch, 'payload'",
};

// Both generators draw from this list. The numbers sit on the edges of int64: 9223372036854775807
// is the largest value, and the entry after it is one too many. Adding or removing a word changes
// the modulus of the draw, so the seeds then produce different texts.
const std::vector<std::string> kVocabulary = {
    "SELECT",
    "FROM",
    "WHERE",
    "AND",
    "INSERT",
    "INTO",
    "VALUES",
    "UPDATE",
    "SET",
    "DELETE",
    "CREATE",
    "TABLE",
    "ROWS",
    "KV",
    "UNIQUE",
    "INDEX",
    "ON",
    "ALTER",
    "ADD",
    "COLUMN",
    "DROP",
    "ATOMIC",
    "END",
    "PROFILE",
    "SHOW",
    "LIMIT",
    "OFFSET",
    "SAMPLE",
    "BY",
    "FILL",
    "ORDER",
    "ts",
    "vid",
    "entity",
    "v_epoch",
    "v_rev",
    "key",
    "geo_bbox",
    "geo_dwithin",
    "IN",
    "IS",
    "NOT",
    "NULL",
    "TRUE",
    "FALSE",
    "BETWEEN",
    "WITH",
    "RETENTION",
    "STALENESS",
    "CONFLICT",
    "DO",
    "NOTHING",
    "(",
    ")",
    ",",
    "*",
    ";",
    "=",
    "!=",
    "<",
    "<=",
    ">",
    ">=",
    "<>",
    "0",
    "-0",
    "-0.0",
    "1.5",
    "1.2.3",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775809",
    "99999999999999999999999999",
    "'x'",
    "'it''s'",
    "''",
    "5m",
    "d",
    "-- c\n",
    "a",
    "b",
    "t",
};

// Sorts a text into one of three outcomes: a lexical error, a record, or a grammar error. The
// separate lex call tells which message Parse owes when the text has a bad token.
void checkOne(const std::string& text) {
  auto r = Parse(text);
  // A lexical error anywhere in the text is the answer.
  if (auto toks = lex(text); !toks.has_value()) {
    // An ASSERT is needed here, since the next line reads r.error(), which exists only if Parse
    // failed.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), toks.error().message()) << text;
    return;
  }
  if (r.has_value()) {
    EXPECT_FALSE(TypeName(*r).empty());
    // A second parse of the same text must give an equal record, which would show state leaking
    // between calls or a field left unset.
    auto again = Parse(text);
    ASSERT_OK(again);
    EXPECT_TRUE(*again == *r) << text;
  } else {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind("sql: ", 0), 0u) << text << " -> " << r.error().message();
  }
}

TEST(ParseFuzz, RandomTokenSoup) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 20000; iter++) {
    std::string text;
    // Between 0 and 23 words, so the empty text is tried too.
    int n = int(rng() % 24);
    for (int k = 0; k < n; k++) {
      text += kVocabulary[rng() % kVocabulary.size()];
      text += ' ';
    }
    checkOne(text);
  }
}

TEST(ParseFuzz, MutatedStatements) {
  std::mt19937_64 rng(11);
  // A corpus entry that no longer parses stops the test here, before its mutations could pass as
  // ordinary errors.
  for (const std::string& base : kCorpus) ASSERT_OK(Parse(base)) << base;
  for (int iter = 0; iter < 30000; iter++) {
    std::string text = kCorpus[rng() % kCorpus.size()];
    int edits = 1 + int(rng() % 4);
    // An erase or a resize can leave the text empty, and the modulo by text.size() below would
    // then divide by zero.
    for (int e = 0; e < edits && !text.empty(); e++) {
      size_t pos = rng() % text.size();
      switch (rng() % 6) {
        case 0:
          text[pos] = char(rng() % 256);
          break;
        case 1:
          text.erase(pos, 1 + rng() % 8);
          break;
        case 2:
          // substr returns a separate string, so a piece of the text can be inserted into that
          // same text. It also cuts the length at the end of the text.
          text.insert(pos, text.substr(rng() % text.size(), 1 + rng() % 12));
          break;
        case 3:
          text.insert(pos, " " + kVocabulary[rng() % kVocabulary.size()] + " ");
          break;
        case 4:
          text.resize(pos);
          break;
        default:
          // The literal has ten characters, matching the modulus, so its terminating zero is not
          // drawn.
          text.insert(pos, 1, "'-;().,<>!"[rng() % 10]);
          break;
      }
    }
    checkOne(text);
  }
}

TEST(ParseFuzz, DeepNestingIsRefusedNotOverflowed) {
  std::string profiles;
  std::string atomics;
  for (int i = 0; i < 200000; i++) {
    profiles += "PROFILE ";
    atomics += "ATOMIC ";
  }
  EXPECT_EQ(Parse(atomics).error().message(), "sql: statement nests too deeply");
  EXPECT_EQ(Parse("PROFILE ATOMIC " + atomics).error().message(),
            "sql: statement nests too deeply");
  // A chain of PROFILE words answers as the grammar says, however long it is.
  EXPECT_EQ(Parse(profiles + "SELECT * FROM t").error().message(), "sql: PROFILE does not nest");
  // The error of the innermost statement comes before the complaint about nesting.
  EXPECT_EQ(Parse(profiles + "FOO").error().message(),
            "sql: unsupported statement starting at \"FOO\"");
  // The open quote stands at the very end, yet its lexical error replaces the PROFILE message.
  EXPECT_EQ(Parse(profiles + "SELECT * FROM t 'x").error().message(), "sql: unterminated string");
  // The legitimate depths still parse or fail with their own messages.
  EXPECT_EQ(Parse("PROFILE PROFILE PROFILE SELECT * FROM t").error().message(),
            "sql: PROFILE does not nest");
  EXPECT_EQ(Parse("PROFILE PROFILE FOO").error().message(),
            "sql: unsupported statement starting at \"FOO\"");
  // Three levels stay below the depth limit, so the answer is ATOMIC's own message.
  EXPECT_EQ(
      Parse("ATOMIC ATOMIC ATOMIC DELETE FROM t WHERE vid = 'x' END ATOMIC END ATOMIC END ATOMIC")
          .error()
          .message(),
      "sql: ATOMIC holds only INSERT/UPDATE/DELETE on rows tables");
  EXPECT_OK(Parse("PROFILE ATOMIC DELETE FROM t WHERE vid = 'x' END ATOMIC"));
}

}  // namespace
}  // namespace vorn::sql
