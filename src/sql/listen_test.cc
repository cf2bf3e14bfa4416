// LISTEN, UNLISTEN and NOTIFY: the channel mapping and every refusal, delivery over the real
// node bus (engine channels, user channels, isolation between databases), NOTIFY inside an
// open transaction, console sessions without bus or notifier.
#include <gtest/gtest.h>

#include <map>

#include "sql/admin.h"
#include "testing/sql/sql.h"

namespace vorn::sql {
namespace {

using testing::TestNode;
using testing::answer;

// What a PostgreSQL connection's notifier does: one bus subscription, bus channel to client
// name, events handed out under the client's name.
class busNotifier : public Notifier {
 public:
  // One subscription serves the whole notifier, so events from all its channels share one queue.
  // The bus is held by reference and must outlive the notifier, which is why the tests declare the
  // bus or node first.
  explicit busNotifier(bus::Bus& b) : bus_(b), sub_(b.Subscribe()) {}
  ~busNotifier() override { bus_.Unsubscribe(sub_.ID); }
  Error Listen(std::string_view ch, std::string_view name) override {
    // The bus is asked first, so a refused channel leaves no entry in names_. The key is the bus
    // channel and the value the client's name, for example u.app.orders to orders.
    RETURN_IF_ERROR(bus_.Listen(sub_.ID, ch));
    names_[std::string(ch)] = std::string(name);
    return {};
  }
  Error Unlisten(std::string_view name) override {
    // The caller passes the client's name while the map is keyed by bus channel, so every entry is
    // searched by value. The bus channel is dropped before its entry goes, since the key is needed
    // for the call.
    std::erase_if(names_, [&](const auto& kv) {
      if (kv.second != name) return false;
      bus_.Unlisten(sub_.ID, kv.first);
      return true;
    });
    return {};
  }
  Error UnlistenAll() override {
    // The subscription itself stays open, so the notifier can listen again afterwards.
    for (const auto& [ch, n] : names_) bus_.Unlisten(sub_.ID, ch);
    names_.clear();
    return {};
  }
  // The notifications delivered so far, as "name:payload".
  std::vector<std::string> received() {
    std::vector<std::string> out;
    bus::Event ev;
    // Takes what is already queued without waiting, and empties the queue: a second call returns
    // only events published since the first.
    while (sub_.Events->TryPop(ev)) {
      auto it = names_.find(ev.Channel);
      // An event whose channel has been unlistened since it was queued has no name left and is
      // dropped.
      if (it != names_.end()) out.push_back(it->second + ":" + ev.Payload);
    }
    return out;
  }

