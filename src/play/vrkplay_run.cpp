/*
 * Runs vrkplay: the command line becomes Options, then each input is either rendered to a WAV or
 * FLAC file through SoundFileWriter or played on one shared SoundDevice, and an exit status comes
 * back. Both paths pull stereo blocks from a SongPlayer and pass them through SoftLimit, which
 * also gathers the peak and clip counts for the summary line. Playing uses smaller blocks and,
 * between them, polls keys and draws the view from snapshots matched to the frames the device says
 * were heard. A FatalError for one input is reported and the loop moves on with status 1; one
 * outside the loops ends the run, and a signal unwinds as Interrupted to status 130.
 */
#include "play/vrkplay_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "play/live_view.h"
#include "play/song_player.h"
#include "play/sound_device.h"
#include "play/sound_file.h"
#include "vrk/reader.h"
#include "vrk/records.h"

namespace vrk::play {

namespace {

// Each entry gives an option's long name, a letter (0 where there is none), the name of its value
// (empty for a switch) and help text whose lines are split at the newlines.
constexpr OptionInfo kOptions[] = {
    {"output", 'o', "OUT",
     "render to a file instead of playing: WAV or FLAC by its\n"
     "extension (.wav, .flac); in a folder each input gets its\n"
     "own name with .wav or .flac; - is standard output"},
    {"format", 0, "wav|flac",
     "the format of an output whose name does not tell it\n"
     "(a folder, standard output, a pipe); default wav"},
    {"device", 'd', "DEV",
     "play on this device: its number or a part of its name;\n"
     "--device list shows the devices"},
    {"seconds", 0, "N", "play or render at most N seconds of each song"},
    {"rate", 0, "HZ", "output rate, 8000 to 192000 (default 44100)"},
    {"mono", 0, "", "one channel instead of two"},
    {"gain", 0, "DB",
     "louder (or, below 0, softer) by DB decibels, -60 to 60;\n"
     "at 0 the song plays at the level of its source format,\n"
     "and a soft limiter takes any peak beyond full scale"},
    {"force", 0, "", "replace an existing output file"},
};

const CommandSyntax& VrkplayCommandLine() {
  // Built on the first call and the same object on every later one, so parsing and help text share
  // one syntax.
  static const CommandSyntax syntax("vrkplay", "FILE.vrk...", std::numeric_limits<size_t>::max(),
                                    kOptions);
  return syntax;
}

constexpr const char* kDescription =
    "Plays the song of each VRK file from its first order until it ends or\n"
    "comes back to a row it has played, one file after another, on the sound\n"
    "device; with -o, renders each to a 16-bit WAV or FLAC file instead.\n"
    "On a terminal it shows where the song stands and takes keys: space\n"
    "pauses, left and right go to the previous and next order, + and -\n"
    "change the volume, n and p go to the next and previous file, q quits.\n"
    "An existing file is replaced only with --force, and never an input; a\n"
    "pipe or a device is written straight through.\n";

// A song that neither ends nor returns is cut after this long, unless
// --seconds says otherwise.
constexpr double kLongestSong = 3600.0;
// Frames per block when rendering; the buffers hold twice as many floats, one per side.
constexpr size_t kRenderBlock = 4096;
// Played in smaller blocks, so that keys and the view follow closely.
constexpr size_t kPlayBlock = 1024;
// Decibels per press of + or -; the live volume is clamped to plus or minus kGainLimit, the same
// bound --gain has.
constexpr double kVolumeStep = 3.0;
constexpr double kGainLimit = 60.0;
// After this much of a song, p starts the song again rather than going to
// the one before.
constexpr double kRestartSeconds = 3.0;

// A run stopped by a signal: unwinds, removing what was half written.
struct Interrupted {};

struct Options {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  std::optional<SoundFormat> format;
  std::string device;
  double seconds = 0;  // 0: no limit
  int rate = 44100;
  double gain_db = 0;
  bool mono = false;
  bool force = false;

