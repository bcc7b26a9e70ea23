// The window's application object: the command line's locale rules, and the
// standard message box for an exception that escapes an event handler.
#pragma once

#include <QApplication>

namespace corvex::gui {

// The toolkit adopts the user's locale for every category when the
// application object is made; the log must hold the same bytes as the
// command line's, so only the date and time keep the user's conventions.
void UseCommandLineLocale();

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace corvex::gui
