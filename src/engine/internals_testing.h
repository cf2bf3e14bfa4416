// The engine's internals for its own tests and for the benchmarks in bench/ that lay out
// store directories by hand: part ids and buckets, and the concrete store. The node's
// packages see only engine.h.
#pragma once

#include "engine/engine.h"
#include "engine/part_ids.h"
#include "engine/store.h"