 private:
  bus::Bus& bus_;
  bus::Subscription sub_;
  std::map<std::string, std::string> names_;
};

using Strings = std::vector<std::string>;

// Every mapping and refusal, in the order the checks run.
TEST(Listen, ChannelMappingAndRefusals) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  struct Case {
    std::string user, db, stmt;
    std::string want;       // the answer
    std::string listened;   // the bus channel handed to the notifier, if any
  };
  // With db left empty, usr falls in app and other in db2, while adm has no database until a row
  // names one. Several rows pin the order of checks: NOTIFY v_sessions by usr reports the prefix,
  // not the missing admin right, and v_ followed by 62 letters is 64 bytes and fails on length
  // before its prefix is looked at.
  const std::vector<Case> cases = {
      {"usr", "", "LISTEN v_data", "LISTEN", "v_data.app"},
      {"usr", "", "LISTEN V_DDL", "LISTEN", "v_ddl.app"},
      {"usr", "", "LISTEN v_jobs", "LISTEN", "v_jobs.app"},
      {"usr", "", "LISTEN orders", "LISTEN", "u.app.orders"},
      {"other", "", "LISTEN Orders", "LISTEN", "u.db2.orders"},
      {"adm", "db2", "LISTEN v_ddl", "LISTEN", "v_ddl.db2"},
      {"adm", "", "LISTEN v_logs", "LISTEN", "v_logs"},
      {"adm", "", "LISTEN v_sessions", "LISTEN", "v_sessions"},
      {"adm", "app", "LISTEN v_logs", "LISTEN", "v_logs"},
      {"usr", "", "LISTEN v_logs", "ERR sql: permission denied — v_logs needs an admin", ""},
      {"own", "", "LISTEN v_sessions", "ERR sql: permission denied — v_sessions needs an admin", ""},
      {"adm", "", "LISTEN v_data",
       "ERR sql: v_data is a database channel — connect to a database (admins: name one)", ""},
      {"adm", "", "LISTEN orders",
       "ERR sql: user channels live in a database — connect to one (admins: name one)", ""},
      {"usr", "", "LISTEN v_x",
       "ERR sql: no channel \"v_x\" — the engine's are v_logs, v_sessions, v_data, v_ddl and v_jobs", ""},
      {"adm", "", "LISTEN _hidden",
       "ERR sql: no channel \"_hidden\" — the engine's are v_logs, v_sessions, v_data, v_ddl and v_jobs", ""},
      {"usr", "", "LISTEN v_data_x",
       "ERR sql: no channel \"v_data_x\" — the engine's are v_logs, v_sessions, v_data, v_ddl and v_jobs", ""},
      {"usr", "", "NOTIFY v_x", "ERR sql: no channel \"v_x\" — the engine's are v_logs, v_sessions, v_data, v_ddl and v_jobs", ""},
      {"usr", "", "NOTIFY v_ddl", "ERR sql: cannot NOTIFY v_ddl — the v_ prefix is the engine's", ""},
      {"usr", "", "NOTIFY v_data, 'x'", "ERR sql: cannot NOTIFY v_data — the v_ prefix is the engine's", ""},
      {"adm", "", "NOTIFY v_jobs", "ERR sql: cannot NOTIFY v_jobs — the v_ prefix is the engine's", ""},
      {"adm", "", "NOTIFY v_logs", "ERR sql: cannot NOTIFY v_logs — the v_ prefix is the engine's", ""},
      {"usr", "", "NOTIFY v_sessions", "ERR sql: cannot NOTIFY v_sessions — the v_ prefix is the engine's", ""},
      {"adm", "", "NOTIFY orders, 'x'",
       "ERR sql: user channels live in a database — connect to one (admins: name one)", ""},
      {"usr", "", "NOTIFY orders, 'x'", "NOTIFY", ""},
      {"usr", "", "UNLISTEN never_listened", "UNLISTEN", ""},
      {"usr", "", "UNLISTEN *", "UNLISTEN", ""},
      {"usr", "", "LISTEN " + std::string(63, 'c'), "LISTEN", "u.app." + std::string(63, 'c')},
      {"usr", "", "LISTEN " + std::string(64, 'c'),
       "ERR sql: channel name is 64 bytes — at most 63 are allowed", ""},
      {"usr", "", "NOTIFY " + std::string(64, 'c') + ", 'x'",
       "ERR sql: channel name is 64 bytes — at most 63 are allowed", ""},
      {"usr", "", "NOTIFY v_" + std::string(62, 'c'),
       "ERR sql: channel name is 64 bytes — at most 63 are allowed", ""},
      {"usr", "", "NOTIFY orders, '" + std::string(8000, 'p') + "'", "NOTIFY", ""},
      {"usr", "", "NOTIFY orders, '" + std::string(8001, 'p') + "'",
       "ERR sql: NOTIFY payload is 8001 bytes — at most 8000 are allowed", ""},
  };
  for (const auto& c : cases) {
    Session& s = n.session(c.user, c.db);
    EXPECT_EQ(answer(s, c.stmt), c.want) << c.user << ": " << c.stmt;
    auto& got = n.notifierOf(s).listened;
    // Refusals, NOTIFY and UNLISTEN must all leave the notifier without a channel.
    if (c.listened.empty()) {
      EXPECT_TRUE(got.empty()) << c.stmt;
    } else {
      // Exactly one entry is required, so registering a second channel would fail the case. The
      // assertion also guards the begin() below.
      ASSERT_EQ(got.size(), 1u) << c.stmt;
      EXPECT_EQ(got.begin()->first, c.listened) << c.stmt;
    }
  }
}

// The notifier's and the bus's refusals are the answer unchanged.
TEST(Listen, NotifierRefusalAnsweredUnchanged) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  Session& s = n.session("usr");
  // The notifier's error passes through execListen as it is, so the answer carries no sql: prefix.
  n.notifierOf(s).Refuse = true;
  EXPECT_EQ(answer(s, "LISTEN orders"), "ERR bus: refused");

