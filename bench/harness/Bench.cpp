/*
 * Times each figure's two sides by wall clock over interleaved rounds, reduces each side to a
 * median and prints one line per figure. It also provides helpers for peak-RSS readings from
 * /proc, seeded random data, option parsing and a self-deleting temporary folder. RunFigures
 * drives TimeSide, which runs the untimed prepare, may open a new peak-RSS window, and then times
 * run with Now. Median and FormatLine turn the collected times into the printed line. PeakRss,
 * ResetPeakRss and RunPeakRss share g_runPeak, which ResetPeakRss raises before each reset so
 * RunPeakRss can still report the highest value of the whole run.
 */
#include "bench/harness/Bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include <boost/filesystem.hpp>

namespace zrbench {
namespace {

// Highest VmHWM seen before a reset cleared it; guarded by being touched only from the benchmark's thread.
std::uint64_t g_runPeak = 0;

// Formats with a fixed number of decimals; 64 characters is ample for timings and rates, and
// snprintf truncates rather than writing past the buffer.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Shows seconds to three decimals, plus decimal megabytes per second when both the byte count and
// the time are positive; for example 2.0 s and 268435456 bytes give "2.000 s 134.2 MB/s".
std::string SideText(double seconds, std::uint64_t bytes) {
  std::string text = Fixed(seconds, 3) + " s";
  if (bytes != 0 && seconds > 0) {
    text += " " + Fixed(static_cast<double>(bytes) / seconds / 1e6, 1) + " MB/s";
  }
  return text;
}

// The prepare step and the RSS reset both happen before the clock starts, so neither is counted.
// The peak is read after the run and folded into peak with max, so across rounds it keeps the
// highest window.
double TimeSide(const Side& side, bool trackRss, std::uint64_t& peak) {
  if (side.prepare) side.prepare();
  if (trackRss) ResetPeakRss();
  const double start = Now();
  side.run();
  const double seconds = Now() - start;
  if (trackRss) peak = std::max(peak, PeakRss());
  return seconds;
}

}  // namespace

// Uses steady_clock, so a wall-clock adjustment during a run cannot distort the difference of two
// calls.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes its argument by value because sorting reorders it. For example, {3,1,2} sorts to 1,2,3 and
// gives 2, while {4,1,3,2} gives (2+3)/2 = 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times are kept per figure and per side, so a figure without anchor.run leaves its anchor list
// empty and Median reports 0 for it.
std::vector<Timing> RunFigures(const std::vector<Figure>& figures, int rounds) {
  std::vector<std::vector<double>> anchorTimes(figures.size()), oursTimes(figures.size());
  std::vector<Timing> timings(figures.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const Figure& figure = figures[i];
      const bool anchorFirst = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        // Round 0 runs anchor then ours, round 1 runs ours then anchor, and so on; comparing with
        // anchorFirst swaps the order on odd rounds.
        const bool anchorTurn = (turn == 0) == anchorFirst;
        if (anchorTurn) {
          if (figure.anchor.run) {
            std::uint64_t unused = 0;
            anchorTimes[i].push_back(TimeSide(figure.anchor, false, unused));
          }
        } else {
          // Peak RSS is tracked only when the figure asks for it, and accumulates into that
          // figure's Timing across every round.
          oursTimes[i].push_back(TimeSide(figure.ours, figure.peakRss, timings[i].oursPeakRss));
        }
      }
    }
  }
  // Lines are printed only once all rounds are done, so printing never falls between timed runs.
  for (std::size_t i = 0; i < figures.size(); ++i) {
    timings[i].anchorSeconds = Median(anchorTimes[i]);
    timings[i].oursSeconds = Median(oursTimes[i]);
    std::cout << FormatLine(figures[i], timings[i]) << std::endl;
  }
  return timings;
}

