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
#include <utility>
#include <vector>

namespace vrk {

// Where console text goes: a stdio stream, a string (tests) or nowhere.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() {}
};

// A stdio stream. With a name, a failed write (a full disk, a closed pipe)
// throws FatalError naming the stream and the reason; without one it is
// ignored (the error stream, which has nowhere to report to).
class FileTextOut final : public TextOut {
 public:
  explicit FileTextOut(std::FILE* file, std::string name = {})
      : file_(file), name_(std::move(name)) {}
  void Write(std::string_view text) override;
  void Flush() override;

 private:
  void Check();

  std::FILE* file_;
  std::string name_;
  bool failed_ = false;
};

// Flushes and closes standard output at the end of a run. Returns `status`,
// or 1 after printing the error line when anything written to standard
// output was lost.
int CloseStandardOutput(int status);

// Text kept in memory in the order written to either stream of a console,
// and replayed later onto other streams: the lines of one input of a run
// that works on several at once, printed together when its turn comes.
class CapturedText {
 public:
  CapturedText() = default;
  CapturedText(const CapturedText&) = delete;
  CapturedText& operator=(const CapturedText&) = delete;
  TextOut& out() { return out_; }
  TextOut& err() { return err_; }
  bool empty() const { return chunks_.empty(); }
  void Replay(TextOut& out, TextOut& err) const;
  // Lets go of the text.
  void clear() { chunks_ = {}; }

 private:
  class Side final : public TextOut {
   public:
    Side(CapturedText& owner, bool error) : owner_(owner), error_(error) {}
    void Write(std::string_view text) override;

   private:
    CapturedText& owner_;
    bool error_;
  };
  std::vector<std::pair<bool, std::string>> chunks_;  // (error stream, text)
  Side out_{*this, false};
  Side err_{*this, true};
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

// What begins every line of a console, on the error stream and, unless
// `on_output` is unset, on the output stream (unset: the output carries
// records that name their input themselves).
struct LinePrefix {
  std::string text;
  bool on_output = true;
};

class Console {
 public:
  Console(TextOut& out, TextOut& err, bool terminal);
  // A console whose every line begins with the prefix: the lines of one
  // input in a run over many ("song.mod: "). Never a terminal.
  Console(TextOut& out, TextOut& err, LinePrefix prefix);

  // Lines begin with the prefix.
  bool named() const { return !prefix_.empty(); }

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

  // The streams, for a run whose standard output carries a file, and for
  // text captured elsewhere and printed through this console.
  TextOut& output_stream() { return out_; }
  TextOut& error_stream() { return err_; }

  // Leaves warnings out (a run asked to print errors only).
  void HideWarnings() { warnings_ = false; }

 private:
  void Emit(std::string_view text);
  void WriteError(std::string_view line);
  void MoveToPendingColumn();

  TextOut& out_;
  TextOut& err_;
  bool terminal_;
  int column_ = 1;              // where the cursor stands, as far as we know
  int pending_column_ = 0;      // a column to move to before the next text
  std::string progress_;        // text of the last progress line of the block
  bool progress_pending_ = false;  // a count of the open block is not yet final
  std::string prefix_;          // what begins every line
  bool prefix_output_ = true;   // also on the output stream
  bool warnings_ = true;
};

}  // namespace vrk
