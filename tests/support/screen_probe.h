#pragma once

// What the X server of a virtual desktop shows: top-level windows, their map state, and
// pixels of screenshots. Every call runs the X utilities against the desktop's display.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

using DisplayEnv = std::map<std::string, std::string>;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  std::string geometry() const;  // "WxH+X+Y", as xwininfo prints it
};

// A command's output without its trailing white space; throws when it fails.
std::string command_output(const std::vector<std::string>& argv, const DisplayEnv& env = {});

// The screen's width in pixels, from the server.
int screen_width(const DisplayEnv& env);

// The X id of the top-level window with exactly this geometry (mapped or not), or "".
std::string window_with_geometry(const DisplayEnv& env, const Rect& r);
bool is_viewable(const DisplayEnv& env, const std::string& id);

// A picture of the whole screen, kept as a test artefact under `name`.
std::filesystem::path screenshot(const DisplayEnv& env, const std::string& name);

// "#rrggbb" of one pixel of a PNG.
std::string pixel(const std::filesystem::path& png, int x, int y);
// The largest difference of one colour channel between two "#rrggbb" colours.
int channel_distance(const std::string& a, const std::string& b);
// The brightest grey level (0..255) within a rectangle of a PNG.
int brightest(const std::filesystem::path& png, const Rect& r);
// How many pixels of the rectangle differ between two PNGs of the same screen.
long differing_pixels(const std::filesystem::path& a, const std::filesystem::path& b, const Rect& r);

// How many pixels of the rectangle lie within `fuzz` of `colour` (per channel).
long colour_pixels(const std::filesystem::path& png, const Rect& r, const std::string& colour, int fuzz);

// The vertical run of pixels in column `x` of `png` (from `y0` down) whose colours lie
// within `fuzz` of `colour`: its first and last row, or nothing.
std::optional<std::pair<int, int>> colour_run(const std::filesystem::path& png, int x, int y0,
                                              const std::string& colour, int fuzz);

}  // namespace vesk::test
