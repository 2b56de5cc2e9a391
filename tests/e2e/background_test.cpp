// VESK in the background, as the real program on a virtual desktop with a session bus of its
// own: the tray icon registered with a StatusNotifierWatcher there and its menu, the window
// that closing hides when the user keeps VESK running, and a second `vesk` that brings it back.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/dictation_fixture.h"
#include "tests/support/portal_desktop.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kReadyStatus = "Ready \xE2\x80\x94 tiny on cpu (int8)";
const std::string kNoModelStatus = "No model installed \xE2\x80\x94 open settings to download one";

// The desktop's side of the tray: org.kde.StatusNotifierWatcher on the private bus, on a
// main loop of its own, recording the items that register.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) throw std::runtime_error(error ? error->message : "no bus");
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(self->mu_);
            self->items_.push_back({service, sender});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (!reply) throw std::runtime_error(error ? error->message : "the watcher's name was not given");
    g_variant_unref(reply);
    // The items' NewIcon signals, from any sender.
    g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", "NewIcon", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          ++static_cast<TestWatcher*>(data)->new_icons_;
        },
        this, nullptr);
    // The connection's messages are handled where the default context runs: on this thread.
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~TestWatcher() {
    g_main_loop_quit(loop_);
    loop_thread_.join();
    g_main_loop_unref(loop_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }

  struct Item {
    std::string service, sender;
  };
  // The NewIcon signals seen so far.
  int new_icons() const { return new_icons_.load(); }
  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

  // A call to the item (its menu's interface or the item's own) on the bus; nothing when it fails.
  GVariant* call(const Item& item, const char* path, const char* interface, const char* method, GVariant* params,
                 const char* reply_type) {
    // Takes over the floating params. The caller owns the reply and must unref it; null means the
    // call failed, took over 10 seconds or answered with another type than reply_type. A null
    // reply_type accepts any answer.
    return g_dbus_connection_call_sync(bus_, item.service.c_str(), path, interface, method, params,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       10000, nullptr, nullptr);
  }
  // Returns the value taken out of its variant, or null when the call failed. The caller must
  // unref it.
  GVariant* property(const Item& item, const char* path, const char* interface, const char* name) {
    GVariant* r = call(item, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                       "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // "v" hands out a reference of its own, so the value stays valid after the reply is released.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  std::mutex mu_;
  std::vector<Item> items_;
  std::atomic<int> new_icons_{0};
};

// The item's images as the desktop reads them: {width, height, bytes} each.
struct Pixmap {
  int width = 0, height = 0;
  std::string argb;
  bool operator==(const Pixmap&) const = default;
};
std::vector<Pixmap> icon_pixmaps(TestWatcher& watcher, const TestWatcher::Item& item) {
  std::vector<Pixmap> out;
  GVariant* v = watcher.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  if (!v) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* image = g_variant_get_child_value(v, i);
      Pixmap p;
      GVariant* bytes = nullptr;
      g_variant_get(image, "(ii@ay)", &p.width, &p.height, &bytes);
      gsize n = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
      p.argb.assign(data, n);
      g_variant_unref(bytes);
      g_variant_unref(image);
      out.push_back(std::move(p));
    }
  }
  g_variant_unref(v);
  return out;
}

std::string icon_name(TestWatcher& watcher, const TestWatcher::Item& item) {
  GVariant* v = watcher.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconName");
  if (!v) return "(none)";
  std::string name = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return name;
}

// The menu's entries as the desktop reads them: id and label ("-" for a separator).
std::vector<std::pair<int, std::string>> menu_entries(TestWatcher& watcher, const TestWatcher::Item& item,
                                                       const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  // An empty, null-terminated name list asks for every property of the entries.
  const gchar* no_names[] = {nullptr};
  GVariant* r = watcher.call(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))");
  // A failed call looks like a menu without entries, so a caller that polls simply tries again.
  if (!r) return out;
  // The reply is a revision number followed by the root entry, and an entry is a triple of id,
  // properties and children. Hence child 1 here and child 2 below.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children come as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    std::string text;
    // The label is borrowed from props, so it is copied into text before props is released. An
    // entry without a label keeps an empty text.
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) text = "-";
    out.emplace_back(id, text);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// The first entry with exactly this label, or -1 when there is none. Ids are not assumed to follow
