#pragma once

// A small bitmap face for the test picture's captions.

namespace lumaphore::dev_stack {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Whether the pixel (column, row) of `c` is lit; lower case draws as upper
// case and a character without a glyph as "?".
bool glyph_pixel(char c, int column, int row);

}  // namespace lumaphore::dev_stack
