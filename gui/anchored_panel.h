// A panel laid out at a designed size whose children keep their distances
// to the edges they are anchored to when the panel grows.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

namespace corvex::gui {

class AnchoredPanel : public QWidget {
 public:
  enum Anchor { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };

  AnchoredPanel(QSize design_size, QWidget* parent);

  // Puts `child` at `design_rect` of the designed panel. A child anchored to
  // both sides of an axis stretches along it; anchored to the far side only,
  // it moves with that side.
  void Place(QWidget* child, QRect design_rect, int anchors = kLeft | kTop);
  // An auto-sized child (a label) at `origin` with its own preferred size,
  // taken again whenever the panel arranges its children: the font a child
  // ends up with is only known once the panel sits in its window.
  void PlaceAutoSized(QWidget* child, QPoint origin, int anchors = kLeft | kTop);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Item {
    QPointer<QWidget> child;
    QRect rect;
    int anchors;
    bool auto_sized = false;
  };
  void Arrange(const Item& item);

  QSize design_size_;
  std::vector<Item> items_;
};

}  // namespace corvex::gui
