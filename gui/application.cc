#include "gui/application.h"

#include <QMessageBox>
#include <clocale>
#include <exception>

namespace corvex::gui {

void UseCommandLineLocale() {
  std::setlocale(LC_ALL, "C");
  std::setlocale(LC_TIME, "");
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  UseCommandLineLocale();
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    // The window carries on, as it does after any failed handler.
    QMessageBox::critical(activeWindow(), "Corvex", QString::fromLocal8Bit(e.what()));
  }
  return false;
}

}  // namespace corvex::gui