  int channels() const { return mono ? 1 : 2; }
  // With --seconds 30 this is 30; without it 3600, so at 44100 Hz a song is cut after 158,760,000
  // frames.
  double limit() const { return seconds > 0 ? seconds : kLongestSong; }
};

// Rejects empty text, trailing characters and infinite or NaN results: "12x" gives nothing, "1e3"
// gives 1000.
std::optional<double> ParseNumber(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Options TakeOptions(const CommandLine& line) {
  Options o;
  o.inputs = line.words;
  o.output = line.Value("output");
  if (std::optional<std::string> text = line.Value("format")) {
    // A dot is put in front so the word is matched like a file's extension: "flac" and "FLAC" both
    // give FLAC, anything else gives nothing.
    o.format = FormatOfName("." + *text);
    if (!o.format) throw FatalError("Error: --format needs wav or flac!");
  }
  o.device = line.Value("device").value_or("");
  if (std::optional<std::string> text = line.Value("seconds")) {
    const auto v = ParseNumber(*text);
    if (!v || *v <= 0) throw FatalError("Error: --seconds needs a number above 0!");
    o.seconds = *v;
  }
  if (std::optional<std::string> text = line.Value("rate")) {
    const auto v = ParseNumber(*text);
    // The whole-number test turns down "44100.5" but takes "4.41e4" as 44100.
    if (!v || *v < 8000 || *v > 192000 || *v != std::floor(*v)) {
      throw FatalError("Error: --rate needs a whole number from 8000 to 192000!");
    }
    o.rate = static_cast<int>(*v);
  }
  if (std::optional<std::string> text = line.Value("gain")) {
    const auto v = ParseNumber(*text);
    if (!v || *v < -kGainLimit || *v > kGainLimit) {
      throw FatalError("Error: --gain needs a number from -60 to 60!");
    }
    o.gain_db = *v;
  }
  o.mono = line.Has("mono");
  o.force = line.Has("force");
  return o;
}

struct Song {
  std::string name;
  std::vector<uint8_t> bytes;
  VrkFile file;
};

// The raw bytes stay in the Song because the player is given them along with the parsed file; only
// a VrkFormatError is reworded to name the file, and errors from reading pass through as they are.
Song LoadSong(const std::string& name) {
  Song song;
  song.name = name;
  song.bytes = ReadWholeFile(name);
  try {
    song.file = ReadVrk(song.bytes);
  } catch (const VrkFormatError& e) {
    throw FatalError("Error: " + name + " is not a valid VRK file: " + e.what());
  }
  return song;
}

// The name of an input's rendering in a folder: its own name, the extension
// replaced.
std::string NameInFolder(const std::string& folder, const std::string& input, SoundFormat format) {
  std::string base(BaseName(input));
  const size_t dot = base.rfind('.');
  // dot > 0 keeps a name that starts with its only dot, such as ".vrk", whole; a base name
  // "a.b.vrk" becomes "a.b".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + base + std::string(ExtensionOf(format));
}

// Rounds to tenths first so the parts agree: 125.46 s is 1255 tenths, giving "2:05.5"; minutes are
// not wrapped into hours.
std::string Duration(double seconds) {
  const long tenths = std::lround(seconds * 10);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return buf;
}

// The peak in dB of full scale, one decimal; "-inf" for silence.
std::string PeakText(float peak) {
  if (peak <= 0) return "-inf";
  char buf[32];
  // A peak of 0.5 gives "-6.0" and a peak of 1 gives "0.0".
  std::snprintf(buf, sizeof buf, "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
  return buf;
}

// Why a song stopped before its end, as the summary says it.
const char* HowItStopped(const SongPlayer& player, bool limited, bool by_key) {
  // A song that ended needs no note; a key stop is named before the time limit, and only a song
  // stopped by neither is called cut.
  return player.ended() ? ""
         : by_key       ? " (stopped)"
         : limited      ? " (time limit)"
                        : " (cut: the song does not end)";
}

std::string Summary(const std::string& input, double seconds, const SongPlayer& player,
                    const char* how, const std::string& where, const OutputLevel& level) {
  char buf[160];
  std::snprintf(buf, sizeof buf, ", %d orders played%s -> ", player.orders_played(), how);
  return input + ": " + Duration(seconds) + buf + where + ", peak " + PeakText(level.peak) +
         " dBFS, " + std::to_string(level.clipped) + " clipped\n";
}

// The carriage return redraws the same line; 15 of 60 orders fills 10 of 40 marks, more orders
// than the total still fill 40, and a total of 0 leaves the bar empty.
void ShowProgress(std::FILE* err, int done, int total) {
  constexpr int kWidth = 40;
  const int filled = total > 0 ? std::min(kWidth, done * kWidth / total) : 0;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(err, "\r[%s] %d/%d orders", bar.c_str(), done, total);
  std::fflush(err);
}

// --- rendering to files ---------------------------------------------------------

void RenderFile(const Options& o, const std::string& input, const std::string& output,
                std::FILE* out, std::FILE* err, bool progress) {
  const Song song = LoadSong(input);
  const OutputTarget target = ResolveOutput(output, true);
  if (target.kind == OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write " + output + ": Is a directory");
  }
  // For standard output the descriptor's /proc path is compared, so a shell redirect onto the
  // input file is caught too.
  if (SameFile(target.kind == OutputKind::kStandardOutput
                   ? "/proc/self/fd/" + std::to_string(target.descriptor)
                   : target.path,
               input)) {
    throw FatalError("Error: The output would replace the input!");
  }
  const std::string exists = "Error: " + output + " exists; --force replaces it";
  // Refused before any rendering so no time is spent; Finish checks again through the commit rule.
  if (target.kind == OutputKind::kFile && target.exists && !o.force) throw FatalError(exists);
  // With the sound on standard output, the summary goes to the error stream.
  if (target.kind == OutputKind::kStandardOutput && target.descriptor == 1) out = err;

  SongPlayer player(song.file, song.bytes, PlayOptions{o.rate, o.gain_db});
  // The output name's extension wins, then --format, then WAV.
  const SoundFormat format = FormatOfName(output).value_or(o.format.value_or(SoundFormat::kWav));
  const std::unique_ptr<OutputSink> sink =
      OpenOutput(target, output, o.force ? CommitRule::kReplace : CommitRule::kNoReplace);
  SoundFileWriter writer(*sink, target.kind == OutputKind::kStandardOutput && output == "-"
                                    ? "standard output"
                                    : output,
                         format, o.rate, o.channels());

  // A limit beyond what the file holds stops at the file's size.
  const double frames_limit =
      std::min(o.limit() * o.rate, static_cast<double>(writer.max_frames()));
  const uint64_t max_frames = static_cast<uint64_t>(std::llround(frames_limit));
  std::vector<float> block(kRenderBlock * 2);
  OutputLevel level;
  const auto start = std::chrono::steady_clock::now();
  auto last_shown = start;
  bool showing = false;
  const int orders = static_cast<int>(song.file.orders.size());
  // A short block means the song ended; it is still limited and written before the loop breaks.
  // Progress appears only after the first second and then at most every 100 ms.
  while (player.frames_rendered() < max_frames) {
    // Throwing here leaves the writer unfinished, so its destructor abandons the output instead of
    // completing it.
    if (StopRequested()) throw Interrupted{};
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(kRenderBlock, max_frames - player.frames_rendered()));
    const size_t got = player.Render(block.data(), want);
    SoftLimit(std::span<float>(block.data(), got * 2), level);
    writer.WriteStereo(std::span<const float>(block.data(), got * 2));
    if (got < want) break;
    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > std::chrono::seconds(1) &&
          now - last_shown > std::chrono::milliseconds(100)) {
        ShowProgress(err, player.orders_played(), orders);
        showing = true;
        last_shown = now;
      }
    }
  }
  // The file's sizes and checksum are settled only now, and the sink is committed.
  try {
    writer.Finish();
  } catch (const OutputExists&) {
    // Another run took the name since it was found free.
    throw FatalError(exists);
  }
  // A final draw shows the last count, and the newline ends the line the carriage returns kept
  // rewriting.
  if (showing) {
    ShowProgress(err, player.orders_played(), orders);
    std::fputc('\n', err);
  }
  // Seconds come from frames actually written, which the limit or the song's end may make shorter
  // than asked.
  const double seconds = static_cast<double>(writer.frames()) / o.rate;
  std::fputs(
      Summary(input, seconds, player, HowItStopped(player, o.seconds > 0, false), output, level)
          .c_str(),
      out);
}

// The folder test is made once, so a single non-folder output takes only one input. Each file's
// error is printed and the loop goes on; out is flushed first so its lines stay ahead of the error
// on a shared terminal.
int RenderAll(const Options& o, std::FILE* out, std::FILE* err, bool progress) {
  const std::string& output = *o.output;
  const bool into_folder = ResolveOutput(output, true).kind == OutputKind::kDirectory;
  if (!into_folder && o.inputs.size() > 1) {
    throw FatalError("Error: With several inputs, -o names a folder");
  }
  int status = 0;
  for (const std::string& input : o.inputs) {
    try {
      RenderFile(o, input,
                 into_folder ? NameInFolder(output, input, o.format.value_or(SoundFormat::kWav))
                             : output,
                 out, err, progress);
    } catch (const FatalError& e) {
      std::fflush(out);
      std::fprintf(err, "%s\n", e.what());
      status = 1;
    }
  }
  return status;
}

// --- playing ----------------------------------------------------------------------

// What the player did at one block: the view shows the block being heard.
struct Snapshot {
  // The device's frame count before this block's Write, so it marks where the block starts being
  // heard.
  uint64_t frame;  // of the device, where the block begins
  int order, pattern, row;
  std::array<float, 32> peaks;
};

// Where to go after a song: it played to its end (or the time limit), or a
// key asked for the next file, the previous one, the same again, or to quit.
enum class Next { kEnded, kFollowing, kPrevious, kRestart, kQuit };

// The length of a song as it plays within the limit, from a run without sound.
double MeasureSeconds(const Song& song, const Options& o) {
  // Skips the song without sound, in steps of at most 1,048,576 frames, up to its end or the
  // limit; it costs a second pass, so Play calls it only when there is a view.
  SongPlayer dry(song.file, song.bytes, PlayOptions{o.rate, o.gain_db});
  const uint64_t limit = static_cast<uint64_t>(o.limit() * o.rate);
  while (!dry.ended() && dry.frames_rendered() < limit) {
    dry.Skip(static_cast<size_t>(std::min<uint64_t>(1u << 20, limit - dry.frames_rendered())));
  }
  return static_cast<double>(dry.frames_rendered()) / o.rate;
}

class Playback {
 public:
  // The device opens here and throws FatalError if it cannot; keys and the view exist only in an
  // interactive run.
  Playback(const Options& o, std::FILE* out, bool interactive)
      : o_(o), device_(o.device, o.rate, o.channels()) {
    if (interactive) {
      keys_.emplace();
      view_.emplace(out);
    }
  }