// the order of the menu.
int entry_id(const std::vector<std::pair<int, std::string>>& entries, const std::string& label) {
  for (const auto& [id, text] : entries) {
    if (text == label) return id;
  }
  return -1;
}

// True means only that the item answered the event, not that the entry has done its work, so
// callers then wait for the effect.
bool click_entry(TestWatcher& watcher, const TestWatcher::Item& item, const std::string& menu_path, int id) {
  GVariant* r = watcher.call(item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

class BackgroundTest : public ::testing::Test {
 protected:
  // The bus comes first because the watcher needs its address. Both are up before a test calls
  // start(), so the program finds a watcher as soon as it looks for one.
  void SetUp() override {
    bus_ = std::make_unique<PortalDesktop>(PortalDesktop::Options{.portal = false});
    watcher_ = std::make_unique<TestWatcher>(bus_->address());
  }

  std::unique_ptr<RunningApp> start(bool keep_running, std::vector<std::string> args = {},
                                    bool speech_model = true) {
    AppSetup setup;
    setup.args = std::move(args);
    setup.speech_model = speech_model;
    setup.more_settings = nlohmann::json{{"keep_running", keep_running}}.dump();
    setup.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}, {"XDG_CONFIG_HOME", config_.path().string()}};
    auto app = std::make_unique<RunningApp>(desktop_, setup);
    EXPECT_TRUE(app->wait_status(speech_model ? kReadyStatus : kNoModelStatus, 0, 120s)) << app->diagnostics();
    return app;
  }

  // The settings window's id while it is shown; "" when it is not.
  std::string shown_window() {
    // The anchored pattern matches the exact title only, so a window whose title merely contains
    // VESK is not taken for this one.
    const CommandOutput out = capture_command({"xdotool", "search", "--onlyvisible", "--name", "^VESK$"}, desktop_.env());
    // xdotool prints one id per line and the first is taken: "123\n456\n" gives "123".
    return out.status == 0 ? out.out.substr(0, out.out.find('\n')) : std::string();
  }

  // Clicks the page's own close control (the window has no frame).
  void click_close(RunningApp& app) { click_control(app, "close-btn"); }

  // Clicks a control of the page's title bar by its id, once the window and it are shown.
  void click_control(RunningApp& app, const std::string& id) {
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = shown_window()).empty(); }, 20s));
    nlohmann::json box;
    ASSERT_TRUE(eventually(
        [&] {
          const auto state = nlohmann::json::parse(app.page_boxes(), nullptr, false);
          if (!state.is_object() || !state.contains("boxes") || !state["boxes"].contains(id)) return false;
          box = state["boxes"][id];
          return true;
        },
        20s))
        << app.page_boxes();
    ASSERT_EQ(run_command({"xdotool", "mousemove", "--window", window,
                           std::to_string(box[0].get<int>() + box[2].get<int>() / 2),
                           std::to_string(box[1].get<int>() + box[3].get<int>() / 2), "click", "1"},
                          desktop_.env()),
              0);
  }

  // Members are destroyed in reverse order, so the watcher lets go of its connection before the
  // bus it is on ends.
  VirtualDesktop desktop_;
  TempDir config_;
  std::unique_ptr<PortalDesktop> bus_;
  std::unique_ptr<TestWatcher> watcher_;
};

// The item registers with the desktop's watcher; its menu offers Show, Start dictation and
// Quit; Start dictation records, the label then says Stop; Quit ends the program.
TEST_F(BackgroundTest, TheTrayIconRegistersAndItsMenuStartsDictationAndQuits) {
  auto app = start(false);
  // Registration is waited for separately, as the ready status says nothing about the tray.
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 20s)) << app->log();
  const TestWatcher::Item item = watcher_->items().front();
  EXPECT_EQ(item.service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item.service;

  GVariant* menu = watcher_->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(menu);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GVariant* id = watcher_->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id");
  ASSERT_TRUE(id);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "vesk");
  g_variant_unref(id);

  auto entries = menu_entries(*watcher_, item, menu_path);
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.second);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show VESK", "Start dictation", "-", "Quit"}));

  // Taken before the click, so that the wait below looks only at page calls made from here on and
  // cannot miss a quick one.
  const size_t from = app->calls().size();
  ASSERT_TRUE(click_entry(*watcher_, item, menu_path, entry_id(entries, "Start dictation")));
  EXPECT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  EXPECT_TRUE(eventually([&] { return entry_id(menu_entries(*watcher_, item, menu_path), "Stop dictation") >= 0; }, 10s));

  // Uses the entries read before recording began, so Quit must keep its id when the dictation
  // label changes. It also quits in the middle of a recording.
  ASSERT_TRUE(click_entry(*watcher_, item, menu_path, entry_id(entries, "Quit")));
  const auto status = app->wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not end on Quit\n" << app->log();
  EXPECT_EQ(*status, 0);
}

