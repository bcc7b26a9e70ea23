// Small tables for the window's tests, and a window made in a scratch
// working directory (where its log goes) and shown on the offscreen screen.
#pragma once

#include <unistd.h>

#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window.h"
#include "testing/memo_writer.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::gui::testing {

using corvex::testing::MemoBuilder;
using corvex::testing::PutU32;
using corvex::testing::TableBuilder;
using corvex::testing::TempDir;

// A sound table of two 16-byte records, enciphered with `password` when one
// is given; `torn` appends half a record.
inline bool WriteTable(const std::string& path, const std::string& password = "",
                       bool torn = false) {
  TableBuilder t(16);
  t.AddField(4, 5);
  if (!password.empty()) t.Encrypt(password, true);
  const uint8_t flags = password.empty() ? 0 : kRecordEncrypted;
  PutU32(t.AddRecord(flags), 5, 1);
  PutU32(t.AddRecord(flags), 5, 2);
  if (torn) t.trailing.assign(8, 0xEE);
  return t.WriteTo(path);
}

// 500 bytes that do not begin like a table.
inline bool WriteNotATable(const std::string& path) {
  return corvex::testing::WriteBytes(path, std::vector<uint8_t>(500, 'x'));
}

// A table whose memo file `stem`.KVB holds a value no record points at.
inline bool WriteTableWithOrphanMemo(const std::string& dir, const std::string& stem) {
  TableBuilder t(16);
  t.AddField(5, 5);
  MemoBuilder memo(0, 64);
  std::vector<uint8_t>& r = t.AddRecord();
  PutU32(r, 5, memo.Append(10, 'x'));
  PutU32(r, 9, 10);
  memo.Append(10, 'y');
  return t.WriteTo(dir + "/" + stem + ".kvf") && memo.WriteTo(dir + "/" + stem + ".KVB");
}

// Makes the window in a fresh working directory and restores the old one.
class WindowFixture {
 public:
  WindowFixture() {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd != nullptr) old_cwd_ = cwd;
    std::free(cwd);
    if (::chdir(work_.path().c_str()) != 0) return;
    window_ = std::make_unique<TForm1>();
    window_->show();
    window_->activateWindow();
    ready_ = QTest::qWaitForWindowActive(window_.get());
  }
  ~WindowFixture() {
    window_.reset();
    if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) return;
  }

  bool ready() const { return ready_; }
  TForm1& window() { return *window_; }
  // The working directory the window started in.
  const TempDir& work() const { return work_; }

  // From the introduction page to the result page with `dir` as directory.
  void CheckDirectory(const std::string& dir) {
    if (window_->PageControl1->currentWidget() == window_->tsIntro) window_->bIntroNext->click();
    window_->eSelectDir->setText(QString::fromStdString(dir));
    window_->bSelectDirNext->click();
  }

  QStringList ListTexts() const {
    QStringList texts;
    QAbstractItemModel* model = window_->lbFixFiles->model();
    for (int i = 0; i < model->rowCount(); ++i) texts << model->index(i, 0).data().toString();
    return texts;
  }
  // Rows the list box shows selected.
  QList<int> SelectedRows() const {
    QList<int> rows;
    for (const QModelIndex& index : window_->lbFixFiles->selectionModel()->selectedIndexes()) {
      rows << index.row();
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  TempDir work_;
  std::string old_cwd_;
  std::unique_ptr<TForm1> window_;
  bool ready_ = false;
};

}  // namespace corvex::gui::testing
