// Data notices on v_data.<db> and the store's debug lines in node.log: the services an open
// database publishes through.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "obs/obs.h"

namespace vorn::dbm {
namespace {

// Fixture with one open database and a subscriber already listening on that database's channel
// before any note is made. Members are destroyed in reverse order, so the bus outlives the manager
// and the database that were given its address.
class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = mustManager(root_.path);
    m_->SetBus(&bus_);
    ASSERT_OK(m_->Create("d"));
    db_ = *m_->Open("d");
    sub_ = bus_.Subscribe();
    ASSERT_OK(bus_.Listen(sub_.ID, bus::Data("d")));
  }
  // Events until none arrives for a while (the coalescing period is 250 ms).
  std::vector<bus::Event> drain() {
    // The first event may take up to 5 s, each later one 1 s. An empty result therefore costs five
    // seconds, and a full one ends a second after its last event, about four periods, so a stray
    // event from a following period is caught too.
    std::vector<bus::Event> out;
    bus::Event ev;
    while (sub_.Events->PopFor(ev, std::chrono::milliseconds(out.empty() ? 5000 : 1000))) out.push_back(ev);
    return out;
  }

  bus::Bus bus_;
  tempRoot root_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<DB> db_;
  bus::Subscription sub_;
};

TEST_F(NoticesTest, NotesWithinOnePeriodBecomeOneEventPerTable) {
  db_->NoteData("t", 2);
  db_->NoteData("u", 1);
  db_->NoteData("t", 3);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  // Keyed by table because the order of the two events is not part of what is checked.
  std::map<std::string, std::string> byTable;
  for (const auto& ev : events) {
    EXPECT_EQ(ev.Channel, "v_data.d");
    auto doc = nlohmann::json::parse(ev.Payload);
    byTable[doc["table"].get<std::string>()] = ev.Payload;
  }
  // The two notes for t add up: 2 + 3 = 5.
  EXPECT_EQ(byTable["t"], "{\"table\":\"t\",\"rows\":5}");
  EXPECT_EQ(byTable["u"], "{\"table\":\"u\",\"rows\":1}");

  // A later note starts a new period.
  db_->NoteData("t", 4);
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  // 4 rather than 9: the count starts again from zero once it has been published.
  EXPECT_EQ(events[0].Payload, "{\"table\":\"t\",\"rows\":4}");
}

TEST_F(NoticesTest, PayloadIsValidJSONForAnyTableName) {
  // The explicit length passes exactly eight bytes, the last of them 0xff, which is not valid
  // UTF-8.
  db_->NoteData(std::string("a\"b\\c\x01\n\xff", 8), 1);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Payload, "{\"table\":\"a\\\"b\\\\c\\u0001\\n\\ufffd\",\"rows\":1}");
  EXPECT_TRUE(nlohmann::json::accept(events[0].Payload));
}

TEST_F(NoticesTest, ZeroRowsOrNoBusPublishNothingAndArmNoTimer) {
  db_->NoteData("t", 0);
  EXPECT_FALSE(DBTesting::noticeTimerStarted(*db_));
  ASSERT_OK(m_->Create("quiet"));
  m_->SetBus(nullptr);
  auto quiet = *m_->Open("quiet");
  quiet->NoteData("t", 5);
  EXPECT_FALSE(DBTesting::noticeTimerStarted(*quiet));
  bus::Event ev;
  // 600 ms covers two periods. The subscription hears only d, so this wait checks the zero-row
  // note; for quiet the timer check above is the evidence.
  EXPECT_FALSE(sub_.Events->PopFor(ev, std::chrono::milliseconds(600)));
}

TEST_F(NoticesTest, DropPublishesWhatIsPendingAndNothingAfter) {
  db_->NoteData("t", 7);
  ASSERT_OK(m_->Drop("d"));
  // db_ keeps the object alive after the drop, so this call must be harmless and must add neither
  // a second event nor to the 7.
  db_->NoteData("t", 1);  // a session still holding the dropped database
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Payload, "{\"table\":\"t\",\"rows\":7}");
}

