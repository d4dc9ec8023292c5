/*
 * Cleans and lower-cases UTF-8 text with ICU. to_lower_unicode first passes its input through
 * utf8_lossy, then converts to UTF-16, maps the case there and converts back, falling back to the
 * cleaned text when ICU reports a failure.
 */
#include "text.hpp"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace lumaphore::identity::detail {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past at least one byte and sets c negative for an ill-formed sequence, so
    // bad input cannot stall the loop; a lone FF between "a" and "b" becomes one U+FFFD between
    // them.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::string clean = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, clean.data(), static_cast<int32_t>(clean.size()), &status);
  // The sizing call above reports a buffer overflow by design, and ICU functions return at once
  // when status already holds a failure, so it is reset before the real call.
  status = U_ZERO_ERROR;
  std::vector<UChar> source(static_cast<size_t>(units) + 1);
  u_strFromUTF8(source.data(), units + 1, &units, clean.data(), static_cast<int32_t>(clean.size()),
                &status);
  if (U_FAILURE(status)) return clean;
  // Lower-casing can grow a text (at most three units per unit).
  std::vector<UChar> lowered(static_cast<size_t>(units) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_units = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                       source.data(), units, "", &status);
  if (U_FAILURE(status)) return clean;
  std::string out;
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
  out.resize(static_cast<size_t>(bytes));
  status = U_ZERO_ERROR;
  // The capacity leaves no room for a terminator, which ICU reports as a warning, not a failure.
  u_strToUTF8(out.data(), bytes, &bytes, lowered.data(), lowered_units,
              &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return clean;
  return out;
}

}  // namespace lumaphore::identity::detail
