// The examples of docs/sql.md run against the real node, in page order, on one connection to a
// fresh database: each ```sql block is one statement and the plain ``` block after it is its
// answer (the command tag, then one line per row with cells joined by '|', NULL for a null
// cell; or "ERROR: " and the message). A page that drifts from what the node does fails here.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

struct example {
  int line = 0;  // of the ```sql fence, for messages
  std::string sql;
  std::string want;
};

// The fenced blocks of the page: every ```sql block and the plain block that must follow it.
std::vector<example> examplesOf(const std::string& page, std::string* err) {
  std::vector<std::string> lines;
  for (size_t at = 0; at <= page.size();) {
    size_t nl = page.find('\n', at);
    if (nl == std::string::npos) nl = page.size();
    lines.push_back(page.substr(at, nl - at));
    at = nl + 1;
  }
  // The body of the block whose opening fence is at line i; i moves past its closing fence.
  auto block = [&](size_t& i) {
    std::string body;
    for (i++; i < lines.size() && lines[i] != "```"; i++) body += (body.empty() ? "" : "\n") + lines[i];
    i++;
    return body;
  };
  std::vector<example> out;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i] != "```sql") {
      i++;
      continue;
    }
    example ex;
    ex.line = int(i) + 1;
    ex.sql = block(i);
    while (i < lines.size() && lines[i].empty()) i++;
    if (i >= lines.size() || lines[i] != "```") {
      *err = fmt::format("line {}: the sql block is not followed by its answer", ex.line);
      return {};
    }
    ex.want = block(i);
    out.push_back(std::move(ex));
  }
  return out;
}

std::string answerText(const testing::Answer& a) {
  if (!a.ok) {
    std::string msg = a.error;
    if (msg.starts_with("ERROR:  ")) msg = msg.substr(8);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return "ERROR: " + msg;
  }
  std::string out = a.tag;
  for (const std::string& l : a.Lines()) out += "\n" + l;
  return out;
}

class SQLDocsTest : public e2e::NodeTest {
 protected:
  SQLDocsTest() : NodeTest("vorn_e2e_docs") {}
};

TEST_F(SQLDocsTest, EveryExampleAnswersAsThePageSays) {
  ASSERT_NE(e2e::PrepareRoot(root_, "docs"), nullptr);
  testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root_, pgPort_));
  node_ = testing::NodeProcess::Start(bin_, {"-config", conf_});
  ASSERT_NE(node_, nullptr);
  ASSERT_TRUE(node_->WaitReady()) << node_->Stderr();

  const std::string page = testing::ReadBytes(VORN_SQL_DOC);
  ASSERT_FALSE(page.empty()) << VORN_SQL_DOC;
  std::string err;
  const std::vector<example> examples = examplesOf(page, &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_GE(examples.size(), 40u);  // the page shows every statement
  testing::Conn c = testing::Connect(pgPort_, "admin", "adminpw", "docs");
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK);
  for (const example& ex : examples) {
    EXPECT_EQ(answerText(testing::Exec(c.get(), ex.sql)), ex.want)
        << "docs/sql.md line " << ex.line << ":\n" << ex.sql;
  }
}

}  // namespace
}  // namespace vorn
