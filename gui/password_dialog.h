// The table password dialog: a message naming the table, a masked edit, OK
// and Cancel. It only collects the text; the check pass verifies it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace corvex::gui {

class TfrmPassword : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kModalOk = 1;
  static constexpr int kModalCancel = 2;

  explicit TfrmPassword(QWidget* parent);

  // The accepted password: at most 20 single-byte (Latin-1) characters,
  // zero-terminated; byte 20 is 0 after OK.
  char PasswordBuffer[21] = {};

  QPushButton* btnOK;
  QPushButton* btnCancel;
  QLineEdit* txtPassword;
  QLabel* lblPassword;
  QLabel* lblMessage;

  // The close box and Esc end the dialog as Cancel; only Esc goes through
  // the Cancel button (and its clearing of the buffer).
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void btnOKClick();
  void btnCancelClick();
};

}  // namespace corvex::gui
