// Runs the window's test classes under one application object, made as the
// program makes it.
#include "gui/application.h"
#include "gui/testing/gui_tests.h"

int main(int argc, char** argv) {
  corvex::gui::Application app(argc, argv);
  int status = 0;
  status |= corvex::gui::testing::RunPasswordDialogTests(argc, argv);
  status |= corvex::gui::testing::RunMainWindowTests(argc, argv);
  status |= corvex::gui::testing::RunLayoutTests(argc, argv);
  return status;
}
