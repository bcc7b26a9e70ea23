// `corvex-gui [DIR]`: the wizard window; DIR fills the directory edit.

#include <QStringList>

#include "gui/application.h"
#include "gui/main_window.h"

int main(int argc, char** argv) {
  corvex::gui::Application app(argc, argv);
  corvex::gui::TForm1 form;
  QStringList args = app.arguments();
  if (args.size() > 1) form.eSelectDir->setText(args.at(1));
  form.show();
  return app.exec();
}
