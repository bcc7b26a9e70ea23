// The narrow interface between the passes and whoever drives them (the
// wizard window or the command line). A pass asks and reports through it and
// never knows which front end it has.
#pragma once

#include <cstdint>
#include <string>

namespace corvex {

enum class NoticeIcon { kExclamation, kStop, kInformation };

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // An OK-only message box.
  virtual void Notify(const std::string& text, const std::string& title, NoticeIcon icon) = 0;

  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& title) = 0;

  // The table password dialog for the list entry `name`, showing `message`.
  // Returns true for OK with the text as typed in `*password` (UTF-8,
  // uncut); false for Cancel or close.
  virtual bool AskPassword(const std::string& name, const std::string& message,
                           std::string* password) = 0;

  // The progress bar: maximum, absolute position, one step.
  virtual void SetProgressMax(uint64_t max) = 0;
  virtual void SetProgress(uint64_t position) = 0;
  virtual void StepProgress() = 0;

  // Lets the front end handle pending events (window repaint, cancel keys).
  virtual void ProcessMessages() {}

  // The list of entries changed (text or selection) at `index`.
  virtual void EntryChanged(size_t /*index*/) {}
};

}  // namespace corvex
