// The pill on a Wayland desktop: a headless sway, a GTK text window that has the focus, and
// the pill shown beside it by GTK's Wayland backend (GDK_BACKEND unset). The protocol trace
// of the pill's process shows what the compositor was asked and what it answered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/e2e/dictation_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A headless sway with its own runtime folder. It has no input devices, so the focus is what
// sway's tree says (its clients get no keyboard to be focused with).
class HeadlessSway {
 public:
  HeadlessSway() {
    ::chmod(runtime_.path().c_str(), 0700);
    write_text(config_, "xwayland disable\noutput HEADLESS-1 resolution 1280x800\n");
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime_.path().string()},
                                           {"WLR_BACKENDS", "headless"},
                                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                           {"WLR_RENDERER", "pixman"},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"DISPLAY", ""}};
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec sway -c \"$0\" >\"$1\" 2>&1", config_.string(), log_.string()},
        env);
    ready_ = eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(runtime_.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && e.path().extension() != ".lock") display_ = name;
            if (name.rfind("sway-ipc.", 0) == 0) ipc_ = e.path().string();
          }
          return !display_.empty() && !ipc_.empty();
        },
        20s);
  }
  bool ready() const { return ready_; }
  std::string log() const { return read_or_empty(log_); }
  // What a client of this desktop sees: the compositor, no X server.
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.path().string()}, {"WAYLAND_DISPLAY", display_},
            {"SWAYSOCK", ipc_}, {"DISPLAY", ""}, {"NO_AT_BRIDGE", "1"}};
  }
  nlohmann::json tree() const {
    const CommandOutput out = capture_command({"swaymsg", "-r", "-t", "get_tree"}, env());
    if (out.status != 0) return nlohmann::json();
    return nlohmann::json::parse(out.out, nullptr, false);
  }

 private:
  TempDir runtime_;
  TempDir scratch_;
  fs::path config_ = scratch_ / "config";
  fs::path log_ = scratch_ / "sway.log";
  std::unique_ptr<ChildProcess> process_;
  std::string display_, ipc_;
  bool ready_ = false;
};

// Every window node (with an app_id) of the tree.
void windows(const nlohmann::json& node, std::vector<nlohmann::json>& out) {
  if (node.contains("app_id") && node["app_id"].is_string()) out.push_back(node);
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (node.contains(key)) {
      for (const auto& child : node[key]) windows(child, out);
    }
  }
}

std::string focused_app(const nlohmann::json& tree) {
  std::vector<nlohmann::json> all;
  windows(tree, all);
  for (const auto& w : all) {
    if (w.value("focused", false)) return w["app_id"].get<std::string>();
  }
  return "";
}

std::vector<std::string> app_ids(const nlohmann::json& tree) {
  std::vector<nlohmann::json> all;
  windows(tree, all);
  std::vector<std::string> ids;
  for (const auto& w : all) ids.push_back(w["app_id"].get<std::string>());
  return ids;
}

TEST(WaylandSession, OverlayLayerSurfaceThatLeavesTheFocusAlone) {
  HeadlessSway sway;
  ASSERT_TRUE(sway.ready()) << sway.log();

  TempDir scratch;
  const fs::path text = scratch / "text", focus = scratch / "focus";
  ChildProcess target({(fs::path(VESK_BINARY_DIR) / "tests" / "e2e" / "e2e_target_window").string(), text.string(),
                       focus.string()},
                      sway.env());
  ASSERT_TRUE(eventually([&] { return focused_app(sway.tree()) == "e2e_target_window"; }, 20s))
      << sway.tree().dump(1) << "\n" << sway.log();

  // The pill's process, with GTK left to choose its backend, and the protocol traced.
  const fs::path out = scratch / "out", trace = scratch / "trace";
  auto env = sway.env();
  env["WAYLAND_DEBUG"] = "1";
  ChildProcess pill({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>\"$3\"",
                     (fs::path(VESK_BINARY_DIR) / "tests" / "platform" / "wayland_pill_probe").string(),
                     (fs::path(VESK_BINARY_DIR) / "ui" / "overlay.html").string(), out.string(), trace.string()},
                    env);

  // (The trace names objects "name@id" or, in newer libwayland, "name#id".)
  // Asked for a layer surface on the overlay layer (3), named, anchored to the top (1),
  // without keyboard (0); the compositor configured it and put it on the output.
  const std::regex layer_surface(
      R"re(zwlr_layer_shell_v1[@#]\d+\.get_layer_surface\(new id zwlr_layer_surface_v1([@#]\d+), wl_surface([@#]\d+), nil, 3, "vesk-pill"\))re");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(eventually(
      [&] {
        log = read_or_empty(trace);
        return std::regex_search(log, m, layer_surface);
      },
      30s))
      << read_or_empty(out) << "\n" << log.substr(0, 20000);
  const std::string layer_id = m[1], surface_id = m[2];
  EXPECT_EQ(read_or_empty(out), "wayland=1\n");
  EXPECT_TRUE(eventually(
      [&] {
        log = read_or_empty(trace);
        return log.find("zwlr_layer_surface_v1" + layer_id + ".configure(") != std::string::npos &&
               log.find("wl_surface" + surface_id + ".enter(") != std::string::npos;
      },
      30s))
      << "never configured and shown\n" << log.substr(0, 20000);
  EXPECT_NE(log.find("zwlr_layer_surface_v1" + layer_id + ".set_anchor(1)"), std::string::npos);
  EXPECT_NE(log.find("zwlr_layer_surface_v1" + layer_id + ".set_keyboard_interactivity(0)"), std::string::npos);

  // It is no window of the tree, and the focus stayed where it was.
  std::this_thread::sleep_for(500ms);
  const auto tree = sway.tree();
  EXPECT_EQ(app_ids(tree), std::vector<std::string>{"e2e_target_window"}) << tree.dump(1);
  EXPECT_EQ(focused_app(tree), "e2e_target_window");
}

// The whole program in a Wayland session with GDK_BACKEND unset: its settings window is a
// native window of the compositor, and the command line reaches it.
TEST(WaylandSession, TheProgramRunsNativelyAndAnswersCommands) {
  HeadlessSway sway;
  ASSERT_TRUE(sway.ready()) << sway.log();
  TempDir dir;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", dir / "ui", fs::copy_options::recursive);
  const fs::path out = dir / "out";
  ChildProcess app({"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", (dir / "vesk").string(), out.string()},
                   sway.env());
  ASSERT_TRUE(eventually([&] { return focused_app(sway.tree()) == "vesk"; }, 30s))
      << sway.tree().dump(1) << "\n" << read_or_empty(out) << read_or_empty(dir / "vesk.log");
  CommandOutput status;
  ASSERT_TRUE(eventually(
      [&] {
        status = capture_command({(dir / "vesk").string(), "--status"}, sway.env());
        return status.status == 0 && status.out.find("No model installed") != std::string::npos;
      },
      30s))
      << status.out << read_or_empty(dir / "vesk.log");
  EXPECT_EQ(status.out.rfind("idle", 0), 0u) << status.out;
  // The window is raised by a second start, and the program is still one.
  const CommandOutput second = capture_command({(dir / "vesk").string()}, sway.env());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(app_ids(sway.tree()), std::vector<std::string>{"vesk"});
  EXPECT_FALSE(app.wait_for(0ms));
}

}  // namespace
}  // namespace vesk::test
