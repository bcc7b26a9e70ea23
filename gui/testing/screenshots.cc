// Walks the window through a run on the tables in DIR and saves a PNG of
// each page and dialog to OUT, for reviewing the look (scripts/screenshots.sh
// runs it under Xvfb).
//   corvex_gui_screens DIR OUT

#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "gui/application.h"
#include "gui/main_window.h"
#include "gui/testing/modal_answers.h"

namespace {

bool Save(QWidget* widget, const QString& path) {
  QCoreApplication::processEvents();
  bool saved = widget->grab().save(path, "PNG");
  std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  corvex::gui::Application app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvex_gui_screens DIR OUT\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QDir out(QString::fromLocal8Bit(argv[2]));
  corvex::gui::TForm1 window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  bool ok = Save(&window, out.filePath("1-intro.png"));

  window.bIntroNext->click();
  window.eSelectDir->setText(dir);
  window.chkLimitLogfile->click();
  ok &= Save(&window, out.filePath("2-select-dir.png"));

  corvex::gui::testing::ModalAnswers answers;
  int passwords = 0;
  auto type = [&](const char* password) {
    return [&, password](QDialog* dialog) {
      if (passwords++ == 0) ok &= Save(dialog, out.filePath("4-password.png"));
      auto* form = qobject_cast<corvex::gui::TfrmPassword*>(dialog);
      form->txtPassword->setText(password);
      form->btnOK->click();
    };
  };
  // The samples' encrypted tables, in list order.
  answers.Then(type("harrier7")).Then(type("Kestrel-42"));
  window.bSelectDirNext->click();
  ok &= Save(&window, out.filePath("3-result.png"));
  ok &= answers.unexpected == 0;

  // The fix: the first backup offer is saved as a picture and declined; the
  // questions after it are declined too (a dialog without an answer is
  // closed, which says No), and the closing notice is closed.
  answers.Then([&](QDialog* dialog) {
    ok &= Save(dialog, out.filePath("5-backup-question.png"));
    qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::No)->click();
  });
  window.bFixFiles->click();
  ok &= Save(&window, out.filePath("6-fixed.png"));
  return ok ? 0 : 1;
}
