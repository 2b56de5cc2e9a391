#include "models/folder_watch.h"

#include <gio/gio.h>

#include <map>
#include <string>
#include <thread>

#include "core/logging.h"
#include "core/threads.h"

namespace vesk {

namespace fs = std::filesystem;

struct ModelFolderWatch::State {
  fs::path dir;
  std::function<void(bool at_start)> changed;
  std::chrono::milliseconds settle;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GFileMonitor* top = nullptr;
  std::map<std::string, GFileMonitor*> folders;  // by folder name
  GSource* timer = nullptr;
  std::string pending;   // the stamp that must stay the same for one more `settle`
  std::string reported;  // the stamp of the last call of `changed`
  std::string initial;   // the stamp when the watch began
  bool started = false;
  std::thread thread;
};

namespace {

using State = ModelFolderWatch::State;

bool is_watched_folder(const fs::directory_entry& e) {
  std::error_code ec;
  const std::string name = e.path().filename().string();
  // Hidden folders are the downloads' own: they appear whole, under their final name. A link
  // to a model folder elsewhere is followed one level, as the listing does.
  return !name.empty() && name[0] != '.' && e.is_directory(ec);
}

void stamp_files(const fs::path& dir, std::string& out) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    const auto changed = it->last_write_time(fec);
    out += it->path().filename().string() + "=" + std::to_string(fec ? 0 : size) + "@" +
           std::to_string(fec ? 0 : changed.time_since_epoch().count()) + ";";
  }
}

// What a change can alter: the model folders present, and every file in them and beside them.
std::string folder_stamp(const fs::path& dir) {
  std::string stamp;
  stamp_files(dir, stamp);
  std::map<std::string, std::string> folders;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_watched_folder(*it)) continue;
    std::string inner;
    stamp_files(it->path(), inner);
    folders[it->path().filename().string()] = inner;
  }
  for (const auto& [name, inner] : folders) stamp += "[" + name + "]" + inner;
  return stamp;
}

void on_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data);

GFileMonitor* monitor(State& s, const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileMonitor* m = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
  g_object_unref(file);
  if (!m) {
    log_api().warning("The folder %s cannot be watched for models placed by hand: %s", path.string(),
                      error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  }
  g_signal_connect(m, "changed", G_CALLBACK(on_event), &s);
  return m;
}

void drop_monitor(GFileMonitor* m) {
  if (!m) return;
  g_file_monitor_cancel(m);
  g_object_unref(m);
}

// One monitor on each model folder present, none on folders that went.
void follow_folders(State& s) {
  std::map<std::string, bool> present;
  std::error_code ec;
  for (auto it = fs::directory_iterator(s.dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_watched_folder(*it)) present[it->path().filename().string()] = true;
  }
  for (auto it = s.folders.begin(); it != s.folders.end();) {
    if (present.count(it->first)) {
      ++it;
    } else {
      drop_monitor(it->second);
      it = s.folders.erase(it);
    }
  }
  for (const auto& [name, _] : present) {
    if (!s.folders.count(name)) s.folders[name] = monitor(s, s.dir / name);
  }
}

gboolean on_timer(gpointer data);

void arm(State& s) {
  if (s.timer) return;
  s.timer = g_timeout_source_new(static_cast<guint>(s.settle.count()));
  g_source_set_callback(s.timer, on_timer, &s, nullptr);
  g_source_attach(s.timer, s.context);
}

gboolean on_timer(gpointer data) {
  State& s = *static_cast<State*>(data);
  g_source_unref(s.timer);
  s.timer = nullptr;
  follow_folders(s);
  const std::string now = folder_stamp(s.dir);
  if (now != s.pending) {
    // Still changing (a copy under way): one more quiet interval.
    s.pending = now;
    arm(s);
    return G_SOURCE_REMOVE;
  }
  if (now != s.reported || !s.started) {
    s.reported = now;
    // Nothing changed since the watch began: what the start found.
    const bool at_start = !s.started && now == s.initial;
    s.started = true;
    try {
      s.changed(at_start);
    } catch (const std::exception& e) {
      log_api().error("Looking at the models folder failed: %s", e.what());
    }
  }
  return G_SOURCE_REMOVE;
}

void on_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) { arm(*static_cast<State*>(data)); }

}  // namespace

ModelFolderWatch::ModelFolderWatch(fs::path dir, std::function<void(bool at_start)> changed, std::chrono::milliseconds settle)
    : _state(std::make_shared<State>()) {
  State& s = *_state;
  s.dir = std::move(dir);
  s.changed = std::move(changed);
  s.settle = settle;
  std::error_code ec;
  fs::create_directories(s.dir, ec);
  // Taken before the constructor returns: what its caller looks at afterwards is no change.
  s.pending = s.initial = folder_stamp(s.dir);
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  s.thread = start_joinable_thread("model-watch", [state = _state] {
    State& s = *state;
    g_main_context_push_thread_default(s.context);
    // Monitors belong to the thread-default context of the thread that makes them.
    s.top = monitor(s, s.dir);
    follow_folders(s);
    arm(s);
    g_main_loop_run(s.loop);
    if (s.timer) {
      g_source_destroy(s.timer);
      g_source_unref(s.timer);
      s.timer = nullptr;
    }
    for (auto& [_, m] : s.folders) drop_monitor(m);
    s.folders.clear();
    drop_monitor(s.top);
    s.top = nullptr;
    g_main_context_pop_thread_default(s.context);
  });
}

ModelFolderWatch::~ModelFolderWatch() {
  State& s = *_state;
  // An idle source of the watch's context: it quits the loop once the loop runs, also when it
  // has not started yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      s.loop, nullptr);
  g_source_attach(quit, s.context);
  g_source_unref(quit);
  if (s.thread.joinable()) s.thread.join();
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

}  // namespace vesk
