/*
 * Puts an icon with a menu in the desktop's tray by exporting two D-Bus objects on the session
 * bus, one for the item and one for its menu. start() draws the images, exports the objects, asks
 * for a bus name and then watches for the desktop's tray watcher, registering the item each time
 * one appears. From then on the desktop pulls: it reads properties and the menu layout, which are
 * built from the current phase, and sends clicks that run the caller's TrayActions. changed()
 * sends signals that make it read again. The GLib callbacks get a plain pointer to the shared Impl
 * and run from the main context that was the thread's default in start(), so that context has to
 * be iterated.
 */
#include "platform/status_notifier.h"

#include <cairo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/logging.h"

namespace vesk::platform {

namespace {

const Logger& log_tray() {
  // Built on first use, so the logger does not depend on the order in which static objects of
  // different source files are set up.
  static const Logger logger("vesk.tray");
  return logger;
}

// The item is announced by bus name alone, and hosts then look for it at this conventional path,
// so it cannot be chosen freely.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the two agree as long as both use this
// constant.
constexpr const char* kMenuPath = "/MenuBar";
// Serves both as the bus name to watch and call and as the name of the interface called there.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before item_method or item_property runs,
// so a member added there has to be declared here too. start() registers interfaces[0], so the
// node must keep this interface first.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The argument types here are what lets menu_method unpack its parameters with fixed format
// strings: GDBus refuses a call whose signature differs. Change a type here and the matching
// format string in menu_method together.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The menu's entries, by their ids (0 is the root).
enum MenuId : int { kRoot = 0, kShow = 1, kToggle = 2, kSeparator = 3, kQuit = 4 };
// The order here is the order shown in the menu. The root is left out because layout() walks this
// list for the root's children and would otherwise call itself without end. A new entry also needs
// a case in properties(), and one in clicked() if it does something.
constexpr int kMenuIds[] = {kShow, kToggle, kSeparator, kQuit};

// The sizes of the icon's images: those of the common panels, and twice them for dense screens.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// The application's microphone on a rounded square whose colour tells the phase: the
// application's blue while idle, red while recording, amber while recognising or rewriting.
void draw_icon(cairo_t* cr, double s, TrayPhase phase) {
  double r = 0.12, g = 0.16, b = 0.27;
  if (phase == TrayPhase::Recording) r = 0.90, g = 0.28, b = 0.30;
  if (phase == TrayPhase::Working) r = 0.85, g = 0.56, b = 0.10;
  const double corner = 0.22 * s;
  // Cairo joins each arc to the end of the one before with a straight line, so four quarter
  // circles, taken clockwise from the top right, give the whole outline. With s = 64 the corner
  // radius is 14.08.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - corner, corner, corner, -M_PI / 2, 0);
  cairo_arc(cr, s - corner, s - corner, corner, 0, M_PI / 2);
  cairo_arc(cr, corner, s - corner, corner, M_PI / 2, M_PI);
  cairo_arc(cr, corner, corner, corner, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 0.95, 0.96, 0.97);
  // The capsule.
  const double half = 0.11 * s, top = 0.16 * s, bottom = 0.55 * s;
  // Two half circles joined by straight sides. Their centres lie one radius inside the ends, at
  // 0.27 and 0.44 of the size, so the shape spans exactly 0.16 to 0.55.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0.5 * s, top + half, half, M_PI, 2 * M_PI);
  cairo_arc(cr, 0.5 * s, bottom - half, half, 0, M_PI);
  cairo_close_path(cr);
  cairo_fill(cr);
  // The holder, the stem and the foot.
  cairo_set_line_width(cr, std::max(1.2, 0.07 * s));
  // The width above is 0.07 of the size but at least 1.2 pixels, which takes effect only for the
  // 16 pixel image (1.12 otherwise). The round caps add half a width to each end, so the stem,
  // which stops at 0.80, still meets the foot at 0.82.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0.5 * s, 0.46 * s, 0.22 * s, 0, M_PI);
  cairo_stroke(cr);
  // The stem starts where the holder's arc is lowest: centre 0.46 plus radius 0.22 is 0.68.
  cairo_move_to(cr, 0.5 * s, 0.68 * s);
  cairo_line_to(cr, 0.5 * s, 0.80 * s);
  cairo_move_to(cr, 0.37 * s, 0.82 * s);
  cairo_line_to(cr, 0.63 * s, 0.82 * s);
  cairo_stroke(cr);
}

// Draws one square image and converts it to the byte layout of the item's pixmaps. The result
// holds size * size * 4 bytes without row padding, for example 1936 for size 22.
TrayPixmap render_icon(int size, TrayPhase phase) {
  TrayPixmap out{size, size, {}};
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw_icon(cr, size, phase);
  cairo_destroy(cr);
  // Cairo may still hold back drawing; the pixels may be read directly only after a flush.
  cairo_surface_flush(surface);
  // Cairo's pixels are premultiplied 32-bit words in the machine's order; the item's are
  // straight bytes, alpha first.
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // The stride counts bytes, not pixels, and is Cairo's to choose, so rows are found through it
  // and not through size * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  out.argb.reserve(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < size; ++x) {
      // Reading a whole word and shifting makes the byte order of the output the same on
      // little-endian and big-endian machines.
      const uint32_t p = row[x];
      const unsigned a = p >> 24;
      // Undoes the premultiplication, rounding to nearest: alpha 128 with a stored 64 gives (64 *
      // 255 + 64) / 128 = 128. A stored colour never exceeds its alpha, so the result stays within
      // 255. A fully transparent pixel has no colour to recover and gives 0, which also avoids
      // dividing by zero.
      const auto straight = [a](unsigned c) { return a ? static_cast<unsigned char>((c * 255 + a / 2) / a) : 0; };
      out.argb.push_back(static_cast<unsigned char>(a));
      out.argb.push_back(straight((p >> 16) & 0xff));
      out.argb.push_back(straight((p >> 8) & 0xff));
      out.argb.push_back(straight(p & 0xff));
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// phase. Idle shares the final return with a value outside the enum.
const char* tooltip_of(TrayPhase phase) {
  switch (phase) {
    case TrayPhase::Recording:
      return "Recording";
    case TrayPhase::Working:
      return "Transcribing";
    case TrayPhase::Idle:
      break;
  }
  return "Ready to dictate";
}

}  // namespace

// Draws anew on each call, one image per entry of kIconSizes and in that order; Impl::draw_pixmaps
// keeps the results so that property reads do not draw.
std::vector<TrayPixmap> tray_pixmaps(TrayPhase phase) {
  std::vector<TrayPixmap> out;
  for (int size : kIconSizes) out.push_back(render_icon(size, phase));
  return out;
}

// Holds what the D-Bus callbacks work on. An id of 0 or a null pointer means that part was never
// set up, which lets the destructor clean up after a start() that stopped halfway.
struct StatusNotifier::Impl {
  TrayActions actions;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_object = 0, menu_object = 0, owned_name = 0, watched = 0;
  std::string name;
  // Grows with each changed() and goes out with each GetLayout answer, so the desktop can tell
  // whether the layout it holds is older than the one announced.
  std::atomic<unsigned> revision{1};
  // The phase whose icon the desktop was last told of.
  std::atomic<int> shown_phase{static_cast<int>(TrayPhase::Idle)};
  // Each phase's images, drawn once at start.
  std::array<GVariant*, 3> pixmaps{};

