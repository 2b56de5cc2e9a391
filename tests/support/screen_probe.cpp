/*
 * Inspects an X display from outside by running command-line tools and parsing the text they
 * print. Window queries go through xwininfo. Pixel queries work on image files, usually one saved
 * first by screenshot(), which ImageMagick's convert then crops and reduces to a number or a list
 * of colours. The text-reading helpers share command_output(), so a failing tool ends in an
 * exception instead of a misleading value.
 */
#include "tests/support/screen_probe.h"

#include <cctype>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/text.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

namespace {

std::string crop(const Rect& r) { return r.geometry(); }

}  // namespace

std::string command_output(const std::vector<std::string>& argv, const DisplayEnv& env) {
  const auto r = capture_command(argv, env);
  if (r.status != 0) throw std::runtime_error("command failed: " + argv[0]);
  return trim_space(r.out);
}

// Width and height, then signed offsets: w=300, h=40, x=-5, y=10 gives "300x40-5+10". The same
// text serves as a crop argument and as the key for matching xwininfo rows, so its form must suit
// both.
std::string Rect::geometry() const {
  return std::to_string(w) + "x" + std::to_string(h) + (x < 0 ? "-" : "+") + std::to_string(std::abs(x)) +
         (y < 0 ? "-" : "+") + std::to_string(std::abs(y));
}

int screen_width(const DisplayEnv& env) {
  std::smatch m;
  const std::string out = command_output({"xwininfo", "-root"}, env);
  if (!std::regex_search(out, m, std::regex(R"(Width:\s+(\d+))"))) throw std::runtime_error("no root width");
  return std::stoi(m[1]);
}

// Returns the id of the first listed child of the root whose size and position equal r exactly, or
// an empty string if none does.
std::string window_with_geometry(const DisplayEnv& env, const Rect& r) {
  std::istringstream lines(command_output({"xwininfo", "-root", "-children"}, env));
  // Group 2 is the first geometry on the row; the offset pair after it must be present but is not
  // compared.
  const std::regex row(R"(^\s*(0x[0-9a-f]+) .*\s(\d+x\d+[+-]\d+[+-]\d+)\s+[+-]\d+[+-]\d+\s*$)");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, row) && m[2] == r.geometry()) return m[1];
  }
  return "";
}

bool is_viewable(const DisplayEnv& env, const std::string& id) {
  // A failing xwininfo throws here; false means only that the window was reported in another map
  // state.
  return command_output({"xwininfo", "-id", id}, env).find("Map State: IsViewable") != std::string::npos;
}

std::filesystem::path screenshot(const DisplayEnv& env, const std::string& name) {
  const auto file = artifacts_dir() / name;
  if (run_command({"import", "-window", "root", file.string()}, env) != 0) {
    throw std::runtime_error("screenshot failed");
  }
  return file;
}

std::string pixel(const std::filesystem::path& png, int x, int y) {
  const std::string hex = command_output({"convert", png.string(), "-alpha", "off", "-depth", "8", "-format",
                                   "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
  // Keeps the six RGB digits and drops any that follow.
  std::string lower = "#" + hex.substr(0, 6);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Both colours must be "#rrggbb". The result is the largest single-channel gap, not the sum:
// "#10ff30" and "#14fa30" differ by 4, 5 and 0, giving 5.
int channel_distance(const std::string& a, const std::string& b) {
  int worst = 0;
  for (int i = 1; i < 7; i += 2) {
    const int d = std::abs(std::stoi(a.substr(i, 2), nullptr, 16) - std::stoi(b.substr(i, 2), nullptr, 16));
    worst = std::max(worst, d);
  }
  return worst;
}

int brightest(const std::filesystem::path& png, const Rect& r) {
  return std::stoi(command_output({"convert", png.string(), "-crop", crop(r), "+repage", "-colorspace", "Gray",
                            "-format", "%[fx:round(255*maxima)]", "info:"}));
}

long differing_pixels(const std::filesystem::path& a, const std::filesystem::path& b, const Rect& r) {
  // The per-channel difference, any non-zero level counted as one differing pixel.
  const std::string at = "[" + crop(r) + "]";
  // After the threshold each pixel is 0 or 1, so mean times area is the count: 30 changed pixels
  // in a 200x50 crop give a mean of 0.003, and 0.003 * 10000 = 30.
  return std::stol(command_output({"convert", a.string() + at, b.string() + at, "-alpha", "off", "-compose", "difference",
                            "-composite", "-colorspace", "Gray", "-threshold", "0", "-format",
                            "%[fx:round(mean*w*h)]", "info:"}));
}

long colour_pixels(const std::filesystem::path& png, const Rect& r, const std::string& colour, int fuzz) {
  // One pixel per line: "X,Y: (...)  #RRGGBB  ...".
  const std::string txt = command_output({"convert", png.string(), "-crop", crop(r), "+repage", "-alpha", "off",
                                          "-depth", "8", "txt:-"});
  std::istringstream lines(txt);
  std::string line;
  const std::regex row(R"(^\d+,\d+:.*(#[0-9A-Fa-f]{6}))");
  std::smatch m;
  long n = 0;
  while (std::getline(lines, line)) {
    // Skips lines that hold no pixel, such as the header of the txt format.
    if (!std::regex_search(line, m, row)) continue;
    std::string hex = m[1];
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (channel_distance(hex, colour) <= fuzz) ++n;
  }
  return n;
}

// Returns the first and last y, both inclusive, of a vertical run of the colour at or below y0, or
// nothing if no pixel matches.
std::optional<std::pair<int, int>> colour_run(const std::filesystem::path& png, int x, int y0,
                                              const std::string& colour, int fuzz) {
  // One column, one pixel per line: "0,Y: (...)  #RRGGBB  ...".
  const std::string txt = command_output({"convert", png.string(), "-crop", "1x10000+" + std::to_string(x) + "+" + std::to_string(y0),
                                   "+repage", "-alpha", "off", "-depth", "8", "txt:-"});
  std::istringstream lines(txt);
  std::string line;
  const std::regex row(R"(^0,(\d+):.*(#[0-9A-Fa-f]{6}))");
  std::smatch m;
  std::optional<std::pair<int, int>> run;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, m, row)) continue;
    std::string hex = m[2];
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // +repage makes rows count from 0 at the crop's top, so y0 is added to get back to image
    // coordinates.
    const int y = y0 + std::stoi(m[1]);
    if (channel_distance(hex, colour) <= fuzz) {
      // With y0=100, matches at rows 3 and 20 to 60 first give (103, 103), which is replaced at
      // 120 and grows to (120, 160). Once a run spans 11 pixels or more, matches after a gap are
      // ignored.
      if (!run) run = std::make_pair(y, y);
      else if (run->second == y - 1) run->second = y;
      else if (run->second - run->first < 10) run = std::make_pair(y, y);  // a stray pixel: start again
    }
  }
  return run;
}

}  // namespace vesk::test
