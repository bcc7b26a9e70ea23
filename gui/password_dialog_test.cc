/*
 * Runs the password dialog through exec() with a ModalAnswers answer that sets the edit's text and
 * ends the dialog in one of five ways. It then checks the returned code, PasswordBuffer up to its
 * zero, the edit's text and that the dialog is hidden. A second test checks the fixed look and
 * that the edit holds the focus once the dialog is shown.
 */
#include "gui/password_dialog.h"

#include <QSignalSpy>
#include <QTest>
#include <cstring>

#include "gui/testing/gui_tests.h"
#include "gui/testing/modal_answers.h"

namespace corvex::gui {
namespace {

using testing::ModalAnswers;

enum class Action { kOkButton, kEnter, kCancelButton, kEsc, kCloseBox };

class PasswordDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void answers_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("buffer");  // PasswordBuffer afterwards, up to its zero
    const int ok = TfrmPassword::kModalOk;
    const int cancel = TfrmPassword::kModalCancel;
    QTest::newRow("25 characters keep the first 20")
        << "abcdefghijklmnopqrstuvwxy" << int(Action::kOkButton) << ok
        << QByteArray("abcdefghijklmnopqrst");
    QTest::newRow("20 characters stay whole") << "ABCDEFGHIJKLMNOPQRST" << int(Action::kOkButton)
                                              << ok << QByteArray("ABCDEFGHIJKLMNOPQRST");
    QTest::newRow("OK with an empty box") << "" << int(Action::kOkButton) << ok << QByteArray();
    QTest::newRow("Enter presses OK")
        << "harrier7" << int(Action::kEnter) << ok << QByteArray("harrier7");
    QTest::newRow("Latin-1 characters as single bytes")
        << QString::fromUtf8("K\xc3\xa9y") << int(Action::kOkButton) << ok << QByteArray("K\xe9y");
    QTest::newRow("Cancel empties the buffer")
        << "harrier7" << int(Action::kCancelButton) << cancel << QByteArray();
    QTest::newRow("Esc is Cancel") << "harrier7" << int(Action::kEsc) << cancel << QByteArray();
    QTest::newRow("the close box leaves the buffer")
        << "harrier7" << int(Action::kCloseBox) << cancel << QByteArray("earlier");
  }

  void answers() {
    QFETCH(QString, typed);
    QFETCH(int, action);
    QFETCH(int, result);
    QFETCH(QByteArray, buffer);

    TfrmPassword dialog(nullptr);
    // The 'z' fill behind the zero of "earlier" leaves byte 20 non-zero before the run. The
    // byte-20 check after OK therefore proves that the dialog wrote the terminator, and the
    // close-box row can see the old buffer still in place.
    std::memset(dialog.PasswordBuffer, 'z', sizeof dialog.PasswordBuffer);
    std::strcpy(dialog.PasswordBuffer, "earlier");
    ModalAnswers answers;
    answers.Then([&](QDialog*) {
      dialog.txtPassword->setFocus();
      dialog.txtPassword->setText(typed);
      switch (static_cast<Action>(action)) {
        case Action::kOkButton:
          dialog.btnOK->click();
          break;
        case Action::kEnter:
          // QLineEdit lets Return go on to the dialog, which presses its default button, btnOK.
          QTest::keyClick(dialog.txtPassword, Qt::Key_Return);
          break;
        case Action::kCancelButton:
          dialog.btnCancel->click();
          break;
        case Action::kEsc:
          QTest::keyClick(dialog.txtPassword, Qt::Key_Escape);
          break;
        case Action::kCloseBox:
          // close() goes through QDialog's close handling to the reject() override, which returns
          // kModalCancel and leaves the buffer alone.
          dialog.close();
          break;
      }
    });
    QCOMPARE(dialog.exec(), result);
    // The queued answer was taken, so the dialog's Show event was seen by the filter.
    QVERIFY(answers.done());
    QCOMPARE(QByteArray(dialog.PasswordBuffer), buffer);
    // After Cancel, byte 20 may still hold the 'z' fill, so only the OK rows test it.
    if (result == TfrmPassword::kModalOk) QCOMPARE(dialog.PasswordBuffer[20], '\0');
    // The box is never cleared: the next table's dialog shows the same text.
    QCOMPARE(dialog.txtPassword->text(), typed);
    QVERIFY(dialog.isHidden());
  }

  void theEditIsMaskedAndFirstInTabOrder() {
    TfrmPassword dialog(nullptr);
    QCOMPARE(dialog.txtPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.windowTitle(), QString("Table Password"));
    QCOMPARE(dialog.size(), QSize(311, 157));
    QVERIFY(dialog.btnOK->isDefault());
    ModalAnswers answers;
    QWidget* focused = nullptr;
    answers.Then([&](QDialog* shown) {
      // Read inside exec(), after showEvent has put the focus in the edit.
      focused = shown->focusWidget();
      dialog.btnCancel->click();
    });
    dialog.exec();
    QCOMPARE(focused, static_cast<QWidget*>(dialog.txtPassword));
  }
};

}  // namespace

namespace testing {
int RunPasswordDialogTests(int argc, char** argv) {
  PasswordDialogTest test;
  return QTest::qExec(&test, argc, argv);
}
}  // namespace testing

}  // namespace corvex::gui

#include "password_dialog_test.moc"
