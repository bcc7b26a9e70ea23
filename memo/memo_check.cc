/*
 * Names a table's memo file by replacing or adding the extension of the path's last component.
 */
#include "memo/memo_check.h"

namespace corvex {

std::string MemoPathFor(const std::string& table_path) {
  size_t slash = table_path.rfind('/');
  size_t dot = table_path.rfind('.');
  // A dot before the last slash is a directory's, so the extension is appended: "a.b/t" gives
  // "a.b/t.KVB".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return table_path + ".KVB";
  }
  return table_path.substr(0, dot) + ".KVB";
}

uint16_t MemoCheck(MemoWindow&, FileSystem&, File&, const std::string&, const TableHeader&, Log&,
                   bool, const TableCryptInfo&, TableCipher&) {
  return 0;  // memo files are not examined yet
}

}  // namespace corvex
