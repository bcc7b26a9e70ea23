#include "gui/fonts.h"

#include <QStringList>

namespace corvex::gui {

QFont DesignFont(const char* family, int pixels) {
  QFont font(family);
  // Where a designed face is missing, both fall back to one face that keeps
  // Arial's metrics, so controls side by side look alike and texts keep the
  // widths the layout was drawn for.
  font.setFamilies(QStringList{family, kMetricFallbackFamily, "Arimo"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  return font;
}

}  // namespace corvex::gui
