// Test support of the time-series engine: the engine set of a node that serves time-series
// tables, for the sessions and servers that tests and benchmarks build.
#pragma once

#include "sql/sql.h"
#include "ts/ts.h"

namespace vorn::ts {

// The set serving the time-series engine (the rows and key/value kinds stay absent).
inline const sql::EngineSet& TestEngines() {
  static const sql::EngineSet set = [] {
    sql::EngineSet s;
    s.Serve("", &Engine());
    return s;
  }();
  return set;
}

// Lets s run statements on time-series tables.
inline void ServeTimeSeries(sql::Session& s) { s.Engines = &TestEngines(); }

}  // namespace vorn::ts
