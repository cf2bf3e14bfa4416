// The unique-index sweeper: a periodic pass over the unique states of every open database
// that flushes and compacts their indexes and closes the states that were idle too long or,
// over the memory budget, the least recently used ones; a closed state reopens by recovery.
#include <algorithm>

#include "base/clock.h"
#include "dbm/dbm.h"
#include "dbm/side_index.h"

namespace vorn::dbm {

namespace {

// Remembers a state found usable in the first pass for the eviction pass. idx keeps the state
// alive once its mutex is released; db is a plain pointer that stays valid because the caller's
// span owns the database. last and bytes are samples and are not refreshed before eviction.
struct uniqCandidate {
  DB* db;
  uint32_t table;
  std::shared_ptr<detail::uniqIndex> idx;
  int64_t last;
  int64_t bytes;
};

}  // namespace

// Two passes: the first flushes, compacts and measures the usable states, the second evicts among
// them, least recently used first. Zero or less in idle, budget, flushBytes or maxRuns turns off
// that step. now is a parameter, so a caller can sweep as if time had passed.
UniqueMaintenance SweepUniqueIndexes(std::span<const std::shared_ptr<DB>> dbs, std::chrono::system_clock::time_point now,
                                     std::chrono::nanoseconds idle, int64_t budget, int64_t flushBytes, int maxRuns) {
  UniqueMaintenance m;
  std::vector<uniqCandidate> cands;
  std::vector<std::shared_ptr<uniqidx::Index>> ixs;
  for (const std::shared_ptr<DB>& db : dbs) {
    for (auto& [table, s] : db->uniq_.snapshot()) {
      ixs.clear();
      {
        // A state that is busy is left to a later sweep instead of being waited for, so its bytes
        // are missing from this pass's Resident.
        if (!s->mu.try_lock()) continue;
        bool usable = s->seeded && !s->gone && s->broken.empty();
        if (usable) {
          // Shared copies of the indexes let the flushes and compactions below run after the
          // unlock, without keeping the state's mutex from its other users.
          for (const detail::uniqCons& c : s->cons) ixs.push_back(c.ix);
        }
        s->mu.unlock();
        if (!usable) continue;
      }
      int64_t bytes = 0;
      for (const auto& ix : ixs) {
        if (flushBytes > 0 && ix->NeedsFlush(flushBytes)) {
          auto wrote = ix->Flush(0);
          if (!wrote.has_value()) {
            m.Errors++;
          } else if (*wrote) {
            m.Flushed++;
          }
        }
        if (maxRuns > 0) {
          auto merged = ix->Compact(maxRuns);
          if (!merged.has_value()) {
            m.Errors++;
          } else if (*merged) {
            m.Compacted++;
          }
        }
        bytes += ix->Resident();
      }
      m.Resident += bytes;
      cands.push_back(uniqCandidate{db.get(), table, s, s->lastUse.load(std::memory_order_relaxed), bytes});
    }
  }
  // Each eviction lowers m.Resident, so going oldest first spares the newer states once the total
  // fits. With states of 30, 40 and 50 bytes past the grace and a budget of 100, closing the first
  // leaves 90 and the other two stay.
  std::sort(cands.begin(), cands.end(), [](const uniqCandidate& a, const uniqCandidate& b) { return a.last < b.last; });
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t idleCut = nowNs - idle.count();
  // The grace applies to the budget only: without it, a table in steady use could be closed and
  // recovered again on sweep after sweep.
  const int64_t graceCut = nowNs - std::chrono::nanoseconds(std::chrono::seconds(5)).count();
  for (uniqCandidate& c : cands) {
    bool evict = (idle.count() > 0 && c.last < idleCut) || (budget > 0 && m.Resident > budget && c.last < graceCut);
    if (!evict) continue;
    detail::uniqIndex& s = *c.idx;
    // The mutex was free between the passes, so gone and pins have to be checked again under it.
    if (!s.mu.try_lock()) continue;
    // A write that enrolled the state and has not committed keeps it open.
    if (s.gone || s.pins.load(std::memory_order_acquire) != 0) {
      s.mu.unlock();
      continue;
    }
    bool flushed = true;
    for (const detail::uniqCons& k : s.cons) {
      if (Error err = k.ix->FlushAll(); !err.ok()) {
        m.Errors++;
        flushed = false;
      }
    }
    // One failed flush keeps the state registered and open. Otherwise it leaves the map first,
    // then gone marks it for those still holding a pointer, and only then do its indexes close.
    if (flushed && c.db->uniq_.eraseIf(c.table, &s)) {
      s.gone = true;
      for (const detail::uniqCons& k : s.cons) (void)k.ix->CloseAndWait();
      m.Evicted++;
      m.Resident -= c.bytes;
    }
    s.mu.unlock();
  }
  return m;
}

// Ticking at half the idle limit closes an idle state at most about half a limit late: 90 s gives
// 45 s. The clamp turns 1 ms into 100 ms and 10 minutes into 60 s. Without an idle limit the
// longest period is used.
std::chrono::nanoseconds UniqueSweepEvery(std::chrono::nanoseconds idle) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::seconds(60), kShortest = std::chrono::milliseconds(100);
  if (idle.count() <= 0) return kLongest;
  return std::clamp<std::chrono::nanoseconds>(idle / 2, kShortest, kLongest);
}

// Replaces a running sweeper, and a period of zero or less just leaves it stopped. The task uses
// this, so it has to be stopped before the manager's databases go away.
void Manager::StartUniqueSweeper(std::chrono::nanoseconds every, std::chrono::nanoseconds idle, int64_t budget,
                                 int64_t flushBytes, int maxRuns, std::function<void(const std::string&)> logf) {
  StopUniqueSweeper();
  if (every.count() <= 0) return;
  sweeper_ = std::jthread([this, every, idle, budget, flushBytes, maxRuns,
                           logf = std::move(logf)](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock l(mu);
        // The predicate is constantly false, so the wait ends on the timeout or at once on a stop
        // request; the comma drops its result and only the token decides. The first sweep
        // therefore comes one full period after the start.
        if (cv.wait_for(l, st, every, [] { return false; }), st.stop_requested()) return;
      }
      std::vector<std::shared_ptr<DB>> dbs = openSnapshot();
      UniqueMaintenance m = SweepUniqueIndexes(dbs, std::chrono::system_clock::now(), idle, budget, flushBytes, maxRuns);
      // Releases the databases before logging and the next wait, so the sleeping task does not
      // keep a closed one alive.
      dbs.clear();
      if (!logf) continue;
      if (m.Flushed > 0 || m.Compacted > 0 || m.Evicted > 0 || m.Errors > 0) {
        logf(fmt::format("unique index: flushed {}, compacted {}, closed {} idle/over-budget table index(es), {} "
                         "error(s); {} MiB resident",
                         m.Flushed, m.Compacted, m.Evicted, m.Errors, m.Resident >> 20));
      }
      // Tested apart from the report above, so the warning repeats on each tick that ends over
      // budget, even when nothing was flushed or closed.
      if (budget > 0 && m.Resident > budget) {
        logf(fmt::format("unique index: WARN {} MiB resident exceeds the {} MiB budget; the tables written in the "
                         "last minutes keep their indexes",
                         m.Resident >> 20, budget / 1048576));
      }
    }
  });
}

// Waits for a sweep in progress to finish, since the token is read only between sweeps. It must
// not be called from logf, where the thread would join itself. A second call finds nothing
// joinable and returns.
void Manager::StopUniqueSweeper() {
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  sweeper_.join();
}

}  // namespace vorn::dbm
