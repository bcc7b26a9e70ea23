// `corvex-gui [DIR]`: the wizard window; DIR fills the directory edit.
// --help and --version are answered without a window, before the toolkit
// looks for a display.

#include <QStringList>
#include <cstdio>
#include <cstring>

#include "gui/application.h"
#include "gui/main_window.h"
#include "run/version.h"

namespace {

constexpr int kExitUsage = 16;  // as the command line's

void PrintUsage(std::FILE* out) {
  std::fputs(
      "Usage: corvex-gui [OPTIONS] [DIR]\n"
      "The window of corvex: checks the table files (*.kvf) and memo files (*.KVB)\n"
      "of a directory and fixes the tables that need it. DIR, when given, fills in\n"
      "the directory.\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  -V,--version                Print the version and exit\n"
      "  --                          End the options: DIR may start with -\n"
      "\n"
      "The toolkit's own options (-platform, -style, ...) are taken too. The\n"
      "command line is corvex(1).\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvex-gui %s\n", corvex::kProgramVersion);
      return 0;
    }
  }
  corvex::gui::Application app(argc, argv);
  // What is left once the toolkit has taken its own options.
  QStringList args = app.arguments();
  args.removeFirst();
  const bool ended = !args.isEmpty() && args.first() == "--";
  if (ended) args.removeFirst();
  if (!ended && !args.isEmpty() && args.first().startsWith('-')) {
    std::fprintf(stderr, "corvex-gui: unknown option '%s'\n", args.first().toLocal8Bit().data());
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (args.size() > 1) {
    std::fprintf(stderr, "corvex-gui: unexpected argument '%s'\n", args.at(1).toLocal8Bit().data());
    PrintUsage(stderr);
    return kExitUsage;
  }
  corvex::gui::TForm1 form;
  if (!args.isEmpty()) form.eSelectDir->setText(args.first());
  form.show();
  return app.exec();
}
