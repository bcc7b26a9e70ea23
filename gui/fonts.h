// The designed fonts, falling back to the platform's sans-serif face when
// the named face is not installed.
#pragma once

#include <QFont>

namespace corvex::gui {

inline constexpr char kArialFamily[] = "Arial";
inline constexpr char kSansSerifFamily[] = "MS Sans Serif";
inline constexpr char kMetricFallbackFamily[] = "Liberation Sans";

// `family` at a character height of `pixels`.
QFont DesignFont(const char* family, int pixels);

}  // namespace corvex::gui
