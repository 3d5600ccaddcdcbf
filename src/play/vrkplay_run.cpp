#include "play/vrkplay_run.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "play/song_player.h"
#include "play/wav_writer.h"
#include "vrk/reader.h"
#include "vrk/records.h"

namespace vrk::play {

namespace {

constexpr OptionInfo kOptions[] = {
    {"output", 'o', "OUT.wav", "output file (default: the input name with .wav);\n- is standard output"},
    {"seconds", 0, "N", "render at most N seconds"},
    {"rate", 0, "HZ", "output rate, 8000 to 192000 (default 44100)"},
    {"mono", 0, "", "one channel instead of two"},
    {"gain", 0, "DB",
     "louder (or, below 0, softer) by DB decibels, -60 to 60;\n"
     "at 0 the song plays at the level of its source format,\n"
     "and a soft limiter takes any peak beyond full scale"},
    {"force", 0, "", "replace an existing output file"},
};

const CommandSyntax& VrkplayCommandLine() {
  static const CommandSyntax syntax("vrkplay", "FILE.vrk", 1, kOptions);
  return syntax;
}

constexpr const char* kDescription =
    "Renders the song of a VRK file from its first order until it ends or\n"
    "comes back to a row it has played, to a 16-bit WAV file. An existing file\n"
    "is replaced only with --force, and never the input; a pipe or a device is\n"
    "written straight through.\n";

// A song that neither ends nor returns is cut after this long, unless
// --seconds says otherwise.
constexpr double kLongestSong = 3600.0;
constexpr size_t kBlockFrames = 4096;

struct Options {
  std::string input;
  std::string output;
  double seconds = 0;  // 0: no limit
  int rate = 44100;
  double gain_db = 0;
  bool mono = false;
  bool force = false;
};

std::optional<double> ParseNumber(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Options TakeOptions(const CommandLine& line) {
  Options o;
  o.input = line.words.at(0);
  o.output = line.Value("output").value_or("");
  if (std::optional<std::string> text = line.Value("seconds")) {
    const auto v = ParseNumber(*text);
    if (!v || *v <= 0) throw FatalError("Error: --seconds needs a number above 0!");
    o.seconds = *v;
  }
  if (std::optional<std::string> text = line.Value("rate")) {
    const auto v = ParseNumber(*text);
    if (!v || *v < 8000 || *v > 192000 || *v != std::floor(*v)) {
      throw FatalError("Error: --rate needs a whole number from 8000 to 192000!");
    }
    o.rate = static_cast<int>(*v);
  }
  if (std::optional<std::string> text = line.Value("gain")) {
    const auto v = ParseNumber(*text);
    if (!v || *v < -60 || *v > 60) throw FatalError("Error: --gain needs a number from -60 to 60!");
    o.gain_db = *v;
  }
  o.mono = line.Has("mono");
  o.force = line.Has("force");
  return o;
}

std::string DefaultOutput(const std::string& input) {
  const std::string_view base = BaseName(input);
  const size_t dot = base.rfind('.');
  const size_t cut =
      dot == std::string_view::npos || dot == 0 ? input.size() : input.size() - base.size() + dot;
  return input.substr(0, cut) + ".wav";
}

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
  std::snprintf(buf, sizeof buf, "%.1f", 20.0 * std::log10(static_cast<double>(peak)));
  return buf;
}

void ShowProgress(std::FILE* err, int done, int total) {
  constexpr int kWidth = 40;
  const int filled = total > 0 ? std::min(kWidth, done * kWidth / total) : 0;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(err, "\r[%s] %d/%d orders", bar.c_str(), done, total);
  std::fflush(err);
}

int Render(const Options& o, std::FILE* out, std::FILE* err, bool terminal) {
  const std::vector<uint8_t> bytes = ReadWholeFile(o.input);
  VrkFile file;
  try {
    file = ReadVrk(bytes);
  } catch (const VrkFormatError& e) {
    throw FatalError("Error: " + o.input + " is not a valid VRK file: " + e.what());
  }
  const std::string output = o.output.empty() ? DefaultOutput(o.input) : o.output;
  const OutputTarget target = ResolveOutput(output, true);
  if (target.kind == OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write " + output + ": Is a directory");
  }
  if (SameFile(target.kind == OutputKind::kStandardOutput
                   ? "/proc/self/fd/" + std::to_string(target.descriptor)
                   : target.path,
               o.input)) {
    throw FatalError("Error: The output would replace the input!");
  }
  if (target.kind == OutputKind::kFile && target.exists && !o.force) {
    throw FatalError("Error: " + output + " exists; --force replaces it");
  }
  // With the WAV file on standard output, the summary goes to the error
  // stream.
  if (target.kind == OutputKind::kStandardOutput && target.descriptor == 1) out = err;

  SongPlayer player(file, bytes, PlayOptions{o.rate, o.gain_db});
  const std::unique_ptr<OutputSink> sink = OpenOutput(target, output);
  WavWriter wav(*sink, o.rate, o.mono ? 1 : 2);

  // A limit beyond what a WAV file holds stops at the WAV file's size.
  const double limit = o.seconds > 0 ? o.seconds : kLongestSong;
  const uint64_t wav_frames = kMaxWavDataBytes / (o.mono ? 2 : 4);
  const double frames_limit = std::min(limit * o.rate, static_cast<double>(wav_frames));
  const uint64_t max_frames = static_cast<uint64_t>(std::llround(frames_limit));
  std::vector<float> block(kBlockFrames * 2);
  OutputLevel level;
  const auto start = std::chrono::steady_clock::now();
  auto last_shown = start;
  bool showing = false;
  while (player.frames_rendered() < max_frames) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(kBlockFrames, max_frames - player.frames_rendered()));
    const size_t got = player.Render(block.data(), want);
    SoftLimit(std::span<float>(block.data(), got * 2), level);
    wav.WriteStereo(std::span<const float>(block.data(), got * 2));
    if (got < want) break;
    if (terminal) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > std::chrono::seconds(1) &&
          now - last_shown > std::chrono::milliseconds(100)) {
        ShowProgress(err, player.orders_played(), static_cast<int>(file.orders.size()));
        showing = true;
        last_shown = now;
      }
    }
  }
  wav.Finish();
  if (showing) {
    ShowProgress(err, player.orders_played(), static_cast<int>(file.orders.size()));
    std::fputc('\n', err);
  }
  const double seconds = static_cast<double>(wav.frames()) / o.rate;
  const char* how = player.ended()  ? ""
                    : o.seconds > 0 ? " (time limit)"
                                    : " (cut: the song does not end)";
  std::fprintf(out, "%s: %s, %d orders played%s -> %s, peak %s dBFS, %llu clipped\n",
               o.input.c_str(), Duration(seconds).c_str(), player.orders_played(), how,
               output.c_str(), PeakText(level.peak).c_str(),
               static_cast<unsigned long long>(level.clipped));
  return 0;
}

}  // namespace

int RunVrkplay(std::span<const std::string> args, std::FILE* out, std::FILE* err, bool terminal) {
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
  if (line.error.empty() && line.words.empty()) line.error = syntax.UsageLine();
  if (!line.error.empty()) {
    std::fprintf(err, "%s\n", line.error.c_str());
    return 1;
  }
  try {
    return Render(TakeOptions(line), out, err, terminal);
  } catch (const FatalError& e) {
    std::fflush(out);
    std::fprintf(err, "%s\n", e.what());
    return 1;
  }
}

}  // namespace vrk::play