TEST_F(NoticesTest, ManyWritersSumExactly) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 1000; k++) db_->NoteData(i % 2 == 0 ? "even" : "odd", 1);
    });
  }
  for (auto& th : threads) th.join();
  // The writers may span several periods, so rows are summed over all events: four threads of 1000
  // notes for each name.
  std::map<std::string, int64_t> sums;
  for (const auto& ev : drain()) {
    auto doc = nlohmann::json::parse(ev.Payload);
    sums[doc["table"].get<std::string>()] += doc["rows"].get<int64_t>();
  }
  EXPECT_EQ(sums["even"], 4000);
  EXPECT_EQ(sums["odd"], 4000);
}

TEST(DebugSink, StoreDebugLinesReachNodeLog) {
  tempRoot root;
  obs::Log log(100);
  ASSERT_OK(log.ToFile(root.path + "/node.log"));
  auto m = mustManager(root.path);
  m->SetOps(&log);
  ASSERT_OK(m->Create("sink"));
  auto db = *m->Open("sink");
  auto t = db->Cat().CreateTable("m", false, 0, {floatCol("v")});
  ASSERT_OK(t);
  ASSERT_OK(db->Store().Append({t->ID, "e", 1000, false, {{t->Channels[0].ID, record::Value::OfF64(1)}}}));
  ASSERT_OK(db->Store().MergeNow());

  std::istringstream lines(readAll(root.path + "/node.log"));
  std::string line, found;
  while (std::getline(lines, line)) {
    // Keeps the last matching line.
    if (line.find("engine sink: merge: ") != std::string::npos) found = line;
  }
  ASSERT_FALSE(found.empty()) << readAll(root.path + "/node.log");
  // "2026-01-02T03:04:05.678Z DEBUG engine sink: merge: gen ..."
  ASSERT_GT(found.size(), 24u);
  EXPECT_EQ(found[4], '-');
  EXPECT_EQ(found[10], 'T');
  EXPECT_EQ(found[23], 'Z');
  // The timestamp fills the first 24 characters, indexes 0 to 23, so the level starts at 24 with
  // its leading space.
  EXPECT_EQ(found.substr(24, 27), " DEBUG engine sink: merge: ");
  auto tail = log.Tail(0);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().Level, "DEBUG");
  EXPECT_EQ(tail.back().Msg.rfind("engine sink: merge: gen ", 0), 0u);
}

// After a power loss the newest log can end in zero bytes that were never written: the
// database still opens with every batch, and the cut is reported as a WARN line.
TEST(WarnSink, ZeroFilledLogTailIsCutAndReported) {
  tempRoot root;
  // Kept outside the block because the second manager's read needs the ids after the first is
  // gone.
  uint32_t table = 0, chan = 0;
  {
    auto m = mustManager(root.path);
    ASSERT_OK(m->Create("z"));
    auto db = *m->Open("z");
    auto t = db->Cat().CreateTable("m", false, 0, {floatCol("v")});
    ASSERT_OK(t);
    table = t->ID;
    chan = t->Channels[0].ID;
    for (int i = 0; i < 5; i++) {
      ASSERT_OK(db->Store().Append({table, "e" + std::to_string(i), 1000 + i, false,
                                      {{chan, record::Value::OfF64(i)}}}));
    }
    ASSERT_OK(m->Close());
  }
  std::string newest;
  // The greatest path is taken as the newest log, which relies on the log names sorting in order
  // of age.
  for (const auto& e : std::filesystem::directory_iterator(root.path + "/dbs/z/wal")) {
    if (newest.empty() || e.path().string() > newest) newest = e.path().string();
  }
  ASSERT_FALSE(newest.empty());
  {
    // The inner block closes the stream, so the zeros are written out before the database opens
    // again.
    std::ofstream f(newest, std::ios::binary | std::ios::app);
    f << std::string(4096, '\0');
  }

  obs::Log log(100);
  auto m = mustManager(root.path);
  // Attached before Open, since the cut happens while the log is read back there.
  m->SetOps(&log);
  auto db = m->Open("z");
  ASSERT_OK(db);
  auto latest = (*db)->Store().LatestByEntity(table, chan);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->size(), 5u);
  bool warned = false;
  for (const auto& e : log.Tail(0)) {
    if (e.Level == "WARN" && e.Msg.rfind("engine z: wal: ", 0) == 0 &&
        e.Msg.find("cut 4096 bytes") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace vorn::dbm
