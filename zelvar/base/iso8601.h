#pragma once
// Calendar arithmetic without time zones or the C library's time_t: the UTC seconds of a civil
// date, and the ISO 8601 date-times that JSON services write.

#include <cstdint>
#include <string_view>

namespace zelvar {

// UTC seconds of a proleptic Gregorian date and time, for any year certificates or services use.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)"; digits of
// the fraction beyond milliseconds are dropped. ValueError for any other text or a field out of
// range.
int64_t parse_iso8601_ms(std::string_view text);

} // namespace zelvar
