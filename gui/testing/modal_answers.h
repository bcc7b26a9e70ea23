// Answers the dialogs the window opens modally (message boxes, the password
// dialog, the save dialog), in the order they appear, the way a user would:
// each answer gets the next dialog shown and presses one of its buttons.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>

namespace corvex::gui::testing {

// What a dialog showed: its title, text and icon (message boxes).
struct Shown {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

class ModalAnswers : public QObject {
 public:
  using Answer = std::function<void(QDialog*)>;

  ModalAnswers();
  ~ModalAnswers() override;

  ModalAnswers& Then(Answer answer);

  // Message boxes: press `button`.
  ModalAnswers& Press(QMessageBox::StandardButton button);
  // The password dialog: replace the box's text with `text` and press OK;
  // or press OK on the text the box still holds.
  ModalAnswers& TypePassword(const QString& text);
  ModalAnswers& KeepPassword();
  // The save dialog: choose `path`.
  ModalAnswers& SaveAs(const QString& path);

  // Every dialog shown, answered or not, in order.
  std::vector<Shown> shown;
  // Dialogs shown after the answers ran out; they are closed.
  int unexpected = 0;
  bool done() const { return answers_.empty(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::deque<Answer> answers_;
};

}  // namespace corvex::gui::testing