// Kept running: closing the window hides it, the program and its hotkey stay, and a second
// `vesk` or the tray's Show brings the window back. Off (the default): closing ends VESK.
TEST_F(BackgroundTest, AKeptProgramHidesItsWindowOnCloseAndComesBack) {
  {
    auto app = start(false);
    click_close(*app);
    const auto status = app->wait_exit(20s);
    ASSERT_TRUE(status) << "closing did not end the program";
    EXPECT_EQ(*status, 0);
  }
  auto app = start(true);
  click_close(*app);
  ASSERT_TRUE(eventually([&] { return shown_window().empty(); }, 10s)) << "the window is still shown";
  // An empty result means the program was still running after the full second.
  EXPECT_FALSE(app->wait_exit(1s)) << "the program ended";

  // The hotkey still dictates.
  size_t from = app->calls().size();
  // The window is hidden, so the key can reach VESK only as a global hotkey.
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+space"}, desktop_.env()), 0);
  EXPECT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}, desktop_.env()), 0);
  EXPECT_TRUE(app->wait_status("Cancelled", from, 20s)) << app->diagnostics();

  // A second start shows the window of the first and ends.
  auto env = desktop_.env();
  // The same session bus as the first program has. capture_command returns once the second one has
  // ended, which its status of 0 confirms.
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  const CommandOutput second = capture_command({(app->dir() / "vesk").string()}, env);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(eventually([&] { return !shown_window().empty(); }, 10s)) << "the second start did not show the window";

  // Hidden again, the tray's Show brings it back.
  click_close(*app);
  ASSERT_TRUE(eventually([&] { return shown_window().empty(); }, 10s));
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 20s));
  // The list also keeps items of programs that have ended, such as the one in the block above, so
  // the newest is taken from the back.
  const TestWatcher::Item item = watcher_->items().back();
  const auto entries = menu_entries(*watcher_, item, "/MenuBar");
  ASSERT_TRUE(click_entry(*watcher_, item, "/MenuBar", entry_id(entries, "Show VESK")));
  EXPECT_TRUE(eventually([&] { return !shown_window().empty(); }, 10s)) << "Show did not bring the window back";
  EXPECT_FALSE(app->wait_exit(0ms));
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// The icon carries its own images (a build folder installs no icon named "vesk"), ARGB32 in
// a few sizes: opaque where the icon is drawn, clear in its rounded corners. While recording
// they change (with a NewIcon signal) and the theme's name steps aside; after the dictation
// the images of VESK at rest come back.
TEST_F(BackgroundTest, TheTrayIconCarriesImagesThatFollowTheDictation) {
  auto app = start(false);
  ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 20s)) << app->log();
  const TestWatcher::Item item = watcher_->items().front();

  const std::vector<Pixmap> idle = icon_pixmaps(*watcher_, item);
  ASSERT_GE(idle.size(), 3u) << "the item offers no images of its own";
  std::set<int> sizes;
  for (const Pixmap& p : idle) {
    SCOPED_TRACE(p.width);
    sizes.insert(p.width);
    EXPECT_EQ(p.width, p.height);
    ASSERT_EQ(p.argb.size(), static_cast<size_t>(p.width) * p.height * 4);
    const auto alpha = [&](int x, int y) { return static_cast<unsigned char>(p.argb[(y * p.width + x) * 4]); };
    EXPECT_EQ(alpha(0, 0), 0);                      // a rounded corner
    EXPECT_EQ(alpha(p.width / 2, p.height / 2), 255);  // the icon itself
  }
  EXPECT_TRUE(sizes.count(16) && sizes.count(22) && sizes.count(32)) << sizes.size();
  EXPECT_EQ(icon_name(*watcher_, item), "vesk");

  const int icons_before = watcher_->new_icons();
  GVariant* menu = watcher_->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(menu);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  const auto entries = menu_entries(*watcher_, item, menu_path);
  size_t from = app->calls().size();
  ASSERT_TRUE(click_entry(*watcher_, item, menu_path, entry_id(entries, "Start dictation")));
  ASSERT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
  EXPECT_TRUE(eventually([&] { return watcher_->new_icons() > icons_before; }, 10s)) << "no NewIcon signal";
  const std::vector<Pixmap> recording = icon_pixmaps(*watcher_, item);
  EXPECT_EQ(recording.size(), idle.size());
  EXPECT_NE(recording, idle) << "the icon does not change while recording";
  EXPECT_EQ(icon_name(*watcher_, item), "");

  const int icons_recording = watcher_->new_icons();
  from = app->calls().size();
  ASSERT_TRUE(click_entry(*watcher_, item, menu_path, entry_id(entries, "Start dictation")));
  ASSERT_TRUE(app->wait_status("Transcribing...", from, 20s)) << app->diagnostics();
  EXPECT_TRUE(eventually([&] { return icon_pixmaps(*watcher_, item) == idle; }, 60s))
      << "the icon did not come back after the dictation\n" << app->diagnostics();
  EXPECT_GT(watcher_->new_icons(), icons_recording);
  EXPECT_EQ(icon_name(*watcher_, item), "vesk");
}

