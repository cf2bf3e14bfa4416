// The base package: errors as values, byte and varint primitives, CRC-32C, quoting, ASCII
// text helpers, Bloom filters, the JSON writer and the UUID text form.
#pragma once

#include "base/bloom.h"
#include "base/bytes.h"
#include "base/crc32c.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
