// The window's test classes, each run by the shared test main.
#pragma once

namespace corvex::gui::testing {

int RunPasswordDialogTests(int argc, char** argv);
int RunMainWindowTests(int argc, char** argv);
int RunLayoutTests(int argc, char** argv);

}  // namespace corvex::gui::testing