  // The session connection is shared within the process and can outlive this object, so dropping
  // the reference would not end the registrations. They are removed one by one while the
  // connection is still held, because their callbacks carry a plain pointer to this object.
  ~Impl() {
    if (watched) g_bus_unwatch_name(watched);
    if (owned_name) g_bus_unown_name(owned_name);
    if (bus && item_object) g_dbus_connection_unregister_object(bus, item_object);
    if (bus && menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
    if (bus) g_object_unref(bus);
    for (GVariant* v : pixmaps) {
      if (v) g_variant_unref(v);
    }
  }

  // A missing callback counts as not recording.
  bool recording() const { return actions.recording && actions.recording(); }
  // Prefers the caller's phase callback. Without one the phase comes from recording() alone, so
  // Working cannot occur.
  TrayPhase phase() const {
    if (actions.phase) return actions.phase();
    return recording() ? TrayPhase::Recording : TrayPhase::Idle;
  }

  // Must run before the objects are exported, as item_property hands out these arrays. They are
  // indexed by the phase's numeric value, so the phases have to stay within 0 to 2 unless the
  // array grows.
  void draw_pixmaps() {
    for (TrayPhase phase : {TrayPhase::Idle, TrayPhase::Recording, TrayPhase::Working}) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
      for (const TrayPixmap& p : tray_pixmaps(phase)) {
        g_variant_builder_add(&b, "(ii@ay)", p.width, p.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
      }
      // A finished builder gives a floating value; sinking it makes the array its owner until the
      // destructor releases it.
      pixmaps[static_cast<size_t>(phase)] = g_variant_ref_sink(g_variant_builder_end(&b));
    }
  }

  // One entry's properties: all of them, or those named in `names` (an "as"; null for all).
  GVariant* properties(int id, GVariant* names) const {
    // The result is floating: the caller either packs it into another value, which takes it over,
    // or sinks it. An id without a case gives an empty dictionary, not an error.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const auto wanted = [names](const char* property) {
      // An empty list asks for all properties, just as null does.
      if (!names || g_variant_n_children(names) == 0) return true;
      const gsize n = g_variant_n_children(names);
      for (gsize i = 0; i < n; ++i) {
        const gchar* s = nullptr;
        g_variant_get_child(names, i, "&s", &s);
        if (g_strcmp0(s, property) == 0) return true;
      }
      return false;
    };
    // Properties left at the protocol's defaults, such as enabled and visible, are not sent.
    const auto add_string = [&](const char* key, const char* value) {
      if (wanted(key)) g_variant_builder_add(&b, "{sv}", key, g_variant_new_string(value));
    };
    switch (id) {
      case kRoot:
        add_string("children-display", "submenu");
        break;
      case kShow:
        add_string("label", "Show VESK");
        break;
      case kToggle:
        // The label is worked out at each read, so it follows the recording state only once the
        // desktop reads again, which changed() prompts.
        add_string("label", recording() ? "Stop dictation" : "Start dictation");
        break;
      case kSeparator:
        add_string("type", "separator");
        break;
      case kQuit:
        add_string("label", "Quit");
        break;
      default:
        break;
    }
    return g_variant_builder_end(&b);
  }

