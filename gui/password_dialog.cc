/*
 * Builds the table password dialog with fixed geometry and ends it only through done(), so exec()
 * returns kModalOk or kModalCancel rather than QDialog's own codes. OK copies the edit's text into
 * PasswordBuffer, and the Cancel button empties it. Nothing here clears the edit itself, so a
 * dialog shown again still holds the last text.
 */
#include "gui/password_dialog.h"

#include <QKeyEvent>

#include "crypt/password_verify.h"
#include "gui/fonts.h"

namespace corvex::gui {

TfrmPassword::TfrmPassword(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      btnOK(new QPushButton("&OK", this)),
      btnCancel(new QPushButton("&Cancel", this)),
      txtPassword(new QLineEdit(this)),
      lblPassword(new QLabel("Table Password", this)),
      lblMessage(new QLabel(this)) {
  setObjectName("frmPassword");
  btnOK->setObjectName("btnOK");
  btnCancel->setObjectName("btnCancel");
  txtPassword->setObjectName("txtPassword");
  lblPassword->setObjectName("lblPassword");
  lblMessage->setObjectName("lblMessage");

  setWindowTitle("Table Password");
  setFont(DesignFont(kSansSerifFamily, 11));
  setFixedSize(311, 157);
  setModal(true);

  lblMessage->setGeometry(15, 16, 281, 57);
  lblMessage->setWordWrap(true);
  // Plain text, so whatever the caller puts in the message is shown as written and never read as
  // markup.
  lblMessage->setTextFormat(Qt::PlainText);
  lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblPassword->move(9, 90);
  lblPassword->adjustSize();
  txtPassword->setGeometry(108, 86, 193, 21);
  txtPassword->setEchoMode(QLineEdit::Password);
  btnOK->setGeometry(55, 118, 81, 33);
  btnOK->setDefault(true);
  btnCancel->setGeometry(175, 118, 81, 33);
  // Not auto-default: giving Cancel the focus does not make it the default button, so Enter still
  // goes to btnOK through the dialog.
  btnCancel->setAutoDefault(false);
  setTabOrder(txtPassword, btnOK);
  setTabOrder(btnOK, btnCancel);

  connect(btnOK, &QPushButton::clicked, this, &TfrmPassword::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmPassword::btnCancelClick);
}

void TfrmPassword::btnOKClick() {
  FillPasswordBuffer(txtPassword->text().toStdString(), PasswordBuffer);
  done(kModalOk);
}

void TfrmPassword::btnCancelClick() {
  PasswordBuffer[0] = 0;
  done(kModalCancel);
}

// Without this override, QDialog's reject() would end with Rejected (0), which matches neither
// kModalOk nor kModalCancel.
void TfrmPassword::reject() { done(kModalCancel); }

void TfrmPassword::keyPressEvent(QKeyEvent* event) {
  // Only a bare Esc becomes a Cancel click. Every other key, Enter included, goes to QDialog,
  // which presses the default btnOK on Enter.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    btnCancel->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfrmPassword::showEvent(QShowEvent* event) {
  // Each showing starts in the edit, where the text of the last showing waits.
  txtPassword->setFocus();
  QDialog::showEvent(event);
}

}  // namespace corvex::gui
