#include "platform/console.h"

#include <unistd.h>

namespace vrk {

void FileTextOut::Write(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), file_);
}

void FileTextOut::Flush() { std::fflush(file_); }

std::string SignedDecimal(long long value) {
  std::string s = std::to_string(value);
  if (value >= 0) s.insert(s.begin(), ' ');
  return s;
}

Console::Console(TextOut& out, TextOut& err, bool terminal)
    : out_(out), err_(err), terminal_(terminal) {}

Console& Console::Standard() {
  static FileTextOut out(stdout);
  static FileTextOut err(stderr);
  static Console console(out, err, isatty(STDOUT_FILENO) == 1);
  return console;
}

Console& Console::Null() {
  static NullTextOut out;
  static NullTextOut err;
  static Console console(out, err, false);
  return console;
}

void Console::Emit(std::string_view text) {
  out_.Write(text);
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      column_ = 1;
    } else {
      ++column_;
    }
  }
}

void Console::Print(std::string_view text) {
  if (!text.empty()) MoveToPendingColumn();
  Emit(text);
}

void Console::PrintLine(std::string_view text) {
  Print(text);
  pending_column_ = 0;
  Emit("\n");
}

void Console::ToColumn(int column) { pending_column_ = column; }

void Console::MoveToPendingColumn() {
  const int column = pending_column_;
  if (column == 0) return;
  pending_column_ = 0;
  if (terminal_) {
    Emit("\r");
    if (column > 1) out_.Write("\x1b[" + std::to_string(column - 1) + "C");
    column_ = column;
    return;
  }
  int blanks = column - column_;
  if (blanks < 1) blanks = 1;
  Emit(std::string(static_cast<size_t>(blanks), ' '));
}

void Console::Progress(std::string_view label, long long count) {
  pending_column_ = 0;
  progress_.assign(label);
  progress_ += SignedDecimal(count);
  progress_ += ' ';
  progress_pending_ = true;
  if (terminal_) {
    Emit(progress_);
    Emit("\r");
    out_.Flush();
  }
}

void Console::EndProgress() {
  if (terminal_) {
    Emit("\n");
  } else if (progress_pending_) {
    PrintLine(progress_);
  }
  progress_pending_ = false;
  progress_.clear();
}

void Console::Warning(std::string_view line, bool behind_progress) {
  if (terminal_ && progress_pending_) {
    if (behind_progress) {
      // Put the cursor behind the count on the screen, then let the warning
      // end that line.
      Emit(progress_);
    } else {
      // The warning takes the progress line's place: clear it first, so no
      // part of the count is left beside a shorter warning.
      out_.Write("\x1b[2K");
    }
  }
  out_.Flush();
  err_.Write(line);
  err_.Write("\n");
  err_.Flush();
  if (terminal_) {
    // The warning ended the line on the screen; counts go on below it.
    column_ = 1;
    progress_pending_ = false;
  }
}

void Console::Fatal(std::string_view line) {
  pending_column_ = 0;
  if (progress_pending_) {
    if (terminal_) {
      Emit("\n");
    } else {
      PrintLine(progress_);
    }
    progress_pending_ = false;
  } else if (column_ != 1) {
    Emit("\n");
  }
  out_.Flush();
  err_.Write(line);
  err_.Write("\n");
  err_.Flush();
}

void Console::Flush() {
  out_.Flush();
  err_.Flush();
}

}  // namespace vrk