  // Builds an entry with its children nested inside. A negative depth means no limit, 0 the entry
  // alone: the root with -1 or 1 carries the four entries, the root with 0 carries none. Only the
  // root has children, so other entries come back with an empty list at whatever depth.
  GVariant* layout(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kRoot && depth != 0) {
      for (int child : kMenuIds) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
  }

  // Lets callers refuse ids the desktop made up or remembers from elsewhere; properties() and
  // clicked() accept them silently.
  static bool known(int id) {
    if (id == kRoot) return true;
    for (int m : kMenuIds) {
      if (m == id) return true;
    }
    return false;
  }

  // Runs the action behind an entry. menu_method answers the D-Bus call before coming here, so a
  // slow action does not keep the desktop waiting. The root, the separator and unknown ids do
  // nothing.
  void clicked(int id) {
    const auto run = [](const std::function<void()>& fn) {
      if (fn) fn();
    };
    switch (id) {
      case kShow:
        log_tray().info("Tray menu: show the window");
        run(actions.show);
        break;
      case kToggle:
        log_tray().info("Tray menu: start or stop a dictation");
        run(actions.toggle);
        break;
      case kQuit:
        log_tray().info("Tray menu: quit");
        // The desktop gets its answer before the program ends.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        run(actions.quit);
        break;
      default:
        break;
    }
  }

