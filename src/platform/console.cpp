#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fatal.h"

namespace vrk {

namespace {
// Set once a lost write to standard output was reported, so that it is
// reported once.
bool g_output_failure_reported = false;
}  // namespace

void FileTextOut::Check() {
  if (failed_ || name_.empty() || !std::ferror(file_)) return;
  failed_ = true;
  if (file_ == stdout) g_output_failure_reported = true;
  throw FatalError("Error: Cannot write " + name_ + ": " + std::strerror(errno));
}

void FileTextOut::Write(std::string_view text) {
  if (text.empty() || failed_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  Check();
}

void FileTextOut::Flush() {
  if (failed_) return;
  std::fflush(file_);
  Check();
}

int CloseStandardOutput(int status) {
  errno = 0;
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  const int flush_error = errno;
  // The close itself can fail too (a file system that reports on close).
  const bool closed = std::fclose(stdout) == 0;
  if (!lost && closed) return status;
  if (g_output_failure_reported) return 1;
  const int error = lost ? flush_error : errno;
  std::fprintf(stderr, "Error: Cannot write standard output: %s\n",
               std::strerror(error != 0 ? error : EIO));
  std::fflush(stderr);
  return 1;
}

void CapturedText::Side::Write(std::string_view text) {
  if (text.empty()) return;
  auto& chunks = owner_.chunks_;
  if (!chunks.empty() && chunks.back().first == error_) {
    chunks.back().second.append(text);
  } else {
    chunks.emplace_back(error_, std::string(text));
  }
}

void CapturedText::Replay(TextOut& out, TextOut& err) const {
  for (const auto& [error, text] : chunks_) {
    if (error) {
      // What went to standard output before must show first.
      out.Flush();
      err.Write(text);
      err.Flush();
    } else {
      out.Write(text);
    }
  }
}

std::string SignedDecimal(long long value) {
  std::string s = std::to_string(value);
  if (value >= 0) s.insert(s.begin(), ' ');
  return s;
}

Console::Console(TextOut& out, TextOut& err, bool terminal)
    : out_(out), err_(err), terminal_(terminal) {}

Console::Console(TextOut& out, TextOut& err, LinePrefix prefix)
    : out_(out), err_(err), terminal_(false), prefix_(std::move(prefix.text)),
      prefix_output_(prefix.on_output) {}

Console& Console::Standard() {
  static FileTextOut out(stdout, "standard output");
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
  if (prefix_output_ && !prefix_.empty() && column_ == 1 && !text.empty()) {
    // A named line that would hold nothing but its name is left out.
    if (text == "\n") return;
    out_.Write(prefix_);
    column_ += static_cast<int>(prefix_.size());
  }
  out_.Write(text);
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      column_ = 1;
    } else {
      ++column_;
    }
  }
}

void Console::WriteError(std::string_view line) {
  out_.Flush();
  err_.Write(prefix_);
  err_.Write(line);
  err_.Write("\n");
  err_.Flush();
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
  if (!warnings_) return;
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
  WriteError(line);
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
  WriteError(line);
}

void Console::Flush() {
  out_.Flush();
  err_.Flush();
}

}  // namespace vrk