  bus::Bus tiny(1);
  busNotifier bn(tiny);
  s.Notifier = &bn;
  s.Bus = &tiny;
  ASSERT_OK(bn.Listen("u.app.first", "first"));  // the only channel this bus holds
  // one_more resolves to u.app.one_more, a second channel on a bus limited to one, so the error
  // comes from the bus through busNotifier.
  EXPECT_EQ(answer(s, "LISTEN one_more"), "ERR " + bus::ErrTooManyChannels.message());
}

// A console session has neither bus nor notifier.
TEST(Listen, ConsoleSession) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  Session& s = n.session("usr");
  s.Notifier = nullptr;
  s.Bus = nullptr;
  EXPECT_EQ(answer(s, "LISTEN orders"),
            "ERR sql: LISTEN needs a pg-wire connection — this transport cannot carry a live stream");
  EXPECT_EQ(answer(s, "NOTIFY orders, 'x'"), "ERR sql: NOTIFY is not available on this connection");
  // UNLISTEN succeeds without a notifier because there is nothing to drop, whereas LISTEN and
  // NOTIFY are refused.
  EXPECT_EQ(answer(s, "UNLISTEN *"), "UNLISTEN");
  EXPECT_EQ(answer(s, "UNLISTEN orders"), "UNLISTEN");
}

// User channels are per database; the notifying connection hears itself; UNLISTEN stops
// delivery; an absent payload is empty.
TEST(Listen, UserChannelsOverTheBus) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  // Four notifiers are four separate subscriptions on the same node bus, so any isolation seen
  // below comes from the channel names alone.
  busNotifier a(n.bus), a2(n.bus), b(n.bus), adm(n.bus);
  Session& sa = n.session("usr");
  Session& sa2 = n.session("own");
  Session& sb = n.session("other");
  // The admin names db2, so its orders becomes u.db2.orders, the channel that other listens to.
  Session& sadm = n.session("adm", "db2");
  sa.Notifier = &a;
  sa2.Notifier = &a2;
  sb.Notifier = &b;
  sadm.Notifier = &adm;
  for (Session* s : {&sa, &sa2, &sb, &sadm}) ASSERT_EQ(answer(*s, "LISTEN orders"), "LISTEN");

  EXPECT_EQ(answer(sa, "NOTIFY orders, 'x'"), "NOTIFY");
  // The channel name is folded to lower case, so Orders reaches the listeners of orders; without a
  // payload the event reads "orders:".
  EXPECT_EQ(answer(sa2, "NOTIFY Orders"), "NOTIFY");
  // Both events arrive in publishing order, and a receives the one it sent itself as well as the
  // one from a2.
  EXPECT_EQ(a.received(), (Strings{"orders:x", "orders:"}));
  EXPECT_EQ(a2.received(), (Strings{"orders:x", "orders:"}));
  EXPECT_TRUE(b.received().empty());
  EXPECT_TRUE(adm.received().empty());

  // The doubled quote in the literal reaches the listeners as a single one.
  EXPECT_EQ(answer(sb, "NOTIFY orders, 'it''s db2'"), "NOTIFY");
  EXPECT_EQ(b.received(), (Strings{"orders:it's db2"}));
  EXPECT_EQ(adm.received(), (Strings{"orders:it's db2"}));
  EXPECT_TRUE(a.received().empty());

  // Only a's own subscription changes; a2 listens to the same bus channel and still gets the next
  // event.
  EXPECT_EQ(answer(sa, "UNLISTEN orders"), "UNLISTEN");
  EXPECT_EQ(answer(sa2, "NOTIFY orders, 'y'"), "NOTIFY");
  EXPECT_TRUE(a.received().empty());
  EXPECT_EQ(a2.received(), (Strings{"orders:y"}));
}