std::string FormatLine(const Figure& figure, const Timing& timing) {
  std::string line = figure.name + ": anchor ";
  line += figure.anchor.run ? SideText(timing.anchorSeconds, figure.bytes) : std::string("-");
  line += " | ours " + SideText(timing.oursSeconds, figure.bytes);
  line += " | ratio ";
  line += figure.anchor.run && timing.oursSeconds > 0
              ? Fixed(timing.anchorSeconds / timing.oursSeconds, 3) + "x"
              : std::string("-");
  if (figure.peakRss) {
    line += " | peak RSS " + Fixed(static_cast<double>(timing.oursPeakRss) / (1024.0 * 1024.0), 1) + " MiB";
  }
  return line;
}

// Scans the status file for a line such as "VmHWM:  12345 kB"; strtoull skips the spaces and stops
// at " kB", and 12345 × 1024 gives 12641280 bytes. A missing line or an unreadable file yields 0.
std::uint64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Returns the higher of the peaks saved before resets and the peak of the current window.
std::uint64_t RunPeakRss() { return std::max(g_runPeak, PeakRss()); }

// Saves the ending window's peak into g_runPeak first, since the reset discards it.
bool ResetPeakRss() {
  g_runPeak = std::max(g_runPeak, PeakRss());
  std::ofstream clear("/proc/self/clear_refs");
  // This write to clear_refs is the request to restart VmHWM; the stream's state after flush
  // reports whether the write was accepted.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void FillRandom(void* data, std::size_t size, std::uint64_t seed) {
  // splitmix64: fast, and every seed (0 included) gives a full-period stream.
  auto* out = static_cast<unsigned char*>(data);
  std::uint64_t state = seed;
  for (std::size_t done = 0; done < size;) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each 64-bit output fills up to 8 bytes, least significant first, and the loop stops mid-word
    // when size is not a multiple of 8. The same seed therefore gives the same prefix whatever the
    // size.
    for (int k = 0; k < 8 && done < size; ++k, ++done) out[done] = static_cast<unsigned char>(z >> (8 * k));
  }
}

// Parses from argv[1] on; each argument must start with "--" and carry a name. "--rounds=3" splits
// at the first '=', while "--rounds 3" takes the next argument as the value, whatever it looks
// like. A repeated key keeps its last value.
CArgs::CArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0 || arg.size() == 2) {
      throw std::invalid_argument("not an option: " + arg);
    }
    arg.erase(0, 2);
    const std::size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      values_[arg.substr(0, equals)] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      values_[arg] = argv[++i];
    } else {
      throw std::invalid_argument("option --" + arg + " lacks its value");
    }
  }
}

std::uint64_t CArgs::Number(const std::string& key, std::uint64_t fallback) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return fallback;
  std::size_t used = 0;
  // stoull throws std::invalid_argument or std::out_of_range by itself. The used check also
  // rejects trailing text: "12x" parses 2 characters of 3 and throws.
  const std::uint64_t value = std::stoull(found->second, &used);
  if (used != found->second.size()) throw std::invalid_argument("--" + key + " wants a number");
  return value;
}

std::string CArgs::Text(const std::string& key, const std::string& fallback) const {
  const auto found = values_.find(key);
  return found == values_.end() ? fallback : found->second;
}

// values_ is a sorted map, so the unknown option reported is the first in key order, not in
// command-line order.
void CArgs::RequireKnown(const std::vector<std::string>& keys) const {
  for (const auto& entry : values_) {
    if (std::find(keys.begin(), keys.end(), entry.first) == keys.end()) {
      throw std::invalid_argument("unknown option --" + entry.first);
    }
  }
}

CScratchFolder::CScratchFolder(const std::string& prefix, const std::string& parent) {
  std::string folder = parent;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = folder + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so it gets the string's
  // writable buffer and path_ is taken from it afterwards.
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
  path_ = pattern;
}

CScratchFolder::~CScratchFolder() {
  // Errors go into an error code that is dropped, so the destructor never throws.
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

}  // namespace zrbench
