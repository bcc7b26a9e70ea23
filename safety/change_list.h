// The change list of a dry run: what a fix would change in each file, as
// text a person reads and a program parses (docs/change-list.md), every run
// of bytes named by the field of the table or memo file it lies in.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/file.h"
#include "safety/overlay_file_system.h"

namespace corvex {

// Writes the list. The layout that names the fields (the table header, the
// memo root) is read from `originals`, the files as they are on disk.
void WriteChangeList(std::ostream& out, const std::vector<FileChanges>& changes,
                     FileSystem& originals);

// The same list for the files of `overlay.ChangedFiles()`, their ranges
// read from the overlay file by file: the memory it takes does not grow
// with the changes.
void WriteChangeList(std::ostream& out, const std::vector<FileChanges>& files,
                     OverlayFileSystem& overlay, FileSystem& originals);

// The bytes that would differ, be added or be cut off.
uint64_t ChangedBytes(const FileChanges& file);
uint64_t ChangedBytes(const std::vector<FileChanges>& changes);

// One line per file, "corvex: dry run: PATH: N bytes would change" ("1 byte"), or one
// line saying that no file would change.
void WriteChangeSummary(std::ostream& out, const std::vector<FileChanges>& changes);

}  // namespace corvex
