// Bulk weight through the thread's niceness (per thread on Linux), and the helper thread that
// starts threads of the node's own weight on behalf of lowered ones: niceness is inherited by
// new threads and an unprivileged thread can lower it but never raise it again.
#include "base/thread_weight.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <utility>

#include "base/mutex.h"

namespace vorn {
namespace {

// The calling thread's niceness (PRIO_PROCESS 0 names the calling thread on Linux).
int ownNice() {
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? n : 0;
}

// The node's own niceness: read by the first thread that asks, before any thread lowers
// itself (lowering asks first).
int nodeNice() {
  static const int n = ownNice();
  return n;
}

Result<std::thread> startHere(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Starts threads for callers at bulk weight. Made (and so at the node's weight) by the first
// thread that lowers itself, just before it does; never destroyed, since threads may start
// while the process exits.
class nodeWeightStarter {
 public:
  static nodeWeightStarter* Get() {
    static nodeWeightStarter* s = [] {
      auto* st = new nodeWeightStarter();
      try {
        std::thread([st] { st->run(); }).detach();
      } catch (const std::exception&) {
        delete st;
        return static_cast<nodeWeightStarter*>(nullptr);
      }
      return st;
    }();
    return s;
  }

  Result<std::thread> Start(std::function<void()> fn) {
    std::promise<Result<std::thread>> started;
    std::future<Result<std::thread>> got = started.get_future();
    {
      MutexLock l(mu_);
      todo_.push_back(request{std::move(fn), &started});
    }
    cv_.notify_one();
    return got.get();
  }

 private:
  struct request {
    std::function<void()> fn;
    std::promise<Result<std::thread>>* started;
  };

  void run() {
    for (;;) {
      request r;
      {
        UniqueLock l(mu_);
        cv_.wait(l.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !todo_.empty(); });
        r = std::move(todo_.front());
        todo_.pop_front();
      }
      r.started->set_value(startHere(std::move(r.fn)));
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<request> todo_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void LowerToBulkWeight() {
  const int node = nodeNice();
  if (ownNice() >= node + kBulkNice) return;
  (void)nodeWeightStarter::Get();
  ::setpriority(PRIO_PROCESS, 0, std::min(node + kBulkNice, 19));
}

bool AtBulkWeight() { return ownNice() > nodeNice(); }

Result<std::thread> StartAtNodeWeight(std::function<void()> fn) {
  if (AtBulkWeight()) {
    if (nodeWeightStarter* s = nodeWeightStarter::Get()) return s->Start(std::move(fn));
  }
  return startHere(std::move(fn));
}

}  // namespace vorn
