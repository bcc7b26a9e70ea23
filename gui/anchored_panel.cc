/*
 * Shifts or stretches each placed child by how far the panel's current size differs from its
 * designed size. Place and PlaceAutoSized record an item and arrange it at once. resizeEvent and
 * showEvent arrange every recorded item again, and an auto-sized item re-reads its child's size
 * hint each time.
 */
#include "gui/anchored_panel.h"

namespace corvex::gui {
namespace {

// One axis: the designed start and length, moved or stretched by `grow`.
void Follow(int grow, bool near, bool far, int* start, int* length) {
  // Example: designed width 400 and panel width 500 give a grow of 100. Anchored to both sides,
  // the length grows by 100; to the far side only, the start moves 100; otherwise nothing changes.
  if (near && far) {
    *length += grow;
  } else if (far) {
    *start += grow;
  }
}

}  // namespace

AnchoredPanel::AnchoredPanel(QSize design_size, QWidget* parent)
    : QWidget(parent), design_size_(design_size) {
  resize(design_size);
}

void AnchoredPanel::Place(QWidget* child, QRect design_rect, int anchors) {
  child->setParent(this);
  items_.push_back(Item{child, design_rect, anchors});
  Arrange(items_.back());
}

void AnchoredPanel::PlaceAutoSized(QWidget* child, QPoint origin, int anchors) {
  child->setParent(this);
  items_.push_back(Item{child, QRect(origin, QSize()), anchors, true});
  Arrange(items_.back());
}

void AnchoredPanel::resizeEvent(QResizeEvent* event) {
  for (const Item& item : items_) Arrange(item);
  QWidget::resizeEvent(event);
}

void AnchoredPanel::showEvent(QShowEvent* event) {
  for (const Item& item : items_) Arrange(item);
  QWidget::showEvent(event);
}

void AnchoredPanel::Arrange(const Item& item) {
  // The QPointer is null once the child is deleted, so such an item is skipped.
  if (!item.child) return;
  const QRect rect =
      item.auto_sized ? QRect(item.rect.topLeft(), item.child->sizeHint()) : item.rect;
  int x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
  Follow(width() - design_size_.width(), item.anchors & kLeft, item.anchors & kRight, &x, &w);
  Follow(height() - design_size_.height(), item.anchors & kTop, item.anchors & kBottom, &y, &h);
  item.child->setGeometry(x, y, w, h);
}

}  // namespace corvex::gui
