// The wizard window: an introduction page, the page choosing the directory
// and options, and the result page that runs the check pass and offers the
// fix. It is the passes' front end: its list box, message boxes, save dialog
// and password dialog answer their questions.
#pragma once

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "gui/list_models.h"
#include "gui/password_dialog.h"
#include "run/front_end.h"
#include "run/run_state.h"

namespace corvex::gui {

// The progress bar's state in the passes' terms; the widget shows it scaled
// to its int range.
struct ProgressState {
  uint64_t minimum = 0;
  uint64_t maximum = 0;
  uint64_t step = 1;
  uint64_t position = 0;
};

class TForm1 : public QWidget, public FrontEnd {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  QStackedWidget* PageControl1;
  QWidget* tsIntro;
  QWidget* tsSelectDir;
  QWidget* tsFixTables;
  QLabel* lblDataLoss;
  QPushButton* bQuit;
  QPushButton* bIntroNext;
  QPushButton* bSelectDirQuit;
  QPushButton* bSelectDirNext;
  QLabel* Label1;
  QLineEdit* eSelectDir;
  QPushButton* bSelectDirBrowse;
  QPlainTextEdit* Memo1;
  QListView* FileListBox1;
  QPushButton* bViewLogfile;
  QPushButton* bFixFiles;
  QPushButton* bFixTablesQuit;
  QPushButton* bFixTablesPrev;
  QLabel* bFixWhatToDo2;
  QLabel* lFixWhatToDo;
  QListView* lbFixFiles;
  // Over the empty list after a check: why no table was checked.
  QLabel* lblListNote;
  QCheckBox* chkLimitLogfile;
  QLineEdit* eLogfileSize;
  QCheckBox* cbClearOptionBits;
  QProgressBar* CheckFileProgressBar;
  TfrmPassword* frmPassword;

  const RunState& state() const { return state_; }
  const ProgressState& progress() const { return progress_; }
  // The mask the file list was last read with.
  const QString& fileMask() const { return file_mask_; }
  bool passRunning() const { return pass_running_; }

  // FrontEnd
  void Notify(const Message& message) override;
  bool AskYesNo(const Message& message) override;
  bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                     std::string* target) override;
  bool AskPassword(const std::string& name, const std::string& message,
                   std::string* password) override;
  void SetProgressMax(uint64_t max) override;
  void SetProgress(uint64_t position) override;
  void StepProgress(uint64_t count) override;
  void ProcessMessages() override;
  void WindowStateChanged() override;
  void EntryChanged(size_t index) override;

 signals:
  // The program is to end: the application's event loop is told to quit
  // right after.
  void terminating();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildIntroPage();
  void BuildSelectDirPage();
  void BuildFixTablesPage();
  void FormCreate();

  void bIntroNextClick(QPushButton* sender);
  void bSelectDirBrowseClick();
  void eSelectDirChange();
  void bQuitClick();
  void tsFixTablesShow();
  void ShowListNote();
  void bFixTablesPrevClick();
  void bFixFilesClick();
  void bViewLogfileClick();
  void chkLimitLogfileClick();

  // Hands the page's options to the run and runs `pass` with the window
  // guarded against starting another one.
  void RunPass(const std::function<void()>& pass);
  void ShowProgress();
  // Shows the entries the passes changed since the list last showed them.
  void ShowChangedEntries();
  QPushButton* DefaultButton() const;
  QPushButton* CancelButton() const;

  RunState state_;
  ProgressState progress_;
  QString file_mask_;
  VectorListModel* file_list_model_;
  VectorListModel* entry_model_;
  EntrySelectionModel* entry_selection_;
  QElapsedTimer since_events_;
  // The entries changed and not yet shown; none when first > last.
  size_t changed_first_ = SIZE_MAX;
  size_t changed_last_ = 0;
  bool pass_running_ = false;
  bool quit_requested_ = false;
};

}  // namespace corvex::gui
