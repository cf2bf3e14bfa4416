// Publication throughput of the node bus with 1,000 subscribers: one channel all of them
// listen to (fan-out), one channel per subscriber (the usual shape: many databases' data
// channels, each with its own listener), and channels nobody listens to. Two reader threads
// drain the queues while the publishers run, as connections would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bus/bus.h"

namespace vorn::bus {
namespace {

constexpr std::string_view kPayload =
    R"({"db":"sensors","tables":{"readings":{"rows":128,"bytes":8192}},"ts":1766131200000})";

struct Readers {
  Readers(Bus& b, int subscribers, bool ownChannel) : bus(b) {
    for (int i = 0; i < subscribers; i++) {
      Subscription s = bus.Subscribe();
      (void)bus.Listen(s.ID, ownChannel ? Data("db" + std::to_string(i)) : std::string("v_logs"));
      subs.push_back(s);
    }
    for (int t = 0; t < 2; t++) {
      threads.emplace_back([this, t](std::stop_token st) {
        Event ev;
        while (!st.stop_requested()) {
          bool any = false;
          for (size_t i = size_t(t); i < subs.size(); i += 2) {
            while (subs[i].Events->TryPop(ev)) {
              delivered.fetch_add(1, std::memory_order_relaxed);
              any = true;
            }
          }
          if (!any) std::this_thread::yield();
        }
      });
    }
  }
  ~Readers() {
    for (auto& t : threads) t.request_stop();
    threads.clear();
    for (auto& s : subs) bus.Unsubscribe(s.ID);
  }
  Bus& bus;
  std::vector<Subscription> subs;
  std::vector<std::jthread> threads;
  std::atomic<int64_t> delivered{0};
};

std::vector<std::string> names(int n, bool listened) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(listened ? Data("db" + std::to_string(i)) : "idle" + std::to_string(i));
  return out;
}

Bus* sharedBus;
Readers* sharedReaders;

void setUp(int subscribers, bool ownChannel) {
  sharedBus = new Bus();
  sharedReaders = new Readers(*sharedBus, subscribers, ownChannel);
}

void tearDown(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  state.counters["delivered/s"] =
      benchmark::Counter(double(sharedReaders->delivered.load()), benchmark::Counter::kIsRate);
  delete sharedReaders;
  delete sharedBus;
}

// Every publication goes to all 1,000 subscribers of one channel.
void BM_PublishFanout(benchmark::State& state) {
  if (state.thread_index() == 0) setUp(int(state.range(0)), false);
  for (auto _ : state) sharedBus->Publish("v_logs", kPayload);
  state.SetItemsProcessed(state.iterations());
  tearDown(state);
}
BENCHMARK(BM_PublishFanout)->Arg(1000)->UseRealTime();

// 1,000 subscribers, each on its own channel; publications go round the 1,000 channels.
void BM_PublishSpread(benchmark::State& state) {
  if (state.thread_index() == 0) setUp(int(state.range(0)), true);
  std::vector<std::string> chans = names(int(state.range(0)), true);
  size_t i = size_t(state.thread_index()) * 7;
  for (auto _ : state) {
    sharedBus->Publish(chans[i], kPayload);
    if (++i == chans.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  tearDown(state);
}
BENCHMARK(BM_PublishSpread)->Arg(1000)->UseRealTime()->Threads(1)->Threads(4);

// 1,000 subscribers on their own channels while publications go to 1,000 other channels
// nobody listens to (the operations log and data notices with no console attached).
void BM_PublishUnlistened(benchmark::State& state) {
  if (state.thread_index() == 0) setUp(int(state.range(0)), true);
  std::vector<std::string> chans = names(int(state.range(0)), false);
  size_t i = 0;
  for (auto _ : state) {
    sharedBus->Publish(chans[i], kPayload);
    if (++i == chans.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  tearDown(state);
}
BENCHMARK(BM_PublishUnlistened)->Arg(1000)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace vorn::bus