  // Plays one song; says where to go next, and how much of it was heard.
  Next Play(const Song& song, int number, OutputLevel& level, SongPlayer& player,
            double& heard_seconds) {
    // Meters are worth their cost only when a view will show them.
    player.SetMeters(view_.has_value());
    ViewState state;
    state.name = song.name;
    state.file_number = number + 1;
    state.file_count = static_cast<int>(o_.inputs.size());
    state.keys = keys_.has_value() && keys_->interactive();
    if (view_) state.total = MeasureSeconds(song, o_);
    // The device's frame count runs on across songs, so this song's time is measured from here.
    const uint64_t base = device_.FramesWritten();
    const uint64_t max_frames = static_cast<uint64_t>(std::llround(o_.limit() * o_.rate));
    std::deque<Snapshot> snapshots;
    std::vector<float> block(kPlayBlock * 2);
    auto last_drawn = std::chrono::steady_clock::time_point{};
    for (;;) {
      if (StopRequested()) {
        device_.Abort();
        throw Interrupted{};
      }
      // The block being heard, and the ones behind it no longer needed.
      const uint64_t heard = device_.FramesPlayed();
      while (snapshots.size() > 1 && snapshots[1].frame <= heard) snapshots.pop_front();
      if (!snapshots.empty()) {
        const Snapshot& s = snapshots.front();
        state.order = s.order;
        state.pattern = s.pattern;
        state.row = s.row;
        state.peaks = s.peaks;
      }
      // The min keeps the time from going below zero.
      state.seconds = static_cast<double>(heard - std::min(heard, base)) / o_.rate;
      heard_seconds = state.seconds;
      if (keys_) {
        while (std::optional<int> key = keys_->NextKey()) {
          switch (*key) {
            case ' ':
              device_.paused() ? device_.Resume() : device_.Pause();
              break;
            case kKeyLeft:
            case kKeyRight:
              // The jump is from the order being heard, not the one last rendered; Flush drops the
              // queued frames, and the snapshots go with them because they describe those frames.
              player.JumpToOrder(state.order + (*key == kKeyLeft ? -1 : 1));
              device_.Flush();
              snapshots.clear();
              break;
            case '+':
            case '=':
              volume_db_ = std::min(volume_db_ + kVolumeStep, kGainLimit);
              break;
            case '-':
              volume_db_ = std::max(volume_db_ - kVolumeStep, -kGainLimit);
              break;
            case 'n':
              device_.Flush();
              return Next::kFollowing;
            case 'p':
              device_.Flush();
              // After more than three seconds p restarts this song; earlier it goes to the
              // previous file.
              return state.seconds > kRestartSeconds ? Next::kRestart : Next::kPrevious;
            case 'q':
              device_.Abort();
              return Next::kQuit;
            default:
              break;
          }
        }
      }
      state.paused = device_.paused();
      state.volume_db = volume_db_;
      if (view_) {
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most every 40 ms, about 25 times a second.
        if (now - last_drawn > std::chrono::milliseconds(40)) {
          view_->Draw(song.file, state);
          last_drawn = now;
        }
      }
      const bool more = !player.ended() && player.frames_rendered() < max_frames;
      if (device_.paused() || !more) {
        // Ended only once the device has drained, so the last block is heard before the next song
        // or the summary; until then, and while paused, it waits 10 ms and polls keys again.
        if (!more && device_.Drained()) return Next::kEnded;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(kPlayBlock, max_frames - player.frames_rendered()));
      const size_t got = player.Render(block.data(), want);
      const std::span<float> sound(block.data(), got * 2);
      // The factor from decibels: -3 dB gives about 0.708, and at 0 dB the loop is skipped.
      const float volume = static_cast<float>(std::pow(10.0, volume_db_ / 20.0));
      if (volume != 1.0f) {
        for (float& v : sound) v *= volume;
      }
      // The volume is applied first so the limiter also takes peaks that a raised volume makes.
      SoftLimit(sound, level);
      // Taken before Write, so its frame is where this block begins on the device.
      Snapshot s{device_.FramesWritten(), player.order(), player.pattern(), player.row(),
                 player.TakePeaks()};
      // Scaled like the sound so the meters show what is heard.
      for (float& p : s.peaks) p *= volume;
      snapshots.push_back(s);
      device_.Write(sound);
    }
  }

