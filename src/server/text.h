// Text forms shared by the servers: the float text of result cells and of messages, bytes in
// hexadecimal, client input quoted and cut, and durations written with unit suffixes for log
// lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::server {

// Room FormatFloatG needs.
inline constexpr size_t kFloatTextMax = 32;

// The shortest decimal that reads back as the same double, in exponent form ("1e+06",
// "1.234567e+06", "1e-05": at least two exponent digits) when the decimal exponent is below -4
// or at least 6 and in plain form otherwise ("123456", "0.0001", "-0"). The infinities are
// "Infinity" / "-Infinity" with pgInfinity (PostgreSQL's float text, the form clients parse)
// and "+Inf" / "-Inf" without; not-a-number is "NaN". Returns the length written to p.
size_t FormatFloatG(char* p, double v, bool pgInfinity);

// A float cell's text ("Infinity", "-Infinity", "NaN" for the special values).
void AppendFloatText(std::string& out, double v);
// A float in messages (%g): "+Inf", "-Inf", "NaN" for the special values.
void AppendFloatG(std::string& out, double v);
std::string FloatG(double v);

// Quote of at most the first max bytes of s (cut at a character boundary), with "…" after the
// closing quote when something was left out: for messages that quote client input of any length.
std::string QuoteCut(std::string_view s, size_t max);

// "\x" followed by two lowercase hexadecimal digits per byte.
void AppendBytesHex(std::string& out, std::string_view b);

// A duration in milliseconds with unit suffixes, largest unit first: 0s, 250ms, 1.5s, 42s,
// 3m7s, 2m3.004s, 1h0m5s.
std::string FormatDurationMs(int64_t ms);

}  // namespace vorn::server
