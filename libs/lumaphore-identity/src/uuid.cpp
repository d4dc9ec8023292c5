/*
 * Makes random UUIDs and turns RFC 3339 date-times into UTC seconds since 1970 plus nanoseconds.
 * parse_rfc3339 checks fixed positions with digits, then reads an optional fraction and the zone,
 * and lets days_from_civil count the days.
 */
#include "lumaphore/identity/uuid.hpp"

#include "lumaphore/identity/crypto.hpp"

namespace lumaphore::identity {

Uuid random_uuid() {
  Uuid uuid;
  secure_random(uuid.bytes);
  // Fixes the version nibble to 4 and, in the next line, the two variant bits to binary 10, so
  // 0xFF becomes 0x4F and 0xBF; the other 122 bits stay random.
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

namespace {

// Counts years from March so that the leap day comes last. For 1970-01-01, y is 1969, era 4, yoe
// 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<UtcInstant, std::string> parse_rfc3339(std::string_view s) {
  const std::string bad = "invalid RFC 3339 date-time";
  int year, month, day, hour, minute, second;
  // The shortest valid form has 20 characters, as in 2024-01-01T00:00:00Z; the size test comes
  // before the fixed indexes it protects.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return Err{bad};
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return Err{bad};
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return Err{bad};
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" gives 200000000 + 50000000. After nine digits scale is 0, so further digits are
      // accepted and dropped.
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Err{bad};
  }
  if (pos >= s.size()) return Err{bad};
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Err{bad};
    }
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return Err{bad};
  }
  if (pos != s.size()) return Err{bad};
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time east of UTC is ahead, so the offset is subtracted: 10:00:00+02:00 is 08:00:00 UTC.
  // Second 60 lands on the first second of the next minute.
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UtcInstant{seconds, nanos};
}

}  // namespace lumaphore::identity
