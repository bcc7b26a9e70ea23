// What a person sees of the window's layout: texts that fit their boxes,
// one face for the buttons, verdicts in a column, reasons as tooltips. Run
// at the normal scale and again at 125 %.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>

#include "gui/list_models.h"
#include "gui/password_dialog.h"
#include "gui/testing/gui_tests.h"
#include "gui/testing/window_fixture.h"
#include "passes/password_steps.h"

namespace corvex::gui {
namespace {

using testing::TempDir;
using testing::WindowFixture;
using testing::WriteNotATable;
using testing::WriteTable;

// "&&" stands for a literal ampersand and a single "&" marks a mnemonic, so doubled ones are
// parked as \x01 before the rest are removed. Example: "Save && &Quit" becomes "Save & Quit".
QString Plain(const QString& text) {
  QString plain = text;
  plain.replace("&&", "\x01").remove('&').replace("\x01", "&");
  return plain;
}

// One line for each label, button or check box under `root` whose text does
// not fit the room its box gives it.
QStringList ClippedTexts(QWidget* root) {
  QStringList clipped;
  // Lays the text out inside `room` with the widget's own font and flags; any part of the
  // resulting bounding box outside `room` counts as clipped, and the line reports both rectangles.
  auto check = [&](QWidget* w, const QString& text, const QRect& room, int flags) {
    const QFontMetrics metrics(w->font());
    const QRect need = metrics.boundingRect(room, flags, text);
    if (!room.contains(need)) {
      clipped << QString("%1: '%2' needs %3x%4 at %5,%6, has %7x%8 at %9,%10")
                     .arg(w->objectName(), text)
                     .arg(need.width())
                     .arg(need.height())
                     .arg(need.x())
                     .arg(need.y())
                     .arg(room.width())
                     .arg(room.height())
                     .arg(room.x())
                     .arg(room.y());
    }
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // Widgets hidden relative to the root, such as those on other pages, are not measured.
    if (!w->isVisibleTo(root)) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      const int wrap = label->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine;
      check(w, label->text(), label->contentsRect(), int(label->alignment()) | wrap);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      // A button's room is the contents rectangle its style gives for an option built from that
      // button, and the text is measured without mnemonic ampersands because they are not drawn.
      QStyleOptionButton option;
      option.initFrom(button);
      option.text = Plain(button->text());
      const bool box = qobject_cast<QCheckBox*>(w) != nullptr;
      const QRect room = button->style()->subElementRect(
          box ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
      check(w, option.text, room, Qt::AlignCenter | Qt::TextSingleLine);
    }
  }
  return clipped;
}

class LayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Qt Test runs init and cleanup around each test function, so every test gets a fresh window.
    fixture_ = std::make_unique<WindowFixture>();
    QVERIFY(fixture_->ready());
  }
  void cleanup() { fixture_.reset(); }

  void everyPageShowsItsTextsWhole() {
    TForm1& w = fixture_->window();
    for (QWidget* page : {w.tsIntro, w.tsSelectDir, w.tsFixTables}) {
      w.PageControl1->setCurrentWidget(page);
      // Lets the page switch's pending events run before the texts are measured.
      QCoreApplication::processEvents();
      const QStringList clipped = ClippedTexts(&w);
      QVERIFY2(clipped.isEmpty(), qPrintable(page->objectName() + ": " + clipped.join("; ")));
    }
  }

  void passwordDialogShowsItsTextsWhole_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("short name") << "A.KVF";
    // The prompt includes the table name, so a long name checks that the message box still holds
    // the whole text.
    QTest::newRow("long name") << "CUSTOMER_ADDRESSES_2026.KVF";
  }
  void passwordDialogShowsItsTextsWhole() {
    QFETCH(QString, name);
    TfrmPassword dialog(nullptr);
    dialog.lblMessage->setText(QString::fromStdString(PasswordPromptText(name.toStdString())));
    dialog.show();
    // Measuring waits until the dialog is on screen, when its fonts and geometry are final.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QStringList clipped = ClippedTexts(&dialog);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
  }

  void buttonsSideBySideShareOneFace() {
    TForm1& w = fixture_->window();
    for (auto [quit, other] :
         {std::pair{w.bQuit, w.bIntroNext}, std::pair{w.bSelectDirQuit, w.bSelectDirNext},
          std::pair{w.bFixTablesQuit, w.bFixTablesPrev}}) {
      // QFontInfo reports the face actually resolved, so the comparison still holds when a
      // designed face falls back.
      QCOMPARE(QFontInfo(other->font()).family(), QFontInfo(quit->font()).family());
    }
    // Each keeps its designed size.
    QCOMPARE(w.bQuit->font().pixelSize(), 13);
    QCOMPARE(w.bIntroNext->font().pixelSize(), 11);
  }

  void verdictsStandInAColumnAndReasonsInTooltips() {
    TempDir dir;
    QVERIFY(WriteTable(dir.path() + "/Good.kvf"));
    QVERIFY(WriteNotATable(dir.path() + "/notes.kvf"));
    // Three tables of different kinds, so the list has rows with different verdicts to line up.
    QVERIFY(WriteTable(dir.path() + "/Torn.kvf", "", true));
    fixture_->CheckDirectory(dir.path());
    TForm1& w = fixture_->window();
    QAbstractItemModel* model = w.lbFixFiles->model();
    QCOMPARE(model->rowCount(), 3);
    auto* delegate = dynamic_cast<VerdictColumnDelegate*>(w.lbFixFiles->itemDelegate());
    QVERIFY(delegate != nullptr);
    QStyleOptionViewItem option;
    option.initFrom(w.lbFixFiles);
    const QFontMetrics metrics(w.lbFixFiles->font());
    // The first row's name edge is the reference; every later row must start its name at the same
    // x, which is what makes the names a column.
    int name_x = -1;
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      option.rect = w.lbFixFiles->visualRect(index);
      const QRect verdict = delegate->VerdictRect(option, index);
      const QRect name = delegate->NameRect(option, index);
      if (row == 0) name_x = name.left();
      QCOMPARE(name.left(), name_x);
      const QString text = index.data().toString();
      const QString prefix = text.left(index.data(kPrefixLengthRole).toInt()).trimmed();
      // The trimmed verdict must be narrower than the gap from the verdict's start to the name's
      // start, so the two never touch.
      QVERIFY(metrics.horizontalAdvance(prefix) < name.left() - verdict.left());
    }
    // The torn table is selected for its size; the valid one has no reasons.
    QCOMPARE(model->index(0, 0).data().toString(), QString("VALID     GOOD.KVF"));
    // A row with no reasons has no tooltip value at all, not an empty string.
    QVERIFY(!model->index(0, 0).data(Qt::ToolTipRole).isValid());
    const QString tip = model->index(2, 0).data(Qt::ToolTipRole).toString();
    const std::vector<Reason>& reasons = w.state().FixFiles[2].reasons;
    QVERIFY(!reasons.empty());
    // The tooltip holds one line per reason, in the reasons' order.
    QCOMPARE(tip.split('\n').size(), static_cast<qsizetype>(reasons.size()));
    QCOMPARE(tip.split('\n').first(), QString::fromStdString(reasons.front().text));
  }

 private:
  std::unique_ptr<WindowFixture> fixture_;
};

}  // namespace

namespace testing {
int RunLayoutTests(int argc, char** argv) {
  LayoutTest test;
  // qExec runs every private slot as a test and returns 0 only when all pass.
  return QTest::qExec(&test, argc, argv);
}
}  // namespace testing

}  // namespace corvex::gui

#include "layout_test.moc"