  // Asks the watcher to show the item, without blocking; the call gives up after 5000 ms. The
  // reply handler gets no pointer to this object, because the reply may arrive after it is gone,
  // and so it can only log the outcome.
  void register_with_watcher() {
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             GError* error = nullptr;
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (reply) {
                               log_tray().info("Tray icon shown");
                               g_variant_unref(reply);
                             } else {
                               log_tray().warning("The desktop did not take the tray icon: %s", error->message);
                               g_error_free(error);
                             }
                           },
                           nullptr);
  }
};

namespace {

// The action runs before the answer is sent, unlike for menu clicks. Every call gets an empty
// answer, including those that do nothing here, since an unanswered one would leave the desktop
// waiting.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifier::Impl*>(data);
  if (g_strcmp0(method, "Activate") == 0) {
    if (self->actions.show) self->actions.show();
  } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
    if (self->actions.toggle) self->actions.toggle();
  }
  // ContextMenu and Scroll: the desktop shows the menu itself; scrolling means nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                        gpointer data) {
  auto* self = static_cast<StatusNotifier::Impl*>(data);
  const std::string p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("vesk");
  if (p == "Title") return g_variant_new_string("VESK");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // Asked afresh at each read, so a desktop that reads back after NewIcon or NewToolTip gets the
  // phase of that moment.
  const TrayPhase phase = self->phase();
  // The installed icon stands for VESK at rest; while a dictation goes on only the images tell
  // its phase, as the desktop prefers a name it finds in the icon theme to the images.
  if (p == "IconName") return g_variant_new_string(phase == TrayPhase::Idle ? "vesk" : "");
  // GDBus takes over one reference to the returned value, so an extra one is given away and the
  // stored images stay alive for the next read.
  if (p == "IconPixmap") return g_variant_ref(self->pixmaps[static_cast<size_t>(phase)]);
  if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_ref(self->pixmaps[static_cast<size_t>(phase)]), "VESK",
                         tooltip_of(phase));
  }
  // False tells the desktop that a plain click should call Activate, which shows the window, and
  // not open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Each branch has to answer the invocation exactly once, and answering gives it up along with the