// Kept running, closing only hides the window: the page then offers Quit beside its window
// controls, which ends the program. Without it the close control ends VESK and no Quit shows.
TEST_F(BackgroundTest, AKeptProgramOffersQuitInItsPage) {
  {
    auto app = start(false);
    ASSERT_TRUE(eventually([&] { return app->page_boxes().find("\"close-btn\"") != std::string::npos; }, 20s));
    const auto state = nlohmann::json::parse(app->page_boxes(), nullptr, false);
    EXPECT_FALSE(state.is_object() && state["boxes"].contains("quit-btn")) << app->page_boxes();
  }
  auto app = start(true);
  click_control(*app, "quit-btn");
  const auto status = app->wait_exit(20s);
  ASSERT_TRUE(status) << "Quit did not end the program\n" << app->log();
  EXPECT_EQ(*status, 0);
}

// `vesk --background` (the login start) leaves the window closed while the program is ready
// and dictates; the tray's Show opens it. Without a speech model the hotkey opens it instead,
// where the user can download one.
TEST_F(BackgroundTest, ABackgroundStartWaitsInTheTrayUntilTheUserOpensIt) {
  {
    auto app = start(true, {"--background"});
    EXPECT_NE(app->log().find("Started in the background"), std::string::npos) << app->log();
    EXPECT_EQ(shown_window(), "") << "the window was shown";
    const size_t from = app->calls().size();
    ASSERT_EQ(run_command({"xdotool", "key", "ctrl+space"}, desktop_.env()), 0);
    EXPECT_TRUE(app->wait_status("Recording...", from, 20s)) << app->diagnostics();
    ASSERT_EQ(run_command({"xdotool", "key", "Escape"}, desktop_.env()), 0);
    EXPECT_TRUE(app->wait_status("Cancelled", from, 20s)) << app->diagnostics();
    EXPECT_EQ(shown_window(), "");

    ASSERT_TRUE(eventually([&] { return !watcher_->items().empty(); }, 20s));
    const TestWatcher::Item item = watcher_->items().back();
    const auto entries = menu_entries(*watcher_, item, "/MenuBar");
    ASSERT_TRUE(click_entry(*watcher_, item, "/MenuBar", entry_id(entries, "Show VESK")));
    EXPECT_TRUE(eventually([&] { return !shown_window().empty(); }, 10s)) << "Show did not open the window";
    ASSERT_TRUE(click_entry(*watcher_, item, "/MenuBar", entry_id(entries, "Quit")));
    ASSERT_TRUE(app->wait_exit(20s));
  }
  auto app = start(true, {"--background"}, false);
  EXPECT_EQ(shown_window(), "");
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+space"}, desktop_.env()), 0);
  EXPECT_TRUE(eventually([&] { return !shown_window().empty(); }, 10s)) << "the hotkey did not open the window\n"
                                                                         << app->log();
}

}  // namespace
}  // namespace vesk::test