  void Finish() {
    // Stop lets the device play out what it holds; the view and keys are then dropped before the
    // summary lines are printed.
    device_.Stop();
    view_.reset();
    keys_.reset();
  }

 private:
  const Options& o_;
  SoundDevice device_;
  std::optional<TerminalKeys> keys_;
  std::optional<LiveView> view_;
  double volume_db_ = 0;
};

int PlayAll(const Options& o, std::FILE* out, std::FILE* err, bool interactive) {
  // The device opens with the first song that loads, so that a run whose
  // input cannot be read never touches it.
  std::optional<Playback> playback;
  // With the view on the screen, the lines wait for it to close.
  std::string lines, errors;
  int status = 0;
  int index = 0;
  const int count = static_cast<int>(o.inputs.size());
  // The index moves both ways: kRestart leaves it, kPrevious never goes below 0, and quitting or
  // stepping past either end ends the loop.
  while (index >= 0 && index < count) {
    const std::string& input = o.inputs[static_cast<size_t>(index)];
    std::optional<Song> song;
    try {
      song = LoadSong(input);
    } catch (const FatalError& e) {
      // The next file plays; the exit status tells of this one.
      status = 1;
      if (interactive) {
        errors += std::string(e.what()) + "\n";
      } else {
        std::fflush(out);
        std::fprintf(err, "%s\n", e.what());
      }
      ++index;
      continue;
    }
    SongPlayer player(song->file, song->bytes, PlayOptions{o.rate, o.gain_db});
    // Opened once and kept for all later songs.
    if (!playback) playback.emplace(o, out, interactive);
    OutputLevel level;
    double seconds = 0;
    const Next next = playback->Play(*song, index, level, player, seconds);
    // Any return other than kEnded came from a key.
    const char* how = HowItStopped(player, o.seconds > 0, next != Next::kEnded);
    const std::string line = Summary(input, seconds, player, how, "sound device", level);
    if (interactive) {
      lines += line;
    } else {
      std::fputs(line.c_str(), out);
      std::fflush(out);
    }
    if (next == Next::kQuit) break;
    if (next == Next::kPrevious) index = std::max(index - 1, 0);
    if (next == Next::kEnded || next == Next::kFollowing) ++index;
  }
  // Collected lines are printed only after the view is gone, summaries to out and errors to err.
  if (playback) playback->Finish();
  std::fputs(lines.c_str(), out);
  std::fflush(out);
  std::fputs(errors.c_str(), err);
  return status;
}

}  // namespace

