/*
 * Adapts the run's entry vectors to Qt views and draws their rows. VectorListModel reads the size
 * and each row through callbacks, so it keeps no copy, and Changed tells views when the vector has
 * changed. EntrySelectionModel copies the view's selection into each entry's selected flag, and
 * Show pushes those flags back, with showing_ stopping the copy-back meanwhile.
 * VerdictColumnDelegate splits each row's text at the prefix length into a verdict column and a
 * name column.
 */
#include "gui/list_models.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>
#include <cstring>

namespace corvex::gui {

VectorListModel::VectorListModel(std::function<size_t()> size,
                                 std::function<QVariant(size_t, int)> data, QObject* parent)
    : QAbstractListModel(parent), size_(std::move(size)), data_(std::move(data)) {}

int VectorListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: the children of any valid index are none.
  return parent.isValid() ? 0 : static_cast<int>(size_());
}

QVariant VectorListModel::data(const QModelIndex& index, int role) const {
  // The vector may have shrunk before the views were told, so a row past its current size yields
  // an empty value.
  if (!index.isValid() || static_cast<size_t>(index.row()) >= size_()) return {};
  return data_(static_cast<size_t>(index.row()), role);
}

QVariant EntryData(const ListEntry& entry, int role) {
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(entry.text());
    case kPrefixLengthRole:
      // The delegate and the test split the display text at this count: the text before it goes to
      // the verdict column, the rest to the name column.
      return static_cast<int>(std::strlen(entry.prefix()));
    case Qt::ToolTipRole: {
      // No tooltip for an entry without reasons; otherwise one line per reason.
      if (entry.reasons.empty()) return {};
      QStringList lines;
      for (const Reason& reason : entry.reasons) lines << QString::fromStdString(reason.text);
      return lines.join('\n');
    }
    default:
      return {};
  }
}

void VectorListModel::Changed(size_t first, size_t last) {
  // first == SIZE_MAX means the whole vector changed. Otherwise the range is clamped to the rows
  // that exist, and a first past the end signals nothing. Example: with 5 rows, Changed(3, 10)
  // signals rows 3 to 4.
  if (first == SIZE_MAX) {
    // The vector is already replaced; the views only need to start over.
    beginResetModel();
    endResetModel();
  } else if (first < size_()) {
    last = std::min(last, size_() - 1);
    emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(last)),
                     {Qt::DisplayRole});
  }
}

EntrySelectionModel::EntrySelectionModel(QAbstractItemModel* model, std::vector<ListEntry>& entries)
    : QItemSelectionModel(model, model), entries_(entries) {}

void EntrySelectionModel::select(const QItemSelection& selection, SelectionFlags command) {
  QItemSelectionModel::select(selection, command);
  // During Show the entries already hold the wanted flags; copying back after its Deselect step
  // would clear flags of rows still to be reselected.
  if (showing_) return;
  // Bounded by both the vector and the model, so neither is indexed past its end when they differ
  // in size.
  const size_t rows = std::min(entries_.size(), static_cast<size_t>(model()->rowCount()));
  for (size_t i = 0; i < rows; ++i) {
    entries_[i].selected = isSelected(model()->index(static_cast<int>(i), 0));
  }
}

void EntrySelectionModel::Show(size_t first, size_t last) {
  const size_t rows = std::min(entries_.size(), static_cast<size_t>(model()->rowCount()));
  const bool all = first == SIZE_MAX;
  if (all) first = 0, last = rows;
  // Example: with 10 rows, Show(2, 4) covers rows 2 to 4, so last becomes 5. A full show covers
  // rows 0 to rows.
  last = std::min(last + (all ? 0 : 1), rows);  // one past the end
  // One range a run of selected entries: a selection made of one range an
  // entry is slow to change.
  QItemSelection shown;
  // Example: selected entries 1, 2, 3 and 5 give the two ranges 1–3 and 5–5.
  for (size_t i = first; i < last;) {
    if (!entries_[i].selected) {
      ++i;
      continue;
    }
    const size_t run = i;
    while (i < last && entries_[i].selected) ++i;
    shown.select(model()->index(static_cast<int>(run), 0),
                 model()->index(static_cast<int>(i - 1), 0));
  }
  showing_ = true;
  if (all) {
    select(shown, QItemSelectionModel::ClearAndSelect);
  } else if (first < last) {
    // Only the shown range is cleared and then refilled, so the selection of rows outside it stays
    // as it was.
    select(QItemSelection(model()->index(static_cast<int>(first), 0),
                          model()->index(static_cast<int>(last - 1), 0)),
           QItemSelectionModel::Deselect);
    select(shown, QItemSelectionModel::Select);
  }
  showing_ = false;
}

namespace {

// The widest verdict with the space after it: where every name begins.
int NameColumn(const QFontMetrics& metrics) {
  int widest = 0;
  // Every verdict is measured, not just the row's own, so all rows put their names at the same x.
  for (const Verdict verdict : kShownVerdicts) {
    widest = std::max(widest,
                      metrics.horizontalAdvance(QString(VerdictPrefix(verdict)).trimmed() + "  "));
  }
  return widest;
}

}  // namespace

QRect VerdictColumnDelegate::TextRect(const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
  // The margin the style keeps around an item's text when it draws it itself.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, opt.widget) + 1;
  return style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget)
      .adjusted(margin, 0, -margin, 0);
}

QRect VerdictColumnDelegate::VerdictRect(const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  QRect rect = TextRect(option, index);
  rect.setWidth(NameColumn(option.fontMetrics));
  return rect;
}

QRect VerdictColumnDelegate::NameRect(const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  return TextRect(option, index).adjusted(NameColumn(option.fontMetrics), 0, 0, 0);
}

void VerdictColumnDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QString text = opt.text;
  const int prefix_length = index.data(kPrefixLengthRole).toInt();
  const QRect verdict = VerdictRect(option, index);
  const QRect name = NameRect(option, index);
  // The style draws the row without its text: background, selection, focus.
  opt.text.clear();
  const QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

  // Picks the same palette group the style would use for this state: disabled, active window or
  // inactive window.
  const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                     : (opt.state & QStyle::State_Active) ? QPalette::Active
                                                                          : QPalette::Inactive;
  const QPalette::ColorRole role =
      (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
  painter->save();
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color(group, role));
  const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  // The prefix is drawn trimmed in the verdict column, and the rest is drawn untrimmed in the name
  // column.
  painter->drawText(verdict, flags, text.left(prefix_length).trimmed());
  painter->drawText(name, flags, text.mid(prefix_length));
  painter->restore();
}

}  // namespace corvex::gui
