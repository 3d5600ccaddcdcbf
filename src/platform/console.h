// Console output: plain lines, the overwriting progress lines of a conversion,
// warnings and fatal lines.
//
// On a terminal a progress line is printed without a line end and the cursor
// goes back to column 1, so the next count overwrites it. When standard
// output is not a terminal (a log, a pipe), each block of progress lines
// prints only its last count, once, as a whole line. Warnings and fatal lines
// always go to the error stream as whole lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vrk {

// Where console text goes: a stdio stream, a string (tests) or nowhere.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() {}
};

class FileTextOut final : public TextOut {
 public:
  explicit FileTextOut(std::FILE* file) : file_(file) {}
  void Write(std::string_view text) override;
  void Flush() override;

 private:
  std::FILE* file_;
};

class StringTextOut final : public TextOut {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class NullTextOut final : public TextOut {
 public:
  void Write(std::string_view) override {}
};

// A number as the console prints every number: a blank in the place of the
// sign (or "-"), then the digits.
std::string SignedDecimal(long long value);

class Console {
 public:
  Console(TextOut& out, TextOut& err, bool terminal);

  // A console on the process's standard output and error; terminal mode when
  // standard output is a terminal.
  static Console& Standard();
  // A console that prints nothing (fuzzing, benchmarks in process).
  static Console& Null();

  bool terminal() const { return terminal_; }

  // Text without a line end, and a line end.
  void Print(std::string_view text);
  void PrintLine(std::string_view text = {});

  // Moves the cursor to a 1-based column of the current line. Not on a
  // terminal, blanks are printed up to the column, at least one. The move is
  // made when text follows on the same line: a line that ends there ends
  // without trailing blanks.
  void ToColumn(int column);

  // One progress line: the label, the count in signed decimal, one blank.
  void Progress(std::string_view label, long long count);
  // Closes a block of progress lines.
  void EndProgress();

  // A warning line on the error stream. With behind_progress set, a terminal
  // shows it behind the progress count that is on the screen, and the next
  // counts continue on the next line.
  void Warning(std::string_view line, bool behind_progress = false);

  // A fatal line on the error stream; a progress block cut short prints its
  // last count first.
  void Fatal(std::string_view line);

  void Flush();

  // The error stream, for a run whose standard output carries a file.
  TextOut& error_stream() { return err_; }

 private:
  void Emit(std::string_view text);
  void MoveToPendingColumn();

  TextOut& out_;
  TextOut& err_;
  bool terminal_;
  int column_ = 1;              // where the cursor stands, as far as we know
  int pending_column_ = 0;      // a column to move to before the next text
  std::string progress_;        // text of the last progress line of the block
  bool progress_pending_ = false;  // a count of the open block is not yet final
};

}  // namespace vrk
