// The window's log under a user locale with a decimal comma: the numbers
// stay in the command line's "C" form, the start date follows the user.
// Run with LC_ALL naming such a locale; skipped when none is installed.

#include <langinfo.h>
#include <locale.h>

#include <QRegularExpression>
#include <QTest>

#include "gui/application.h"
#include "gui/testing/window_fixture.h"

namespace corvex::gui {
namespace {

using corvex::testing::ReadText;
using testing::TempDir;
using testing::WindowFixture;

// The decimal point of the locale the environment names.
std::string UserDecimalPoint() {
  locale_t user = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return "";
  std::string point = ::nl_langinfo_l(RADIXCHAR, user);
  ::freelocale(user);
  return point;
}

class LocaleTest : public QObject {
  Q_OBJECT

 private slots:
  void checkPassLogUnderADecimalCommaLocale() {
    if (UserDecimalPoint() != ",") QSKIP("no locale with a decimal comma in the environment");
    TempDir tables;
    QVERIFY(testing::WriteTableWithOrphanMemo(tables.path(), "Notes"));
    WindowFixture fixture;
    QVERIFY(fixture.ready());
    fixture.CheckDirectory(tables.path());
    const QString log =
        QString::fromStdString(ReadText(fixture.window().state().LogInfo.LogFileName));
    QVERIFY2(log.contains(QRegularExpression("These blocks account for [0-9]+\\.[0-9]{2}% ")),
             qPrintable(log));
    // The start date keeps the user's format, whose separator is no "/".
    QRegularExpressionMatch started = QRegularExpression("Started on ([^ ]+) at").match(log);
    QVERIFY(started.hasMatch());
    QVERIFY2(!started.captured(1).contains('/'), qPrintable(log));
  }
};

}  // namespace
}  // namespace corvex::gui

int main(int argc, char** argv) {
  corvex::gui::Application app(argc, argv);
  corvex::gui::LocaleTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "locale_test.moc"