// parameters. Strings unpacked with "&s" point into those parameters and so must be used before
// the answer.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifier::Impl*>(data);
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // Checked first because layout() would build an empty entry for an unknown id.
    if (!StatusNotifier::Impl::known(parent)) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu entry");
      return;
    }
    GVariant* layout = self->layout(parent, depth, names);
    g_variant_unref(names);
    // The layout is floating and is taken over by the tuple, so it needs no release here, unlike
    // the names unpacked above.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision.load(), layout));
  } else if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize n = g_variant_n_children(ids);
    for (gsize i = 0; i < n; ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      // Unknown ids are left out of the answer without an error, so the reply may hold fewer
      // entries than were asked for.
      if (StatusNotifier::Impl::known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Builds the full dictionary and picks one value from it. An unknown id gives an empty
    // dictionary and so ends in the same error as an unknown property name.
    GVariant* all = self->properties(id, nullptr);
    // The dictionary is only looked into, not packed into an answer, so its floating reference has
    // to be taken before it can be released.
    g_variant_ref_sink(all);
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    g_variant_unref(all);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Compared before answering, since the event name lives in the parameters. Other events, such
    // as hovering, are answered and ignored.
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) self->clicked(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    // The loop form releases the previous round's event data itself, so the body must neither
    // release it nor leave the loop early. For clicks on 1 and 9 and a hover on 2, the errors
    // become [9] and only 1 is kept as clicked.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
      if (!StatusNotifier::Impl::known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // The clicks run in the order they came, after the answer, so that an action such as quitting
    // cannot hold the answer back.
    for (int c : clicked) self->clicked(c);
  } else if (m == "AboutToShow") {
    // No entry needs refreshing just before it is shown, because new labels are announced through
    // LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// These values do not depend on the phase, so no Impl is needed here.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                        gpointer) {
  const std::string p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The null entry is the property setter: both interfaces declare their properties read-only.
const GDBusInterfaceVTable kItemVtable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_method, menu_property, nullptr, {}};

}  // namespace

// Only stores the actions; the bus is not touched until start(), and changed() does nothing before
// that.
StatusNotifier::StatusNotifier(TrayActions actions) : impl_(std::make_shared<Impl>()) {
  impl_->actions = std::move(actions);
}

StatusNotifier::~StatusNotifier() = default;

// True means the objects are exported and the name has been asked for, not that an icon is
// visible: the name and the watcher are dealt with later in callbacks, which only log. Call it
// once, as a second call would overwrite the ids the destructor needs. After a failure the
// destructor releases whatever was already set up.
bool StatusNotifier::start(std::string* error) {
  Impl& s = *impl_;
  GError* e = nullptr;
  // A tray lives on the user's session bus. Without one (no address, no bus socket in the
  // runtime folder), GIO would start a private bus through dbus-launch, where no tray could
  // ever show the icon.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // An empty variable counts as unset. The overload with an error code makes a failed lookup count
  // as no socket instead of throwing.
  if ((!address || !*address) && !(runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) {
    if (error) *error = "no session bus";
    return false;
  }
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!s.bus) {
    if (error) *error = e ? e->message : "no session bus";
    if (e) g_error_free(e);
    return false;
  }
  // The images and both objects come before the name, because a watcher may lead the desktop to
  // read them as soon as the item is registered.
  s.draw_pixmaps();
  s.item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  s.menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  s.item_object = g_dbus_connection_register_object(s.bus, kItemPath, s.item_info->interfaces[0], &kItemVtable,
                                                    &s, nullptr, &e);
  // The second registration is tried only after the first succeeded, so the error is still null
  // when passed again, as GLib requires.
  if (s.item_object) {
    s.menu_object = g_dbus_connection_register_object(s.bus, kMenuPath, s.menu_info->interfaces[0], &kMenuVtable,
                                                      &s, nullptr, &e);
  }
  if (!s.item_object || !s.menu_object) {
    if (error) *error = e ? e->message : "the tray objects could not be offered";
    if (e) g_error_free(e);
    return false;
  }
  // The name StatusNotifierItem hosts expect: the process id and a count of items.
  s.name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Once the name is ours, the item is registered with every watcher that appears: at start,
  // and after the desktop's shell restarts.
  s.owned_name = g_bus_own_name_on_connection(
      s.bus, s.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The name can be lost and gained again. The first watch is still in place then, and a
        // second would overwrite the id needed to end it.
        if (self->watched) return;
        self->watched = g_bus_watch_name_on_connection(
            self->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
              static_cast<Impl*>(data)->register_with_watcher();
            },
            [](GDBusConnection*, const gchar*, gpointer) {
              // GLib also runs this once at the beginning if nobody owns the watcher's name, so it
              // is not only a sign of a watcher that went away.
              log_tray().info("No StatusNotifierWatcher on the session bus: no tray icon until the desktop offers one");
            },
            self, nullptr);
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        // Runs both when the name could not be taken at all and when it is lost later.
        log_tray().warning("The tray icon's bus name %s could not be had: no tray icon", name);
      },
      &s, nullptr);
  return true;
}

// To be called when the phase or the recording state has changed. The signals carry no new labels
// or images; they make the desktop read the properties and the layout again.
void StatusNotifier::changed() {
  Impl& s = *impl_;
  if (!s.bus) return;
  // Raised before the signal goes out, so a GetLayout that follows it cannot report an older
  // revision. The parent 0 sent with it is the root, meaning the whole menu is to be read again.
  const unsigned revision = ++s.revision;
  g_dbus_connection_emit_signal(s.bus, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                g_variant_new("(ui)", revision, 0), nullptr);
  const int phase = static_cast<int>(s.phase());
  // The exchange stores the new phase and yields the old one in a single step, so the icon is
  // announced only on a real change: Idle to Recording sends NewIcon, a second call while still
  // Recording does not.
  if (s.shown_phase.exchange(phase) != phase) {
    g_dbus_connection_emit_signal(s.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr,
                                  nullptr);
  }
  g_dbus_connection_emit_signal(s.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                nullptr);
}

}  // namespace vesk::platform
