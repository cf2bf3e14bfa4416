// The SQL core's names the time-series engine is written in: its result model and stream
// writer, its statement records, its literal typing and filters, and the engine interface.
#pragma once

#include "sql/sql.h"

namespace vorn::ts {

using sql::Bytes;
using sql::Cell;
using sql::ColBatch;
using sql::ColDef;
using sql::ColFilter;
using sql::ColForm;
using sql::ColVec;
using sql::Delete;
using sql::ErrCanceled;
using sql::ErrQueryMemory;
using sql::GeoFilter;
using sql::geoPred;
using sql::resolveGeo;
using sql::Insert;
using sql::Lit;
using sql::litNull;
using sql::litNum;
using sql::litStr;
using sql::OidBool;
using sql::OidBytea;
using sql::OidFloat8;
using sql::OidInt8;
using sql::OidText;
using sql::Result;
using sql::ResultCol;
using sql::Row;
using sql::RowEncoder;
using sql::RowSink;
using sql::SelCol;
using sql::Select;
using sql::Statement;
using sql::Update;
using sql::appendVal;
using sql::approxRowBytes;
using sql::autoAddColumn;
using sql::autoColumnSpec;
using sql::bindFilters;
using sql::boundFilter;
using sql::cancelFn;
using sql::cellVal;
using sql::cmpCell;
using sql::cellValInto;
using sql::execCtx;
using sql::filterHit;
using sql::formOfOID;
using sql::formOfVal;
using sql::litBytes;
using sql::litValue;
using sql::overBudget;
using sql::paginate;
using sql::reverse;
using sql::streamBatchRows;
using sql::streamWriter;
using sql::truncInt;
using sql::tsMillis;

}  // namespace vorn::ts
