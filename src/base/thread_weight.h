// The scheduling weight of the node's bulk work: folds, compactions and line-protocol ingest
// run niced below statements and the logs' flushers, so that a strict commit waiting for a CPU
// is run first when both want one, while bulk work still takes every CPU nobody else wants.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace vorn {

// How far below the node's own niceness bulk work runs: a tenth of the weight, about.
inline constexpr int kBulkNice = 10;

// Lowers the calling thread to bulk work's weight for good (a thread cannot raise itself again
// without privilege); the threads it starts afterwards inherit it. A refusal of the system
// leaves the thread as it was.
void LowerToBulkWeight();

// Whether the calling thread runs below the node's own weight.
bool AtBulkWeight();

// Starts fn on a thread of the node's own weight even when the caller runs at bulk weight (a
// fold that opens the next log starts that log's flusher): such a thread is started for it by
// a helper thread that never lowers itself. Failing to start it is an error.
Result<std::thread> StartAtNodeWeight(std::function<void()> fn);

}  // namespace vorn
