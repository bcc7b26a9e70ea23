/*
 * The wizard window: three stacked pages take the user from the introduction, to the choice of a
 * directory with its table files listed, to the check and fix results. The window owns the run
 * state, and the check and fix passes receive the window itself and call back into it for
 * questions, progress and entry changes. RunPass copies the options from the widgets into the
 * state, marks a pass as running and runs it. While the flag is set, the buttons and the window's
 * close only record a quit request. Entry changes and progress are gathered and shown at event
 * rounds spaced by kEventInterval, before any dialog and when the pass ends.
 */
#include "gui/main_window.h"

#include <QAbstractFileIconProvider>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstring>

#include "gui/anchored_panel.h"
#include "gui/fonts.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "run/log_file.h"
#include "run/version.h"
#include "table/table_files.h"

namespace corvex::gui {
namespace {

using A = AnchoredPanel::Anchor;
// Anchor masks given to AnchoredPanel: all four sides for the widgets that fill a page's area, top
// and right for the buttons at the right of the bars.
constexpr int kAllSides = A::kLeft | A::kTop | A::kRight | A::kBottom;
constexpr int kTopRight = A::kTop | A::kRight;
// Design size of one page; MakePage gives the middle area what is left of the height, e.g. 360 -
// 89 - 46 = 225 on the directory page.
constexpr int kPageWidth = 507;
constexpr int kPageHeight = 360;
constexpr int kBarHeight = 46;
// Row height given to both list delegates.
constexpr int kListItemHeight = 16;
// The file list's mask before the directory text first changes: it matches
// no ordinary file.
constexpr char kStartMask[] = "fdsafdsa.dlld";
constexpr qint64 kEventInterval = 50;  // ms between event rounds during a pass

// Joined with '\n' in BuildIntroPage; the empty strings become blank lines and the trailing spaces
// are kept as they are.
constexpr const char* kIntroLines[] = {
    "This application will verify that Ovindrale Database Table (KVF) files are valid for a",
    "given directory.  If any files are corrupt, you will have the opportunity to fix them.  ",
    "",
    "To prevent KVF files from being corrupted, make sure to exit database applications ",
    "properly if possible.",
    "",
    "If you choose to fix files that have been determined to be corrupt, you will be given a ",
    "chance to make a backup copy of the files first since this program will be modifying ",
    "them. ",
    "",
    "This utility checks for the following KVF file errors:",
    "      -- incorrect file size",
    "      -- incorrect record count",
    "      -- records that have never been released from a transaction",
    "      -- corruption in associated memo files",
    "      -- incorrect 'next' rowversion and autoinc values",
    "",
    "Hit Next to continue. ",
};

// Auto-default is off; Return and Enter are routed by keyPressEvent, which clicks the focused
// button or the page's default.
QPushButton* MakeButton(const char* name, const char* text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

// A page of the wizard: an optional top area of `top_height`, the area that
// takes the rest, and the bottom bar.
struct Page {
  // Owned by the caller, which adds it to PageControl1.
  QWidget* page;
  // Stays null when the page was made with a top height of zero.
  AnchoredPanel* top = nullptr;
  AnchoredPanel* area;
  AnchoredPanel* bar;
};

// The top and the bar have fixed heights and the area has stretch factor 1, so a taller window
// only grows the area. A top_height of 0 creates no top panel and ignores top_name.
Page MakePage(const char* name, int top_height, const char* top_name, const char* area_name,
              const char* bar_name) {
  Page p{new QWidget, nullptr, nullptr, nullptr};
  p.page->setObjectName(name);
  auto* layout = new QVBoxLayout(p.page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (top_height > 0) {
    p.top = new AnchoredPanel(QSize(kPageWidth, top_height), p.page);
    p.top->setObjectName(top_name);
    p.top->setFixedHeight(top_height);
    layout->addWidget(p.top);
  }
  p.area = new AnchoredPanel(QSize(kPageWidth, kPageHeight - top_height - kBarHeight), p.page);
  p.area->setObjectName(area_name);
  layout->addWidget(p.area, 1);
  p.bar = new AnchoredPanel(QSize(kPageWidth, kBarHeight), p.page);
  p.bar->setObjectName(bar_name);
  p.bar->setFixedHeight(kBarHeight);
  layout->addWidget(p.bar);
  return p;
}

// kNone, and any value the switch does not name, fall through to NoIcon.
QMessageBox::Icon BoxIcon(Icon icon) {
  switch (icon) {
    case Icon::kQuestion:
      return QMessageBox::Question;
    case Icon::kExclamation:
      return QMessageBox::Warning;
    case Icon::kStop:
      return QMessageBox::Critical;
    case Icon::kInformation:
      return QMessageBox::Information;
    case Icon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

// Text from the passes may carry "\r\n" breaks, which become "\n". Plain text format makes
// characters in file names show as typed rather than as markup. Returns the StandardButton
// pressed.
int ShowMessageBox(QWidget* parent, const Message& message, QMessageBox::StandardButtons buttons) {
  QString text = QString::fromStdString(message.text);
  text.replace("\r\n", "\n");
  QMessageBox box(BoxIcon(message.icon), QString::fromStdString(message.title), text, buttons,
                  parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

// The two models keep no copy of the data: row counts and texts are read from state_ at the moment
// a view asks, so every change to state_ must be announced through Changed before the view
// repaints.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      PageControl1(new QStackedWidget(this)),
      file_mask_(kStartMask),
      file_list_model_(new VectorListModel([this] { return state_.FileList.size(); },
                                           [this](size_t i, int role) {
                                             // File rows answer only their text; every other role
                                             // gets an invalid QVariant.
                                             return role == Qt::DisplayRole
                                                        ? QString::fromStdString(state_.FileList[i])
                                                        : QVariant();
                                           },
                                           this)),
      entry_model_(new VectorListModel(
          [this] { return state_.FixFiles.size(); },
          [this](size_t i, int role) { return EntryData(state_.FixFiles[i], role); }, this)),
      entry_selection_(new EntrySelectionModel(entry_model_, state_.FixFiles)) {
  setObjectName("Form1");
  setFont(DesignFont(kArialFamily, 13));
  setMinimumSize(523, 397);
  resize(523, 397);
  PageControl1->setObjectName("PageControl1");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(PageControl1);

  // Each builder adds its page to PageControl1, so this order is the order of the stack.
  BuildIntroPage();
  BuildSelectDirPage();
  BuildFixTablesPage();

  // Set once at start from the current directory; RunPass does not change it.
  state_.LogInfo.LogFileName = DefaultLogFileName(CurrentDirectory());
  PageControl1->setCurrentWidget(tsIntro);
  bIntroNext->setFocus();
  // Created once and reused by every AskPassword.
  frmPassword = new TfrmPassword(this);
  // Runs after resize, so the frame it centres already has the final size.
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildIntroPage() {
  Page p = MakePage("tsIntro", 0, nullptr, "Panel4", "Panel1");
  tsIntro = p.page;
  Memo1 = new QPlainTextEdit;
  Memo1->setObjectName("Memo1");
  QStringList lines;
  for (const char* line : kIntroLines) lines << line;
  Memo1->setPlainText(lines.join('\n'));
  Memo1->setReadOnly(true);
  Memo1->setFrameShape(QFrame::NoFrame);
  // Without focus the text stays out of the Tab order, leaving Tab to the buttons.
  Memo1->setFocusPolicy(Qt::NoFocus);
  QPalette memo_palette = Memo1->palette();
  // Base set to the window colour so the read-only text looks like part of the page.
  memo_palette.setColor(QPalette::Base, memo_palette.color(QPalette::Window));
  Memo1->setPalette(memo_palette);
  p.area->Place(Memo1, {8, 8, 489, 298}, kAllSides);

  lblDataLoss = new QLabel("WARNING: Fixes may result in data loss");
  lblDataLoss->setObjectName("lblDataLoss");
  QPalette red = lblDataLoss->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lblDataLoss->setPalette(red);
  p.bar->PlaceAutoSized(lblDataLoss, {127, 22}, kTopRight);
  bQuit = MakeButton("bQuit", "Quit", nullptr);
  p.bar->Place(bQuit, {372, 13, 59, 25}, kTopRight);
  bIntroNext = MakeButton("bIntroNext", "Next", nullptr);
  bIntroNext->setFont(DesignFont(kSansSerifFamily, 11));
  bIntroNext->setDefault(true);
  p.bar->Place(bIntroNext, {439, 13, 59, 25}, kTopRight);
  PageControl1->addWidget(tsIntro);

  connect(bQuit, &QPushButton::clicked, this, &TForm1::bQuitClick);
  // Both Next buttons share bIntroNextClick; the sender tells which page is left.
  connect(bIntroNext, &QPushButton::clicked, this, [this] { bIntroNextClick(bIntroNext); });
}

void TForm1::BuildSelectDirPage() {
  Page p = MakePage("tsSelectDir", 89, "Panel3", "Panel6", "Panel2");
  tsSelectDir = p.page;
  Label1 = new QLabel("Enter the directory where the Ovindrale Database Tables are located:");
  Label1->setObjectName("Label1");
  p.top->PlaceAutoSized(Label1, {8, 8});
  eSelectDir = new QLineEdit;
  eSelectDir->setObjectName("eSelectDir");
  p.top->Place(eSelectDir, {8, 24, 417, 24});
  bSelectDirBrowse = MakeButton("bSelectDirBrowse", "Browse...", nullptr);
  p.top->Place(bSelectDirBrowse, {432, 24, 67, 25});
  chkLimitLogfile = new QCheckBox("Logfile size limit (bytes)");
  chkLimitLogfile->setObjectName("chkLimitLogfile");
  p.top->Place(chkLimitLogfile, {8, 61, 161, 17});
  // Starts disabled with its default; only chkLimitLogfileClick enables it, and RunPass reads
  // isEnabled as the limit's on/off flag, so the field's state is the option itself.
  eLogfileSize = new QLineEdit("1000000");
  eLogfileSize->setObjectName("eLogfileSize");
  eLogfileSize->setEnabled(false);
  // eventFilter lets only digits and editing keys through to this field.
  eLogfileSize->installEventFilter(this);
  p.top->Place(eLogfileSize, {169, 57, 97, 24});
  cbClearOptionBits = new QCheckBox("Consider extra option bits invalid");
  cbClearOptionBits->setObjectName("cbClearOptionBits");
  p.top->Place(cbClearOptionBits, {280, 61, 217, 17});

  FileListBox1 = new QListView;
  FileListBox1->setObjectName("FileListBox1");
  FileListBox1->setModel(file_list_model_);
  FileListBox1->setFocusPolicy(Qt::NoFocus);
  FileListBox1->setItemDelegate(new FixedHeightDelegate(kListItemHeight, FileListBox1));
  FileListBox1->setUniformItemSizes(true);
  p.area->Place(FileListBox1, {8, 0, 489, 222}, kAllSides);

  bSelectDirQuit = MakeButton("bSelectDirQuit", "Quit", nullptr);
  p.bar->Place(bSelectDirQuit, {372, 16, 59, 25}, kTopRight);
  bSelectDirNext = MakeButton("bSelectDirNext", "Next", nullptr);
  bSelectDirNext->setFont(DesignFont(kSansSerifFamily, 11));
  bSelectDirNext->setDefault(true);
  p.bar->Place(bSelectDirNext, {439, 16, 59, 25}, kTopRight);
  PageControl1->addWidget(tsSelectDir);

  connect(bSelectDirBrowse, &QPushButton::clicked, this, &TForm1::bSelectDirBrowseClick);
  connect(eSelectDir, &QLineEdit::textChanged, this, &TForm1::eSelectDirChange);
  connect(chkLimitLogfile, &QCheckBox::toggled, this, &TForm1::chkLimitLogfileClick);
  connect(bSelectDirQuit, &QPushButton::clicked, this, &TForm1::bQuitClick);
  connect(bSelectDirNext, &QPushButton::clicked, this, [this] { bIntroNextClick(bSelectDirNext); });
}

void TForm1::BuildFixTablesPage() {
  Page p = MakePage("tsFixTables", 41, "Panel9", "Panel10", "Panel8");
  tsFixTables = p.page;
  lFixWhatToDo =
      new QLabel("Each file has been checked for validity.  All invalid files are highlighted.  ");
  lFixWhatToDo->setObjectName("lFixWhatToDo");
  p.top->PlaceAutoSized(lFixWhatToDo, {8, 0});
  bFixWhatToDo2 = new QLabel("Press the fix button to fix all highlighted, invalid files. ");
  bFixWhatToDo2->setObjectName("bFixWhatToDo2");
  p.top->PlaceAutoSized(bFixWhatToDo2, {8, 16});

  lbFixFiles = new QListView;
  lbFixFiles->setObjectName("lbFixFiles");
  lbFixFiles->setModel(entry_model_);
  // Set after setModel: EntrySelectionModel was built over entry_model_, and a view's selection
  // model must use the view's own model.
  lbFixFiles->setSelectionModel(entry_selection_);
  lbFixFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lbFixFiles->setItemDelegate(new VerdictColumnDelegate(kListItemHeight, lbFixFiles));
  lbFixFiles->setUniformItemSizes(true);
  p.area->Place(lbFixFiles, {8, 8, 489, 264}, kAllSides);
  lblListNote = new QLabel;
  lblListNote->setObjectName("lblListNote");
  lblListNote->setWordWrap(true);
  lblListNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblListNote->setContentsMargins(6, 6, 6, 6);
  lblListNote->setVisible(false);
  // Same rectangle as lbFixFiles, so when ShowListNote shows it, it covers the empty list.
  p.area->Place(lblListNote, {8, 8, 489, 264}, kAllSides);

  bViewLogfile = MakeButton("bViewLogfile", "View Logfile", nullptr);
  bViewLogfile->setVisible(false);
  p.bar->Place(bViewLogfile, {8, 13, 81, 25});
  bFixFiles = MakeButton("bFixFiles", "Fix", nullptr);
  bFixFiles->setDefault(true);
  // Enabled only when WindowStateChanged copies state_.FixFilesEnabled.
  bFixFiles->setEnabled(false);
  p.bar->Place(bFixFiles, {96, 13, 81, 25});
  CheckFileProgressBar = new QProgressBar;
  CheckFileProgressBar->setObjectName("CheckFileProgressBar");
  CheckFileProgressBar->setTextVisible(false);
  p.bar->Place(CheckFileProgressBar, {200, 17, 150, 16});
  bFixTablesQuit = MakeButton("bFixTablesQuit", "Quit", nullptr);
  p.bar->Place(bFixTablesQuit, {372, 16, 59, 25}, kTopRight);
  bFixTablesPrev = MakeButton("bFixTablesPrev", "Previous", nullptr);
  bFixTablesPrev->setFont(DesignFont(kSansSerifFamily, 11));
  p.bar->Place(bFixTablesPrev, {439, 16, 59, 25}, kTopRight);
  PageControl1->addWidget(tsFixTables);

  connect(bViewLogfile, &QPushButton::clicked, this, &TForm1::bViewLogfileClick);
  connect(bFixFiles, &QPushButton::clicked, this, &TForm1::bFixFilesClick);
  connect(bFixTablesQuit, &QPushButton::clicked, this, &TForm1::bQuitClick);
  connect(bFixTablesPrev, &QPushButton::clicked, this, &TForm1::bFixTablesPrevClick);
}

void TForm1::FormCreate() {
  // The window may have no screen yet; then it stays where the toolkit puts it.
  if (QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  cbClearOptionBits->setToolTip(
      "Consider extra bits in the record's deleted byte invalid, and clear them.\n"
      "Eliminates 7047 errors if rolling back to an older version of Ovindrale.");
  cbClearOptionBits->setToolTipDuration(6000);
  setWindowTitle(QString("Ovindrale Database Table Repair Utility ver ") + kProgramVersion);
  // Resets the bar to an empty range before any pass.
  progress_ = ProgressState{};
  ShowProgress();
}

void TForm1::bIntroNextClick(QPushButton* sender) {
  // Clicks can arrive through processEvents inside a pass; they are ignored until it ends.
  if (pass_running_) return;
  if (sender == bIntroNext) {
    PageControl1->setCurrentWidget(tsSelectDir);
    eSelectDir->setFocus();
  } else if (sender == bSelectDirNext) {
    PageControl1->setCurrentWidget(tsFixTables);
    lbFixFiles->setFocus();
    tsFixTablesShow();
  }
}

void TForm1::bSelectDirBrowseClick() {
  QString dir = QFileDialog::getExistingDirectory(this, "KVF files location", QDir::rootPath(),
                                                  QFileDialog::ShowDirsOnly);
  if (!dir.isEmpty()) eSelectDir->setText(dir);
}

void TForm1::eSelectDirChange() {
  QString dir = eSelectDir->text();
  if (!dir.isEmpty() && !dir.endsWith('/')) dir += '/';
  const QString mask = dir + "*.kvf";
  if (mask == file_mask_) return;
  file_mask_ = mask;
  state_.FileList = ListTableFiles(dir.toStdString());
  file_list_model_->Changed(SIZE_MAX);
}

void TForm1::bQuitClick() {
  // During a pass only the request is kept; RunPass calls bQuitClick again after the pass returns.
  if (pass_running_) {
    quit_requested_ = true;
    return;
  }
  // Emitted before quit so listeners act while the event loop still runs.
  emit terminating();
  QCoreApplication::quit();
}

void TForm1::tsFixTablesShow() {
  // The check runs again on every arrival through Next, with the options as they are then.
  RunPass([this] { RunCheckPass(state_, RealFileSystem(), *this); });
  // After the pass, since the note depends on whether the check found any entries.
  ShowListNote();
}

// An empty list alone would leave the user to guess whether the directory
// was mistyped or holds no tables.
void TForm1::ShowListNote() {
  // Hidden first, so a note from an earlier check does not stay over a list that now has entries.
  lblListNote->setVisible(false);
  if (!state_.FixFiles.empty()) return;
  // The directory is read again to tell an unreadable directory from one without tables.
  const TableFileList files = ReadTableFiles(state_.SelectDir);
  const QString dir =
      QString::fromStdString(state_.SelectDir.empty() ? CurrentDirectory() : state_.SelectDir);
  lblListNote->setText(files.readable
                           ? "There are no tables (*.kvf) in '" + dir + "'."
                           : "The directory '" + dir + "' cannot be read: " +
                                 QString::fromLocal8Bit(std::strerror(files.error)) + ".");
  lblListNote->setVisible(true);
}

void TForm1::bFixTablesPrevClick() {
  if (pass_running_) return;
  PageControl1->setCurrentWidget(tsSelectDir);
  eSelectDir->setFocus();
}

void TForm1::bFixFilesClick() {
  if (pass_running_) return;
  RunPass([this] { RunFixPass(state_, RealFileSystem(), *this); });
}

void TForm1::bViewLogfileClick() {
  QProcess::startDetached("xdg-open", {QString::fromStdString(state_.LogInfo.LogFileName)});
}

void TForm1::chkLimitLogfileClick() { eLogfileSize->setEnabled(chkLimitLogfile->isChecked()); }

void TForm1::RunPass(const std::function<void()>& pass) {
  // Copied right before each pass, so edits made on the directory page count for both check and
  // fix.
  state_.SelectDir = eSelectDir->text().toStdString();
  state_.ClearOptionBits = cbClearOptionBits->isChecked();
  state_.LogLimit.enabled = eLogfileSize->isEnabled();
  state_.LogLimit.text = eLogfileSize->text().toStdString();
  // Clears the flag on every way out of the block, a thrown exception included.
  struct Running {
    explicit Running(bool& flag) : flag(flag) { flag = true; }
    ~Running() { flag = false; }
    bool& flag;
  };
  {
    Running running(pass_running_);
    // The first event round then waits a full kEventInterval.
    since_events_.start();
    pass();
  }
  // Shows what the pass left pending, then honours a quit asked for while it ran.
  ShowChangedEntries();
  ShowProgress();
  if (quit_requested_) bQuitClick();
}

void TForm1::WindowStateChanged() {
  bFixFiles->setEnabled(state_.FixFilesEnabled);
  bViewLogfile->setVisible(state_.ViewLogfileVisible);
}

// Example: a maximum of 5,000,000,000 exceeds INT_MAX, and so does 2,500,000,000; at shift 2 it is
// 1,250,000,000, so range and position are both divided by 4.
void TForm1::ShowProgress() {
  // QProgressBar counts in int and shows a busy bar for an empty range.
  int shift = 0;
  while ((progress_.maximum >> shift) > static_cast<uint64_t>(INT_MAX)) ++shift;
  // Clamped so the value never lies beyond the range.
  const uint64_t position = std::min(progress_.position, progress_.maximum);
  // A maximum of 0 still gives a range of 0..1, an empty bar instead of a busy one.
  CheckFileProgressBar->setRange(0, std::max(1, static_cast<int>(progress_.maximum >> shift)));
  CheckFileProgressBar->setValue(static_cast<int>(position >> shift));
}

// Any page other than the first two is the fix page.
QPushButton* TForm1::DefaultButton() const {
  QWidget* page = PageControl1->currentWidget();
  if (page == tsIntro) return bIntroNext;
  if (page == tsSelectDir) return bSelectDirNext;
  return bFixFiles;
}

QPushButton* TForm1::CancelButton() const {
  QWidget* page = PageControl1->currentWidget();
  if (page == tsIntro) return bQuit;
  if (page == tsSelectDir) return bSelectDirQuit;
  return bFixTablesQuit;
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  QPushButton* button = nullptr;
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // As on the original platform, a focused button takes the default role.
      button = qobject_cast<QPushButton*>(focusWidget());
      if (button == nullptr) button = DefaultButton();
      break;
    case Qt::Key_Escape:
      button = CancelButton();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  // Nothing happens when the chosen button is disabled or hidden, e.g. Enter on the fix page
  // before a check has enabled Fix.
  if (button->isEnabled() && button->isVisible()) button->click();
}

// Closing during a pass is refused and kept as a quit request, carried out when RunPass ends.
void TForm1::closeEvent(QCloseEvent* event) {
  if (pass_running_) {
    quit_requested_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Returning true swallows the key; false lets the field handle it.
  if (watched == eLogfileSize && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      // Keys that type no character, and Enter and Esc for the buttons.
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape:
      case Qt::Key_Delete:
        return false;
      default:
        break;
    }
    const QString text = key->text();
    // Keys without text, such as arrows and Home, pass.
    if (text.isEmpty()) return false;
    const bool control = (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    const QChar c = text.at(0);
    // Only one digit or Backspace, without Ctrl or Meta, passes; "a", "-" and Ctrl+V are
    // swallowed, so no pasting by keys either.
    const bool passes =
        text.size() == 1 && !control && ((c >= '0' && c <= '9') || c == QChar('\b'));
    return !passes;
  }
  return QWidget::eventFilter(watched, event);
}

// Pending entries and progress are shown first, so the list behind the box matches what it says.
void TForm1::Notify(const Message& message) {
  ShowChangedEntries();
  ShowProgress();
  ShowMessageBox(this, message, QMessageBox::Ok);
}

bool TForm1::AskYesNo(const Message& message) {
  ShowChangedEntries();
  ShowProgress();
  // True only for Yes; Esc or closing the box gives No.
  return ShowMessageBox(this, message, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

namespace {

// Icons and type names by kind alone. The dialog's default looks into files
// of unknown types to name them, and opening a table the fix holds would
// break its lease and stop the fix of that table.
class KindOnlyIcons final : public QAbstractFileIconProvider {
 public:
  // Only the folder and file icons of the base provider are used, chosen from isDir.
  QIcon icon(const QFileInfo& info) const override {
    return QAbstractFileIconProvider::icon(info.isDir() ? Folder : File);
  }
  QString type(const QFileInfo& info) const override { return info.isDir() ? "Folder" : "File"; }
};

}  // namespace

bool TForm1::AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                           std::string* target) {
  ShowChangedEntries();
  ShowProgress();
  // Declared before the dialog, so it is destroyed after the dialog that points to it.
  KindOnlyIcons icons;
  QFileDialog dialog(this);
  dialog.setIconProvider(&icons);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Replacing an existing file asks first (the dialog's default), so a file
  // picked by mistake is not lost.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  dialog.setDirectory(QString::fromStdString(directory));
  dialog.selectFile(QString::fromStdString(proposed_name));
  // Cancelling, or accepting with no file, returns false and leaves *target untouched.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *target = dialog.selectedFiles().first().toStdString();
  return true;
}

bool TForm1::AskPassword(const std::string& /*name*/, const std::string& message,
                         std::string* password) {
  ShowChangedEntries();
  ShowProgress();
  // The message is set anew on each ask, since the dialog is reused.
  frmPassword->lblMessage->setText(QString::fromStdString(message));
  if (frmPassword->exec() != TfrmPassword::kModalOk) return false;
  // The buffer holds Latin-1 bytes; the verification reads them back as such.
  *password = QString::fromLatin1(frmPassword->PasswordBuffer).toStdString();
  return true;
}

// The bar is shown at the passes' event rounds and when a pass ends: the
// widget repaints at once on every change, which for thousands of small
// tables took most of a check's time.
void TForm1::SetProgressMax(uint64_t max) { progress_.maximum = max; }

// Stored only; ShowProgress clamps a position beyond the maximum.
void TForm1::SetProgress(uint64_t position) { progress_.position = position; }

// Example: a count of 3 with a step of 2 advances the position by 6.
void TForm1::StepProgress(uint64_t count) { progress_.position += count * progress_.step; }

void TForm1::ProcessMessages() {
  // Also returns early when less than 50 ms have passed; RunPass starts the timer, so a pass's
  // first call waits.
  if (since_events_.isValid() && since_events_.elapsed() < kEventInterval) return;
  // Updated before processEvents, so the repaints of that round draw the new state.
  ShowProgress();
  ShowChangedEntries();
  QCoreApplication::processEvents();
  // Restarted after the round, so the time spent handling events does not count as waiting.
  since_events_.start();
}

// A pass tells of every entry it judges; shown one by one, thousands of
// small tables took most of a check's time. They are shown at the passes'
// event rounds, before any question and when the pass ends.
void TForm1::EntryChanged(size_t index) {
  // After the vector is replaced, the old row numbers mean nothing: the pending range is emptied
  // and the whole list is announced at once.
  if (index == SIZE_MAX) {
    changed_first_ = SIZE_MAX;
    changed_last_ = 0;
    entry_model_->Changed(SIZE_MAX);
    entry_selection_->Show(SIZE_MAX);
    return;
  }
  // Widens the pending range; changes to rows 5, 2 and 9 give 2..9.
  changed_first_ = std::min(changed_first_, index);
  changed_last_ = std::max(changed_last_, index);
}

void TForm1::ShowChangedEntries() {
  // An empty pending range is first SIZE_MAX with last 0, so first > last.
  if (changed_first_ > changed_last_) return;
  // Rows are announced before their selection, so Show works on rows the view already knows.
  entry_model_->Changed(changed_first_, changed_last_);
  entry_selection_->Show(changed_first_, changed_last_);
  changed_first_ = SIZE_MAX;
  changed_last_ = 0;
}

}  // namespace corvex::gui
