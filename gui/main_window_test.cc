/*
 * Qt Test suite that drives the wizard window the way a user would and checks what it shows, asks
 * and writes. Each test slot gets a fresh window from a WindowFixture, writes table files into
 * temporary directories, queues the answers to the modal dialogs on a ModalAnswers before the
 * action that opens them, and then compares the list texts, the selection, the run state and the
 * log file. Each slot ending in _data feeds its namesake one row per run. RunMainWindowTests runs
 * the whole class under QTest::qExec.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "gui/testing/gui_tests.h"
#include "gui/testing/modal_answers.h"
#include "gui/testing/window_fixture.h"
#include "testing/table_writer.h"

namespace corvex::gui {
namespace {

using corvex::testing::ReadText;
using testing::ModalAnswers;
using testing::TempDir;
using testing::WindowFixture;
using testing::WriteNotATable;
using testing::WriteTable;

// The password Secret.kvf is written with and then typed into the password dialog;
// passwordCancelledOrWrong changes only the case of its first letter to get a wrong password.
constexpr char kSecret[] = "Kestrel-42";

// Good.kvf valid, notes.kvf no table, Secret.kvf encrypted, Torn.kvf torn.
void WriteMixedDirectory(const std::string& dir) {
  WriteTable(dir + "/Good.kvf");
  WriteNotATable(dir + "/notes.kvf");
  WriteTable(dir + "/Secret.kvf", kSecret);
  WriteTable(dir + "/Torn.kvf", "", true);
}

// The verdicts expected in list order after the mixed directory is checked with the right
// password; the torn table has no verdict prefix and is the one row the check selects (row 3).
const QStringList kMixedVerdicts = {"VALID     GOOD.KVF", "INVALID KVF NOTES.KVF",
                                    "VALID     SECRET.KVF", "TORN.KVF"};

// QTest runs each private slot as one test, calling init before it and cleanup after it.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // A new fixture per test, so no page, list or option carries over; the test fails at once if the
  // fixture could not build its window.
  void init() {
    fixture_ = std::make_unique<WindowFixture>();
    QVERIFY(fixture_->ready());
  }
  void cleanup() { fixture_.reset(); }

  // Fix starts disabled, the log button hidden, the log limit unchecked with its box disabled at
  // 1000000, progress at 0..0 with step 1, and the log file named inside the fixture's working
  // directory.
  void startUpState() {
    TForm1& w = fixture_->window();
    QCOMPARE(w.PageControl1->currentWidget(), w.tsIntro);
    QCOMPARE(w.windowTitle(), QString("Ovindrale Database Table Repair Utility ver 1.6"));
    QCOMPARE(w.minimumSize(), QSize(523, 397));
    QVERIFY(!w.bFixFiles->isEnabled());
    QVERIFY(w.bViewLogfile->isHidden());
    QVERIFY(!w.chkLimitLogfile->isChecked());
    QVERIFY(!w.eLogfileSize->isEnabled());
    QCOMPARE(w.eLogfileSize->text(), QString("1000000"));
    QVERIFY(!w.cbClearOptionBits->isChecked());
    QCOMPARE(w.progress().minimum, 0u);
    QCOMPARE(w.progress().maximum, 0u);
    QCOMPARE(w.progress().step, 1u);
    QCOMPARE(w.FileListBox1->model()->rowCount(), 0);
    QVERIFY(w.frmPassword->isHidden());
    QCOMPARE(w.state().LogInfo.LogFileName, fixture_->work().path() + "/corvex.log");
    // The start mask lists nothing even where the working directory has tables.
    WriteTable(fixture_->work() / "Here.kvf");
    QCOMPARE(w.FileListBox1->model()->rowCount(), 0);
  }

  // Asking for less than the minimum size leaves the window at 523x397; growing it by 100x50 moves
  // Next right by 100 and grows the memo by the whole 100x50.
  void windowCannotShrink() {
    TForm1& w = fixture_->window();
    w.resize(300, 200);
    QCOMPARE(w.size(), QSize(523, 397));
    // Anchored controls follow the edges when the window grows.
    const QRect next_before = w.bIntroNext->geometry();
    const QRect memo_before = w.Memo1->geometry();
    w.resize(623, 447);
    QCOMPARE(w.bIntroNext->geometry(), next_before.translated(100, 0));
    QCOMPARE(w.Memo1->geometry().size(), memo_before.size() + QSize(100, 50));
  }

  // in_dir is in case-insensitive name order, while maskRules writes c.Kvf, a.kvf and B.KVF in
  // another order, so the list is sorted, matches the extension in any case, and leaves out d.txt,
  // the dot-prefixed file and the directory named sub.kvf.
  void maskRules_data() {
    QTest::addColumn<QString>("text");  // "D" stands for the table directory
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("files");
    const QStringList in_dir = {"a.kvf", "B.KVF", "c.Kvf"};
    QTest::newRow("directory") << "D"
                               << "D/*.kvf" << in_dir;
    QTest::newRow("directory with its separator") << "D/"
                                                  << "D/*.kvf" << in_dir;
    // An empty box gives a bare "*.kvf" mask, which lists the working directory, where only W.kvf
    // is written.
    QTest::newRow("empty text: the start-up directory") << ""
                                                        << "*.kvf" << QStringList{"W.kvf"};
    // A directory that does not exist still yields its mask, but no file.
    QTest::newRow("missing directory") << "D/none"
                                       << "D/none/*.kvf" << QStringList{};
  }

  void maskRules() {
    QFETCH(QString, text);
    QFETCH(QString, mask);
    QFETCH(QStringList, files);
    TempDir tables;
    const QString dir = QString::fromStdString(tables.path());
    for (const char* name : {"c.Kvf", "a.kvf", "B.KVF", "d.txt", ".hidden.kvf"}) {
      WriteTable(tables / name);
    }
    std::filesystem::create_directory(tables / "sub.kvf");
    WriteTable(fixture_->work() / "W.kvf");
    TForm1& w = fixture_->window();
    w.bIntroNext->click();
    // One character at a time, as typed, after a change to start from.
    QTest::keyClick(w.eSelectDir, Qt::Key_X);
    QTest::keyClick(w.eSelectDir, Qt::Key_Backspace);
    // "D" becomes the temporary directory; in the empty row nothing is typed, so the mask comes
    // from the Backspace that emptied the box.
    QTest::keyClicks(w.eSelectDir, QString(text).replace("D", dir));
    QCOMPARE(w.fileMask(), QString(mask).replace("D", dir));
    QStringList listed;
    // Both the run state's FileList and the view's row count are checked, so the model has to
    // follow the state.
    for (const std::string& name : w.state().FileList) listed << QString::fromStdString(name);
    QCOMPARE(listed, files);
    QCOMPARE(w.FileListBox1->model()->rowCount(), files.size());
  }

  // Second.kvf appears after the first read; "dir/" gives the same mask as "dir", so the list is
  // not read again and keeps one name, while going through another mask and back reads it again
  // and finds two. The box is set on the intro page, so its change handler does not need the
  // directory page to be shown.
  void listIsReadAgainOnlyWhenTheMaskChanges() {
    TempDir tables;
    WriteTable(tables / "First.kvf");
    TForm1& w = fixture_->window();
    w.eSelectDir->setText(QString::fromStdString(tables.path()));
    WriteTable(tables / "Second.kvf");
    w.eSelectDir->setText(QString::fromStdString(tables.path() + "/"));  // same mask
    QCOMPARE(w.state().FileList.size(), 1u);
    w.eSelectDir->setText(QString::fromStdString(tables.path() + "/x"));
    w.eSelectDir->setText(QString::fromStdString(tables.path()));
    QCOMPARE(w.state().FileList.size(), 2u);
  }

  void folderBrowser_data() {
    QTest::addColumn<bool>("choose");
    QTest::newRow("a folder chosen") << true;
    QTest::newRow("cancelled") << false;
  }

  // The browse dialog is answered from inside its own modal loop; a choice puts the folder into
  // the box and lists its one table, while a cancel leaves "/earlier" and an empty list.
  void folderBrowser() {
    QFETCH(bool, choose);
    TempDir tables;
    WriteTable(tables / "Good.kvf");
    const QString dir = QString::fromStdString(tables.path());
    TForm1& w = fixture_->window();
    w.bIntroNext->click();
    w.eSelectDir->setText("/earlier");
    QString title;
    bool folders_only = false;
    ModalAnswers answers;
    answers.Then([&](QDialog* dialog) {
      auto* files = qobject_cast<QFileDialog*>(dialog);
      title = files->windowTitle();
      folders_only = files->fileMode() == QFileDialog::Directory;
      if (!choose) {
        files->reject();
        return;
      }
      files->selectFile(dir);
      static_cast<QDialog*>(files)->accept();
    });
    w.bSelectDirBrowse->click();
    QVERIFY(answers.done());
    QCOMPARE(title, QString("KVF files location"));
    QVERIFY(folders_only);
    QCOMPARE(w.eSelectDir->text(), choose ? dir : QString("/earlier"));
    QCOMPARE(w.FileListBox1->model()->rowCount(), choose ? 1 : 0);
  }

  // Each row starts on a page, presses a button or key and expects the page afterwards and whether
  // terminating was sent; Esc ends the program from every page without changing it.
  void navigation_data() {
    QTest::addColumn<QString>("from");   // page object name
    QTest::addColumn<QString>("press");  // button object name, or "Enter" / "Esc"
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("ends");
    QTest::newRow("intro Next") << "tsIntro"
                                << "bIntroNext"
                                << "tsSelectDir" << false;
    QTest::newRow("intro Enter") << "tsIntro"
                                 << "Enter"
                                 << "tsSelectDir" << false;
    QTest::newRow("intro Esc") << "tsIntro"
                               << "Esc"
                               << "tsIntro" << true;
    QTest::newRow("intro Quit") << "tsIntro"
                                << "bQuit"
                                << "tsIntro" << true;
    QTest::newRow("directory Enter") << "tsSelectDir"
                                     << "Enter"
                                     << "tsFixTables" << false;
    QTest::newRow("directory Esc") << "tsSelectDir"
                                   << "Esc"
                                   << "tsSelectDir" << true;
    QTest::newRow("directory Quit") << "tsSelectDir"
                                    << "bSelectDirQuit"
                                    << "tsSelectDir" << true;
    QTest::newRow("result Previous") << "tsFixTables"
                                     << "bFixTablesPrev"
                                     << "tsSelectDir" << false;
    // With no table found Fix is disabled, so Enter on the result page neither moves nor ends.
    QTest::newRow("result Enter, Fix disabled") << "tsFixTables"
                                                << "Enter"
                                                << "tsFixTables" << false;
    QTest::newRow("result Esc") << "tsFixTables"
                                << "Esc"
                                << "tsFixTables" << true;
    QTest::newRow("result Quit") << "tsFixTables"
                                 << "bFixTablesQuit"
                                 << "tsFixTables" << true;
  }

  // An empty directory is set first, so reaching the result page runs a pass over no tables and
  // asks nothing.
  void navigation() {
    QFETCH(QString, from);
    QFETCH(QString, press);
    QFETCH(QString, to);
    QFETCH(bool, ends);
    TempDir empty;
    TForm1& w = fixture_->window();
    if (from != "tsIntro") w.bIntroNext->click();
    w.eSelectDir->setText(QString::fromStdString(empty.path()));
    if (from == "tsFixTables") w.bSelectDirNext->click();
    QCOMPARE(w.PageControl1->currentWidget()->objectName(), from);
    QSignalSpy ending(&w, &TForm1::terminating);
    // Keys go to whichever widget has focus, so Enter and Esc are tested through the window's own
    // key handling rather than a button's slot.
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused != nullptr);
    if (press == "Enter") {
      QTest::keyClick(focused, Qt::Key_Return);
    } else if (press == "Esc") {
      QTest::keyClick(focused, Qt::Key_Escape);
    } else {
      w.findChild<QPushButton*>(press)->click();
    }
    QCOMPARE(w.PageControl1->currentWidget()->objectName(), to);
    QCOMPARE(ending.count(), ends ? 1 : 0);
    if (to == "tsSelectDir" && from == "tsIntro")
      QCOMPARE(QApplication::focusWidget(), w.eSelectDir);
    if (to == "tsFixTables") QVERIFY(w.bViewLogfile->isVisible());
  }

  // Only one modal is expected in the pass, the password prompt for the encrypted table.
  // Afterwards the torn row alone is selected, Fix is enabled, progress stands at its maximum, and
  // the log has its header and a begin line naming the table by its full path with the name in
  // capitals.
  void checkPassThroughTheWindow() {
    TempDir tables;
    WriteMixedDirectory(tables.path());
    ModalAnswers answers;
    answers.TypePassword(kSecret);
    TForm1& w = fixture_->window();
    fixture_->CheckDirectory(tables.path());
    QVERIFY(answers.done());
    QCOMPARE(answers.unexpected, 0);
    QCOMPARE(answers.shown.size(), 1u);
    QVERIFY(answers.shown[0].text.startsWith("Table 'SECRET.KVF' must be decrypted "));
    QCOMPARE(fixture_->ListTexts(), kMixedVerdicts);
    QCOMPARE(fixture_->SelectedRows(), QList<int>{3});
    QVERIFY(w.bFixFiles->isEnabled());
    QVERIFY(w.bViewLogfile->isVisible());
    QCOMPARE(w.progress().position, w.progress().maximum);
    const std::string log = ReadText(w.state().LogInfo.LogFileName);
    QVERIFY(log.starts_with("Ovindrale Table Repair Utility ver 1.6\r\nStarted on "));
    QVERIFY(log.find("*** Begin KVF Check on: " + tables.path() + "/TORN.KVF ***") !=
            std::string::npos);

    // The user's selection is the entries' selection.
    QAbstractItemView* list = w.lbFixFiles;
    list->setFocus();
    // A Ctrl-click on row 1 adds it to the selection, and the FixFiles flags follow; the plain
    // click below replaces the selection with row 0.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualRect(list->model()->index(1, 0)).center());
    QCOMPARE(fixture_->SelectedRows(), (QList<int>{1, 3}));
    QVERIFY(w.state().FixFiles[1].selected);
    QVERIFY(w.state().FixFiles[3].selected);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualRect(list->model()->index(0, 0)).center());
    QVERIFY(w.state().FixFiles[0].selected);
    QVERIFY(!w.state().FixFiles[3].selected);

    // Previous and Next run a fresh pass, which discards the user's selection;
    // the password box still holds the text typed before.
    answers.KeepPassword();
    w.bFixTablesPrev->click();
    w.bSelectDirNext->click();
    QVERIFY(answers.done());
    QCOMPARE(fixture_->ListTexts(), kMixedVerdicts);
    QCOMPARE(fixture_->SelectedRows(), QList<int>{3});
    QVERIFY(!w.state().FixFiles[0].selected);
  }

  // An empty "typed" presses Cancel; "line" is the log line expected, and where it is empty the
  // right password was typed, so the table is judged valid and no skip or failure line is looked
  // for.
  void passwordCancelledOrWrong_data() {
    QTest::addColumn<QString>("typed");  // empty: Cancel
    QTest::addColumn<QString>("line");
    QTest::newRow("cancel") << ""
                            << "     Skipping encrypted table 'SECRET.KVF'\r\n";
    // It differs from kSecret only in the case of its first letter, so the password is compared
    // case-sensitively.
    QTest::newRow("wrong password") << "kestrel-42"
                                    << "     Invalid password for table 'SECRET.KVF'\r\n";
    QTest::newRow("right password") << "Kestrel-42"
                                    << "";
  }

  void passwordCancelledOrWrong() {
    QFETCH(QString, typed);
    QFETCH(QString, line);
    TempDir tables;
    WriteTable(tables / "Secret.kvf", kSecret);
    ModalAnswers answers;
    if (typed.isEmpty()) {
      answers.Then([](QDialog* d) { qobject_cast<TfrmPassword*>(d)->btnCancel->click(); });
    } else {
      answers.TypePassword(typed);
    }
    fixture_->CheckDirectory(tables.path());
    QVERIFY(answers.done());
    const std::string log = ReadText(fixture_->window().state().LogInfo.LogFileName);
    if (line.isEmpty()) {
      QCOMPARE(fixture_->ListTexts(), QStringList{"VALID     SECRET.KVF"});
    } else {
      QCOMPARE(fixture_->ListTexts(), QStringList{"ENCRYPTED SECRET.KVF"});
      QVERIFY(log.find(line.toStdString()) != std::string::npos);
    }
  }

  // The table is written with a twenty-character password and then opened by typing that password
  // with five more characters, so characters after the twentieth do not count.
  void twentyCharacterPasswordTypedLonger() {
    TempDir tables;
    const std::string password = "abcdefghij0123456789";
    WriteTable(tables / "Long.kvf", password);
    ModalAnswers answers;
    answers.TypePassword(QString::fromStdString(password) + "EXTRA");
    fixture_->CheckDirectory(tables.path());
    QCOMPARE(fixture_->ListTexts(), QStringList{"VALID     LONG.KVF"});
  }

  // Fix follows the first pass that selects something and is not turned off again by a later pass
  // that finds nothing.
  void fixButtonStates() {
    TempDir empty;
    TempDir torn;
    WriteTable(torn / "Torn.kvf", "", true);
    TForm1& w = fixture_->window();
    fixture_->CheckDirectory(empty.path());
    QVERIFY(!w.bFixFiles->isEnabled());
    w.bFixTablesPrev->click();
    fixture_->CheckDirectory(torn.path());
    QVERIFY(w.bFixFiles->isEnabled());
    // A later pass that selects nothing leaves Fix enabled.
    w.bFixTablesPrev->click();
    fixture_->CheckDirectory(empty.path());
    QVERIFY(w.bFixFiles->isEnabled());
    QVERIFY(fixture_->ListTexts().isEmpty());
  }

  // Only digits and editing keys change the box: letters, minus, space and the paste and cut
  // shortcuts leave "1000000" as it was, while Backspace deletes the last digit.
  void logSizeKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>(
        "text");  // the box afterwards, from "1000000" with the cursor at the end
    QTest::newRow("digit") << int(Qt::Key_7) << int(Qt::NoModifier) << "10000007";
    QTest::newRow("letter") << int(Qt::Key_A) << int(Qt::NoModifier) << "1000000";
    QTest::newRow("minus") << int(Qt::Key_Minus) << int(Qt::NoModifier) << "1000000";
    QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier) << "1000000";
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier) << "100000";
    QTest::newRow("paste shortcut") << int(Qt::Key_V) << int(Qt::ControlModifier) << "1000000";
    QTest::newRow("cut shortcut") << int(Qt::Key_X) << int(Qt::ControlModifier) << "1000000";
    QTest::newRow("cursor keys still move")
        << int(Qt::Key_Left) << int(Qt::NoModifier) << "1000000";
  }

  void logSizeKeys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    // The clipboard holds digits, so the paste row shows that pasting is blocked even when the
    // text would be a valid number.
    QApplication::clipboard()->setText("42");
    TForm1& w = fixture_->window();
    w.bIntroNext->click();
    // Checking the limit enables the size box, which then takes focus to receive the key.
    w.chkLimitLogfile->click();
    w.eLogfileSize->setFocus();
    w.eLogfileSize->end(false);
    w.eLogfileSize->selectAll();
    // For the cut row the whole text stays selected, so Ctrl+X would have something to cut; for
    // every other row the cursor goes to the end and the selection is cleared.
    if (key != Qt::Key_X) w.eLogfileSize->end(false);
    QTest::keyClick(w.eLogfileSize, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(w.eLogfileSize->text(), text);
    // From the end of seven digits, Left moves the cursor to position 6.
    if (key == Qt::Key_Left) QCOMPARE(w.eLogfileSize->cursorPosition(), 6);
  }

  // "checked" is the final state of the limit box; it is always clicked on once, and clicked again
  // for the false rows, so both unchecked rows run the same steps.
  void logLimit_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<bool>("cut");
    QTest::newRow("unchecked") << false << "10" << false;
    QTest::newRow("checked, 10") << true << "10" << true;
    QTest::newRow("checked, 0 is no limit") << true << "0" << false;
    QTest::newRow("checked, empty is no limit") << true << "" << false;
    QTest::newRow("checked twice is off") << false << "10" << false;
  }

  void logLimit() {
    QFETCH(bool, checked);
    QFETCH(QString, limit);
    QFETCH(bool, cut);
    TempDir tables;
    WriteTable(tables / "Good.kvf");
    TForm1& w = fixture_->window();
    w.bIntroNext->click();
    w.chkLimitLogfile->click();
    QVERIFY(w.eLogfileSize->isEnabled());
    if (!checked) w.chkLimitLogfile->click();
    QCOMPARE(w.eLogfileSize->isEnabled(), checked);
    w.eLogfileSize->setText(limit);
    fixture_->CheckDirectory(tables.path());
    const std::string log = ReadText(w.state().LogInfo.LogFileName);
    if (cut) {
      // With a limit of 10 the log keeps exactly its first ten characters and nothing of the check
      // is written.
      QCOMPARE(log, std::string("Ovindrale "));
    } else {
      QVERIFY(log.find("*** Begin KVF Check on: ") != std::string::npos);
    }
  }

  // The password prompt opens mid-pass; Previous and Quit pressed inside it change nothing yet,
  // and terminating comes exactly once after the pass, with the pass already over and the whole
  // list shown.
  void quitDuringAPassEndsAfterIt() {
    TempDir tables;
    WriteMixedDirectory(tables.path());
    TForm1& w = fixture_->window();
    QStringList list_when_ending;
    bool running_when_ending = true;
    // This handler runs when terminating is sent, so it records the window as it stands at the
    // moment of ending.
    connect(&w, &TForm1::terminating, this, [&] {
      running_when_ending = w.passRunning();
      list_when_ending = fixture_->ListTexts();
    });
    QSignalSpy ending(&w, &TForm1::terminating);
    ModalAnswers answers;
    answers.Then([&](QDialog* dialog) {
      // Mid-pass: Previous and Fix do nothing, Quit waits for the pass.
      w.bFixTablesPrev->click();
      w.bFixTablesQuit->click();
      QCOMPARE(ending.count(), 0);
      QCOMPARE(w.PageControl1->currentWidget(), w.tsFixTables);
      auto* password = qobject_cast<TfrmPassword*>(dialog);
      password->txtPassword->setText(kSecret);
      password->btnOK->click();
    });
    fixture_->CheckDirectory(tables.path());
    QVERIFY(answers.done());
    QCOMPARE(ending.count(), 1);
    QVERIFY(!running_when_ending);
    QCOMPARE(list_when_ending, kMixedVerdicts);
  }

  void viewLogfileOpensTheLogDetached() {
    TempDir bin;
    const std::string opened = bin / "opened.txt";
    {
      // A script named xdg-open, found first on PATH, writes each argument followed by "|" into
      // opened.txt, so the test can read which file the log button asked to open.
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << opened << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin.path()));
    TForm1& w = fixture_->window();
    TempDir empty;
    fixture_->CheckDirectory(empty.path());
    w.bViewLogfile->click();
    // The opener is started detached, so the comparison is retried until the script has written
    // its file.
    QTRY_COMPARE(ReadText(opened), w.state().LogInfo.LogFileName + "|");
    // Without a viewer nothing is shown and the window carries on.
    qputenv("PATH", QByteArray::fromStdString(empty.path()));
    // With no opener on PATH the click must open no message box.
    ModalAnswers answers;
    w.bViewLogfile->click();
    qputenv("PATH", old_path);
    QCOMPARE(answers.shown.size(), 0u);
  }

  // Each Icon maps to one QMessageBox icon; only kQuestion is put through AskYesNo with Yes and No
  // buttons, the others through Notify with Ok.
  void messageBoxes_data() {
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("question");
    QTest::addColumn<int>("boxIcon");
    QTest::newRow("question") << int(Icon::kQuestion) << true << int(QMessageBox::Question);
    QTest::newRow("exclamation") << int(Icon::kExclamation) << false << int(QMessageBox::Warning);
    QTest::newRow("stop") << int(Icon::kStop) << false << int(QMessageBox::Critical);
    QTest::newRow("information") << int(Icon::kInformation) << false
                                 << int(QMessageBox::Information);
    QTest::newRow("no icon") << int(Icon::kNone) << false << int(QMessageBox::NoIcon);
  }

  void messageBoxes() {
    QFETCH(int, icon);
    QFETCH(bool, question);
    QFETCH(int, boxIcon);
    TForm1& w = fixture_->window();
    const Message message{Prompt::kLogFailure, "First line.\r\nSecond <b>line</b>?", "Title",
                          static_cast<Icon>(icon)};
    ModalAnswers answers;
    if (question) {
      // The two answers are used in order: No makes the first AskYesNo return false, Yes makes the
      // second return true.
      answers.Press(QMessageBox::No).Press(QMessageBox::Yes);
      QVERIFY(!w.AskYesNo(message));
      QVERIFY(w.AskYesNo(message));
    } else {
      answers.Press(QMessageBox::Ok);
      w.Notify(message);
    }
    QVERIFY(answers.done());
    const auto& shown = answers.shown.front();
    QCOMPARE(shown.title, QString("Title"));
    // The passes' "\r\n" line breaks reach the box as "\n", and the rest of the text is kept as it
    // was given.
    QCOMPARE(shown.text, QString("First line.\nSecond <b>line</b>?"));
    QCOMPARE(int(shown.icon), boxIcon);
    QCOMPARE(shown.buttons, question ? QMessageBox::Yes | QMessageBox::No
                                     : QMessageBox::StandardButtons(QMessageBox::Ok));
  }

  void saveDialogAsksBeforeReplacing_data() {
    QTest::addColumn<bool>("replace");
    QTest::newRow("replace") << true;
    QTest::newRow("keep, then cancel") << false;
  }

  // The save dialog opens on the proposed name, which already exists, and accepting it brings a
  // box asking whether to replace it. Yes returns true with that path as the target; No leaves the
  // save dialog open, and the later cancel makes AskSaveTarget return false.
  void saveDialogAsksBeforeReplacing() {
    QFETCH(bool, replace);
    TempDir dir;
    const QString existing = QString::fromStdString(dir / "ORDERS.KVF.bak");
    WriteTable(existing.toStdString());
    QString offered;
    QPointer<QFileDialog> files;
    ModalAnswers answers;
    answers.Then([&](QDialog* dialog) {
      files = qobject_cast<QFileDialog*>(dialog);
      offered = files->selectedFiles().value(0);
      static_cast<QDialog*>(files)->accept();  // the proposed name, which exists
    });
    answers.Then([&](QDialog* dialog) {
      qobject_cast<QMessageBox*>(dialog)
          ->button(replace ? QMessageBox::Yes : QMessageBox::No)
          ->click();
      // Kept: the save dialog is still open; the user then cancels it.
      if (!replace) QTimer::singleShot(0, files, [&] { files->reject(); });
    });
    std::string target;
    const bool chosen = fixture_->window().AskSaveTarget(dir.path(), "ORDERS.KVF.bak", &target);
    QCOMPARE(offered, existing);
    QCOMPARE(chosen, replace);
    if (replace) QCOMPARE(QString::fromStdString(target), existing);
    QVERIFY(answers.shown.size() >= 2);
    QVERIFY(answers.shown[1].text.contains("already exists"));
  }

  void fixRun_data() {
    QTest::addColumn<bool>("backup");
    QTest::addColumn<bool>("truncate");
    QTest::newRow("backup saved, extra bytes cut") << true << true;
    QTest::newRow("no backup, extra bytes kept") << false << false;
  }

  // A fix on the torn table asks, in order, whether to save a backup, where to save it (only after
  // Yes), whether to cut the extra bytes ("File Seek Failure"), and finally shows "Fixed".
  void fixRun() {
    QFETCH(bool, backup);
    QFETCH(bool, truncate);
    TempDir tables;
    TempDir backups;
    const std::string table = tables / "Torn.kvf";
    WriteTable(table, "", true);
    const std::string before = ReadText(table);
    TForm1& w = fixture_->window();
    fixture_->CheckDirectory(tables.path());
    QCOMPARE(fixture_->ListTexts(), QStringList{"TORN.KVF"});

    ModalAnswers answers;
    if (backup) {
      answers.Press(QMessageBox::Yes).SaveAs(QString::fromStdString(backups / "copy.bak"));
    } else {
      answers.Press(QMessageBox::No);
    }
    answers.Press(truncate ? QMessageBox::Yes : QMessageBox::No).Press(QMessageBox::Ok);
    QTest::keyClick(w.lbFixFiles, Qt::Key_Return);  // Enter presses Fix
    QVERIFY(answers.done());
    QCOMPARE(answers.unexpected, 0);
    QStringList titles;  // of the message boxes; "-" for the save dialog
    // A file dialog is recorded with no buttons, which is how the save dialog's place in the order
    // is marked.
    for (const auto& shown : answers.shown) titles << (shown.buttons ? shown.title : "-");
    QStringList expected_titles = {"Backup File"};
    if (backup) expected_titles << "-";
    expected_titles << "File Seek Failure"
                    << "Fixed";
    QCOMPARE(titles, expected_titles);
    QCOMPARE(
        answers.shown[0].text,
        QString("Corvex may make changes to 'TORN.KVF'. Would you like to save a backup copy?"));
    QCOMPARE(answers.shown[0].icon, QMessageBox::Question);

    // Kept bytes leave the table for the next check to select: it stays bare
    // and selected.
    QCOMPARE(fixture_->ListTexts(), QStringList{truncate ? "FIXED       TORN.KVF" : "TORN.KVF"});
    // When the extra bytes are kept the entry stays bare and selected for the next check; after
    // either answer Fix is disabled.
    QCOMPARE(fixture_->SelectedRows().isEmpty(), truncate);
    QCOMPARE(w.state().FixFiles[0].selected, !truncate);
    QVERIFY(!w.bFixFiles->isEnabled());
    QCOMPARE(std::filesystem::exists(backups / "copy.bak"), backup);
    if (backup) QCOMPARE(ReadText(backups / "copy.bak"), before);
    // The torn table carries eight extra bytes, which only the truncating answer removes; the
    // backup holds the table as it was before the fix.
    QCOMPARE(ReadText(table).size(), truncate ? before.size() - 8 : before.size());
    const std::string log = ReadText(w.state().LogInfo.LogFileName);
    QVERIFY(log.find("\r\n*** Begin fixes for TORN.KVF ***\r\n") != std::string::npos);
  }

  // A check that found no table says why over the empty list; the next
  // check that finds tables takes the note away.
  void emptyResultSaysWhy_data() {
    // "missing" is never created, so the note reports the read failure; "empty" is created with
    // nothing in it, so the note says no tables were found. Both notes include the directory's
    // path.
    QTest::addColumn<QString>("subdir");
    QTest::addColumn<bool>("create");
    QTest::addColumn<QString>("note");
    QTest::newRow("missing") << "missing" << false
                             << "' cannot be read: No such file or directory.";
    QTest::newRow("no tables") << "empty" << true << "There are no tables (*.kvf) in '";
  }

  void emptyResultSaysWhy() {
    QFETCH(QString, subdir);
    QFETCH(bool, create);
    QFETCH(QString, note);
    TempDir tables;
    const std::string dir = tables / subdir.toStdString();
    if (create) std::filesystem::create_directory(dir);
    TForm1& w = fixture_->window();
    fixture_->CheckDirectory(dir);
    QVERIFY(fixture_->ListTexts().isEmpty());
    QVERIFY(w.lblListNote->isVisible());
    QVERIFY2(w.lblListNote->text().contains(note), qPrintable(w.lblListNote->text()));
    QVERIFY(w.lblListNote->text().contains(QString::fromStdString(dir)));
    WriteTable(tables / "Good.kvf");
    w.bFixTablesPrev->click();
    // The parent directory now holds Good.kvf, so this check lists it and the note is hidden.
    fixture_->CheckDirectory(tables.path());
    QCOMPARE(fixture_->ListTexts(), QStringList{"VALID     GOOD.KVF"});
    QVERIFY(!w.lblListNote->isVisible());
  }

  // The list is brought up to date at the passes' event rounds, not at each
  // entry; a question still finds every entry judged before it shown, with
  // its selection.
  void listIsShownBeforeEachQuestion() {
    TempDir tables;
    WriteTable(tables / "A.kvf", "", true);
    WriteTable(tables / "B.kvf", "", true);
    TForm1& w = fixture_->window();
    fixture_->CheckDirectory(tables.path());
    // Both torn tables are selected, so the fix asks about A and then about B.
    QCOMPARE(fixture_->SelectedRows(), (QList<int>{0, 1}));
    QStringList texts_at_second_offer;
    QList<int> selected_at_second_offer;
    ModalAnswers answers;
    // For A: no backup, then cut the extra bytes; the next answer below is the backup question for
    // B.
    answers.Press(QMessageBox::No).Press(QMessageBox::Yes);
    answers.Then([&](QDialog* dialog) {
      texts_at_second_offer = fixture_->ListTexts();
      selected_at_second_offer = fixture_->SelectedRows();
      qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::No)->click();
    });
    // For B: cut the extra bytes, then Ok on the single "Fixed" box at the end of the run.
    answers.Press(QMessageBox::Yes).Press(QMessageBox::Ok);
    w.bFixFiles->click();
    QVERIFY(answers.done());
    // When B's question comes, A already shows as fixed and only B, row 1, is still selected.
    QCOMPARE(texts_at_second_offer, (QStringList{"FIXED       A.KVF", "B.KVF"}));
    QCOMPARE(selected_at_second_offer, QList<int>{1});
    QCOMPARE(fixture_->ListTexts(), (QStringList{"FIXED       A.KVF", "FIXED       B.KVF"}));
    QVERIFY(fixture_->SelectedRows().isEmpty());
  }

 private:
  // Made in init and destroyed in cleanup, which also destroys the window it holds.
  std::unique_ptr<WindowFixture> fixture_;
};

}  // namespace

namespace testing {
// Runs every slot of the suite and returns QTest::qExec's result, which is 0 when every test
// passes.
int RunMainWindowTests(int argc, char** argv) {
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}
}  // namespace testing

}  // namespace corvex::gui

#include "main_window_test.moc"
