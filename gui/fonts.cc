#include "gui/fonts.h"

namespace corvex::gui {

QFont DesignFont(const char* family, int pixels) {
  QFont font(family);
  // Where the face is missing, font matching picks the platform's sans-serif
  // face (or a metric-compatible one) instead of any face at all.
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  return font;
}

}  // namespace corvex::gui
