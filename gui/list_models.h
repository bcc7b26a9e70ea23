// Views of the run's lists for Qt's item views: the models read the run's
// vectors directly, and the entries' selection is the list box's selection.
#pragma once

#include <QAbstractListModel>
#include <QItemSelectionModel>
#include <QStyledItemDelegate>
#include <cstddef>
#include <functional>
#include <vector>

#include "run/run_state.h"

namespace corvex::gui {

// Data of list entries beside their text: how many leading characters are
// the verdict prefix.
inline constexpr int kPrefixLengthRole = Qt::UserRole + 1;

// Rows of a vector owned elsewhere; told of changes after they happened.
// `data` answers a row's roles (an invalid QVariant for a role it lacks).
class VectorListModel : public QAbstractListModel {
 public:
  VectorListModel(std::function<size_t()> size, std::function<QVariant(size_t, int)> data,
                  QObject* parent);

  int rowCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Rows `first` to `last` changed; `first` SIZE_MAX: the whole vector was
  // replaced.
  void Changed(size_t first, size_t last);
  void Changed(size_t row) { Changed(row, row); }

 private:
  std::function<size_t()> size_;
  std::function<QVariant(size_t, int)> data_;
};

// A run entry's roles: its text, its verdict prefix's length and, as its
// tooltip, the reasons the command line prints under it.
QVariant EntryData(const ListEntry& entry, int role);

// Writes every selection change through to ListEntry::selected, and shows
// the entries' selection when the passes change it.
class EntrySelectionModel : public QItemSelectionModel {
 public:
  EntrySelectionModel(QAbstractItemModel* model, std::vector<ListEntry>& entries);

  using QItemSelectionModel::select;
  void select(const QItemSelection& selection, SelectionFlags command) override;

  // Shows the selection of entries `first` to `last`; `first` SIZE_MAX:
  // every entry's.
  void Show(size_t first, size_t last);
  void Show(size_t row) { Show(row, row); }

 private:
  std::vector<ListEntry>& entries_;
  bool showing_ = false;
};

// Rows of a fixed height, as the designed list boxes have.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
  }

 private:
  int height_;
};

// Entries with the verdict in a column of its own: the prefixes differ in
// length, so in a proportional font the names would not line up.
class VerdictColumnDelegate : public FixedHeightDelegate {
 public:
  using FixedHeightDelegate::FixedHeightDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

  // Where the row's verdict and its name are drawn.
  QRect VerdictRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
  QRect NameRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;

 private:
  QRect TextRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

}  // namespace corvex::gui