int RunVrkplay(std::span<const std::string> args, std::FILE* out, std::FILE* err,
               const TerminalUse& terminal) {
  const CommandSyntax& syntax = VrkplayCommandLine();
  CommandLine line = syntax.Parse(args);
  if (line.version) {
    std::fprintf(out, "vrkplay %u.%u\n", VrkHeader::kConverterMajor, VrkHeader::kConverterMinor);
    return 0;
  }
  if (line.help) {
    std::fputs(syntax.HelpText(kDescription).c_str(), out);
    return 0;
  }
  try {
    // The device list is given only when the line parsed without error, and before the check for
    // inputs, so it needs no file.
    if (line.error.empty() && line.Value("device") == "list") {
      for (const std::string& device : OutputDeviceList()) std::fprintf(out, "%s\n", device.c_str());
      return 0;
    }
    // No input files is reported as an error with the usage line.
    if (line.error.empty() && line.words.empty()) line.error = syntax.UsageLine();
    if (!line.error.empty()) {
      std::fprintf(err, "%s\n", line.error.c_str());
      return 1;
    }
    const Options options = TakeOptions(line);
    if (options.output) return RenderAll(options, out, err, terminal.progress);
    return PlayAll(options, out, err, terminal.view);
  } catch (const FatalError& e) {
    std::fflush(out);
    std::fprintf(err, "%s\n", e.what());
    return 1;
  } catch (const Interrupted&) {
    // The status a shell gives a process stopped by an interrupt.
    return 130;
  }
}

}  // namespace vrk::play