// The engine's channels reach a listener under the name it wrote.
TEST(Listen, EngineChannelsOverTheBus) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  busNotifier un(n.bus), an(n.bus);
  Session& u = n.session("own");
  Session& a = n.session("adm");
  u.Notifier = &un;
  a.Notifier = &an;
  // The upper-case spelling is folded by the parser, so the events below are expected under v_ddl.
  ASSERT_EQ(answer(u, "LISTEN V_DDL"), "LISTEN");
  ASSERT_EQ(answer(u, "LISTEN v_data"), "LISTEN");
  ASSERT_EQ(answer(u, "LISTEN v_jobs"), "LISTEN");
  ASSERT_EQ(answer(a, "LISTEN v_logs"), "LISTEN");
  ASSERT_EQ(answer(a, "LISTEN v_sessions"), "LISTEN");

  // The DDL notice comes from the statement itself, while the data and job events are published by
  // hand on the channels of app.
  ASSERT_EQ(answer(u, "CREATE TABLE m (v DOUBLE)"), "CREATE TABLE");
  n.bus.Publish(bus::Data("app"), "{\"m\":1}");
  n.bus.Publish(bus::Jobs("app"), "job");
  // A notice for db2 goes to v_ddl.db2, which nobody here listens to; the count of three below
  // proves that it stays out.
  n.bus.Publish(bus::DDL("db2"), "elsewhere");
  // The log line and the connection registered next are what put events on v_logs and v_sessions.
  n.ops.Info("hello");
  uint64_t id = n.conns.Register("pg", "own", "app", "127.0.0.1:5");
  (void)id;

  auto got = un.received();
  // The count is asserted before indexing, and the order of the three follows publication across
  // channels because they share one queue.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with("v_ddl:{\"stmt\":")) << got[0];
  EXPECT_EQ(got[1], "v_data:{\"m\":1}");
  EXPECT_EQ(got[2], "v_jobs:job");
  auto adm = an.received();
  // Two events and no more: the admin listens only to the node channels, so nothing published for
  // app may show up here.
  ASSERT_EQ(adm.size(), 2u);
  EXPECT_TRUE(adm[0].starts_with("v_logs:")) << adm[0];
  EXPECT_NE(adm[0].find("hello"), std::string::npos);
  EXPECT_TRUE(adm[1].starts_with("v_sessions:")) << adm[1];
}

// NOTIFY is not held back by an open transaction, aborted or not.
TEST(Listen, NotifyInsideTransactionIsDelivered) {
  TestNode n;
  ASSERT_TRUE(n.ok());
  busNotifier bn(n.bus);
  Session& s = n.session("usr");
  s.Notifier = &bn;
  ASSERT_EQ(answer(s, "LISTEN orders"), "LISTEN");
  // The transaction is set directly instead of through BEGIN, which lets the test switch on its
  // aborted flag below.
  s.rowsTx = std::make_unique<rowsTx>();
  EXPECT_EQ(answer(s, "NOTIFY orders, 'in tx'"), "NOTIFY");
  s.rowsTx->aborted = true;
  EXPECT_EQ(answer(s, "NOTIFY orders, 'aborted tx'"), "NOTIFY");
  // Both statements are answered in an aborted transaction too. Listening again puts the name back
  // before the queue is read, so the two events already waiting are still delivered.
  EXPECT_EQ(answer(s, "UNLISTEN orders"), "UNLISTEN");
  EXPECT_EQ(answer(s, "LISTEN orders"), "LISTEN");
  s.AbortOpenTx();
  // Ending the transaction takes back neither event, and the first read happens only now, so both
  // payloads appear in order.
  EXPECT_EQ(bn.received(), (Strings{"orders:in tx", "orders:aborted tx"}));
  EXPECT_TRUE(s.rowsTx == nullptr);
}

}  // namespace
}  // namespace vorn::sql
