/*
 * Answers modal dialogs in tests through an event filter on the whole application. Each Show of a
 * top-level QDialog is recorded in shown, and the next queued Answer is posted to run once the
 * dialog's own event loop is running; when the queue is empty, a reject is posted instead. Answers
 * are taken strictly in queue order, so they must be queued before the code that shows the
 * dialogs. The Press, TypePassword, KeepPassword and SaveAs helpers first check the dialog's class
 * and reject a dialog of any other class, so each exec() still returns even when the order is
 * wrong.
 */
#include "gui/testing/modal_answers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include "gui/password_dialog.h"

namespace corvex::gui::testing {

// qApp must exist before this object is made; the filter sees the events of every object in the
// application.
ModalAnswers::ModalAnswers() { qApp->installEventFilter(this); }

ModalAnswers::~ModalAnswers() { qApp->removeEventFilter(this); }

ModalAnswers& ModalAnswers::Then(Answer answer) {
  answers_.push_back(std::move(answer));
  return *this;
}

ModalAnswers& ModalAnswers::Press(QMessageBox::StandardButton button) {
  return Then([button](QDialog* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (box == nullptr || box->button(button) == nullptr) {
      dialog->reject();
      return;
    }
    box->button(button)->click();
  });
}

ModalAnswers& ModalAnswers::TypePassword(const QString& text) {
  return Then([text](QDialog* dialog) {
    auto* password = qobject_cast<TfrmPassword*>(dialog);
    if (password == nullptr) {
      dialog->reject();
      return;
    }
    password->txtPassword->setText(text);
    password->btnOK->click();
  });
}

ModalAnswers& ModalAnswers::KeepPassword() {
  return Then([](QDialog* dialog) {
    auto* password = qobject_cast<TfrmPassword*>(dialog);
    if (password == nullptr) {
      dialog->reject();
      return;
    }
    password->btnOK->click();
  });
}

ModalAnswers& ModalAnswers::SaveAs(const QString& path) {
  return Then([path](QDialog* dialog) {
    auto* files = qobject_cast<QFileDialog*>(dialog);
    if (files == nullptr) {
      dialog->reject();
      return;
    }
    files->selectFile(path);
    static_cast<QDialog*>(files)->accept();  // public as a QDialog
  });
}

bool ModalAnswers::eventFilter(QObject* watched, QEvent* event) {
  auto* dialog = qobject_cast<QDialog*>(watched);
  // isWindow() keeps out QDialogs embedded as child widgets, which are shown without being modal
  // windows.
  if (event->type() == QEvent::Show && dialog != nullptr && dialog->isWindow()) {
    Shown seen;
    seen.title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      seen.text = box->text();
      seen.icon = box->icon();
      seen.buttons = box->standardButtons();
    } else if (auto* password = qobject_cast<TfrmPassword*>(dialog)) {
      seen.text = password->lblMessage->text();
    }
    shown.push_back(seen);
    Answer answer;
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    } else {
      ++unexpected;
      answer = [](QDialog* d) { d->reject(); };
    }
    // Answered from within the dialog's own event loop, once it runs.
    QPointer<QDialog> target(dialog);
    // With the dialog as the context object, the call is dropped if the dialog is destroyed first;
    // the QPointer checks again when the call runs.
    QTimer::singleShot(0, dialog, [target, answer] {
      if (target) answer(target);
    });
  }
  // The event is never consumed: the base returns false, and the dialog receives its Show as
  // usual.
  return QObject::eventFilter(watched, event);
}

}  // namespace corvex::gui::testing
