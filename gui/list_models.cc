#include "gui/list_models.h"

namespace corvex::gui {

VectorListModel::VectorListModel(std::function<size_t()> size, std::function<QString(size_t)> text,
                                 QObject* parent)
    : QAbstractListModel(parent), size_(std::move(size)), text_(std::move(text)) {}

int VectorListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(size_());
}

QVariant VectorListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || static_cast<size_t>(index.row()) >= size_()) {
    return {};
  }
  return text_(static_cast<size_t>(index.row()));
}

void VectorListModel::Changed(size_t row) {
  if (row == SIZE_MAX) {
    // The vector is already replaced; the views only need to start over.
    beginResetModel();
    endResetModel();
  } else if (row < size_()) {
    QModelIndex at = index(static_cast<int>(row));
    emit dataChanged(at, at, {Qt::DisplayRole});
  }
}

EntrySelectionModel::EntrySelectionModel(QAbstractItemModel* model, std::vector<ListEntry>& entries)
    : QItemSelectionModel(model, model), entries_(entries) {}

void EntrySelectionModel::select(const QItemSelection& selection, SelectionFlags command) {
  QItemSelectionModel::select(selection, command);
  if (showing_) return;
  const size_t rows = std::min(entries_.size(), static_cast<size_t>(model()->rowCount()));
  for (size_t i = 0; i < rows; ++i) {
    entries_[i].selected = isSelected(model()->index(static_cast<int>(i), 0));
  }
}

void EntrySelectionModel::Show(size_t row) {
  showing_ = true;
  const size_t rows = std::min(entries_.size(), static_cast<size_t>(model()->rowCount()));
  if (row == SIZE_MAX) {
    QItemSelection shown;
    for (size_t i = 0; i < rows; ++i) {
      QModelIndex at = model()->index(static_cast<int>(i), 0);
      if (entries_[i].selected) shown.select(at, at);
    }
    select(shown, QItemSelectionModel::ClearAndSelect);
  } else if (row < rows) {
    select(model()->index(static_cast<int>(row), 0),
           entries_[row].selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
  }
  showing_ = false;
}

}  // namespace corvex::gui
