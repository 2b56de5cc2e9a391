// A stand-in for the WebView2 runtime, built as WebView2Loader.dll for the settings window's
// tests: it exports the loader's entry point and implements the interfaces the window uses,
// records what the window asks of them (the pages it opens, the scripts it runs, the view's
// bounds and settings) and lets a test act as the page: post a web message, start a
// navigation. Like the real runtime it answers asynchronously, on the thread that asked,
// through that thread's message loop.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/webview2_abi.h"
#include "webview2_test_runtime.h"

namespace wv = vesk::webview2;

namespace {

// Guards g. DllMain initialises it when the library is loaded, before an exported function can
// take it.
CRITICAL_SECTION g_lock;
// Holds g_lock for one scope. The bare braces in the functions below keep that scope short, so
// that handlers are invoked with the lock free: a handler may call back into the view, and a test
// may be reading the record from another thread.
struct Lock {
  Lock() { EnterCriticalSection(&g_lock); }
  ~Lock() { LeaveCriticalSection(&g_lock); }
};

// What has been asked, and the handlers the window registered (all under g_lock).
struct Record {
  // In the order of the calls. A "navigate" entry is written when the window asks and its
  // "complete" entry only once the message loop has run the navigation, so the distance between
  // them shows what happened meanwhile.
  std::vector<std::wstring> events;  // "navigate <uri>", "script <text>", "complete <uri>", ...
  // The added scripts joined end to end with nothing between them. They are kept as text and not
  // executed.
  std::wstring document_script;
  std::wstring browser_folder, user_data_folder;
  // The address of the last navigation that was allowed; a cancelled one leaves it as it was.
  std::wstring source;
  std::wstring settings;  // "devtools=0 menus=0 ..." in the order they were set
  RECT bounds{};
  bool visible = false;
  // Set by Close and cleared by a reset. Nothing else depends on it, so the view goes on answering
  // after it is closed.
  bool closed = false;
  HWND parent = nullptr;
  // While this is set, navigate_now puts addresses in held instead of raising NavigationStarting,
  // which lets a test look at the window in the middle of a load.
  bool hold_navigation = false;
  std::vector<std::wstring> held;  // navigations waiting for release
  std::wstring outcomes;            // "allowed <uri>\n" or "cancelled <uri>\n"
  // Each handler pointer here owns one reference, taken by hold and given back when the slot is
  // refilled or the record is reset. There is one slot per event, so a second registration
  // replaces the first, and the remove_ methods leave the slot filled.
  wv::ICoreWebView2NavigationStartingEventHandler* starting = nullptr;
  wv::ICoreWebView2NavigationStartingEventHandler* frame_starting = nullptr;
  wv::ICoreWebView2NavigationCompletedEventHandler* completed = nullptr;
  wv::ICoreWebView2WebMessageReceivedEventHandler* received = nullptr;
  wv::ICoreWebView2NewWindowRequestedEventHandler* new_window = nullptr;
  // A failing code makes the entry point return it at once, without calling the completion
  // handler. Set through test_runtime_reset.
  HRESULT fail_environment = S_OK;
};
Record g;

// The window that runs work on the thread that made the environment.
HWND g_pump = nullptr;
// Messages from WM_APP up are left to applications, so this number cannot clash with a system
// message sent to the pump window.
constexpr UINT kRun = WM_APP + 7;

// Runs one piece of posted work. The message owns the function object that later allocated, and it
// is deleted here after the call, so a kRun message must carry a pointer from later and be handled
// once.
LRESULT CALLBACK pump_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Queues work for the thread that created g_pump, whichever thread calls this, and returns before
// the work runs. Posted messages keep their order, so work queued first runs first. The function
// outlives its caller, so it must capture copies of strings and hold a reference on each handler
// it is handed. The thread has to pump messages, or nothing queued here happens.
void later(std::function<void()> fn) {
  PostMessageW(g_pump, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// Copies a string into COM task memory, which the receiver frees with CoTaskMemFree, as COM
// requires of returned strings. The extra element is for the terminator: "abc" takes (3 + 1) * 2 =
// 8 bytes. Gives null when the allocation fails.
LPWSTR co_string(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) wcscpy(out, s.c_str());
  return out;
}

void event(const std::wstring& e) {
  Lock lock;
  g.events.push_back(e);
}

// Puts a handler in a slot of the record and takes a reference on it. The new reference comes
// before the old one is released, so registering the same handler again cannot drop its count to
// zero in between. A null handler empties the slot.
template <class T>
void hold(T*& slot, T* handler) {
  if (handler) handler->AddRef();
  Lock lock;
  if (slot) slot->Release();
  slot = handler;
}

// Objects that live as long as the library: their counts are not kept.
#define STATIC_UNKNOWN(Interface, iid)                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {          \
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {                      \
      *out = static_cast<Interface*>(this);                                             \
      return S_OK;                                                                      \
    }                                                                                   \
    *out = nullptr;                                                                     \
    return E_NOINTERFACE;                                                               \
  }                                                                                     \
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }                               \
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

// Write-only settings: each put_ method adds an entry to the record, while the getters answer
// E_NOTIMPL. Code that reads a setting back gets a failure, not a default.
class Settings final : public wv::ICoreWebView2Settings {
 public:
  STATIC_UNKNOWN(wv::ICoreWebView2Settings, wv::IID_ICoreWebView2Settings)
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return set(L"script", v); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set(L"messages", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return set(L"dialogs", v); }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set(L"statusbar", v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set(L"devtools", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return set(L"menus", v); }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return set(L"hostobjects", v); }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set(L"zoom", v); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return set(L"errorpage", v); }

 private:
  // Appends and does not replace, so a setting changed twice appears twice, in order. Turning
  // devtools and then menus off leaves "devtools=0 menus=0 ", with a space at the end. Any nonzero
  // BOOL is recorded as 1.
  HRESULT set(const wchar_t* name, BOOL v) {
    Lock lock;
    g.settings += std::wstring(name) + (v ? L"=1 " : L"=0 ");
    return S_OK;
  }
};
Settings g_settings;

// Lives on the stack of navigate_now for the length of one Invoke. AddRef does not prolong that,
// so a handler must read the address and decide on cancelling before it returns.
class StartingArgs final : public wv::ICoreWebView2NavigationStartingEventArgs {
 public:
  explicit StartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
  STATIC_UNKNOWN(wv::ICoreWebView2NavigationStartingEventArgs, wv::IID_ICoreWebView2NavigationStartingEventArgs)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  // Each navigation has the same number, here and in CompletedArgs, so a handler can pair the two
  // events but cannot tell two navigations apart by it.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

// Reports success in every case: a navigation here ends either cancelled, with no completion at
// all, or completed without error.
class CompletedArgs final : public wv::ICoreWebView2NavigationCompletedEventArgs {
 public:
  STATIC_UNKNOWN(wv::ICoreWebView2NavigationCompletedEventArgs, wv::IID_ICoreWebView2NavigationCompletedEventArgs)
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* v) override {
    *v = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
};

// One message from the page. The source is whatever the test passed, not the view's current
// address, so a test can post as a page other than the one that is open. Like StartingArgs, it is
// valid only during the Invoke.
class MessageArgs final : public wv::ICoreWebView2WebMessageReceivedEventArgs {
 public:
  MessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
  STATIC_UNKNOWN(wv::ICoreWebView2WebMessageReceivedEventArgs, wv::IID_ICoreWebView2WebMessageReceivedEventArgs)
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
    *s = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* s) override {
    *s = co_string(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

class View;
View* view();

// The page moves to `uri` as a navigation of the top frame would: NavigationStarting, and
// unless a handler cancelled it, the new source and NavigationCompleted.
void navigate_now(const std::wstring& uri);

// For events that are not imitated. Registering fails with E_NOTIMPL and leaves the token
// unwritten, so a caller that ignores the result must not use the token.
#define NOT_USED_EVENT(name)                                                                 \
  HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, wv::EventRegistrationToken*) override {    \
    return E_NOTIMPL;                                                                        \
  }                                                                                          \
  HRESULT STDMETHODCALLTYPE remove_##name(wv::EventRegistrationToken) override { return E_NOTIMPL; }

// The single view of the library. It has no fields: what it is told goes into g, and navigations
// and completion callbacks go through later, so each call returns before its result arrives.
class View final : public wv::ICoreWebView2 {
 public:
  STATIC_UNKNOWN(wv::ICoreWebView2, wv::IID_ICoreWebView2)
  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** s) override {
    *s = &g_settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    Lock lock;
    *uri = co_string(g.source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // A null address is recorded as an empty one. The copy is also what the queued work captures,
    // since the caller's buffer need not last beyond this call.
    const std::wstring target = uri ? uri : L"";
    event(L"navigate " + target);
    later([target] { navigate_now(target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* h,
                                                   wv::EventRegistrationToken* t) override {
    // The tokens are fixed numbers, a different one for each event (1 to 5), and do not count
    // registrations.
    hold(g.starting, h);
    t->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(wv::EventRegistrationToken) override { return S_OK; }
  NOT_USED_EVENT(ContentLoading)
  NOT_USED_EVENT(SourceChanged)
  NOT_USED_EVENT(HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(wv::ICoreWebView2NavigationCompletedEventHandler* h,
                                                    wv::EventRegistrationToken* t) override {
    hold(g.completed, h);
    t->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* h,
                                                        wv::EventRegistrationToken* t) override {
    hold(g.frame_starting, h);
    t->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(wv::EventRegistrationToken) override { return S_OK; }
  NOT_USED_EVENT(FrameNavigationCompleted)
  NOT_USED_EVENT(ScriptDialogOpening)
  NOT_USED_EVENT(PermissionRequested)
  NOT_USED_EVENT(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    {
      Lock lock;
      g.document_script += script ? script : L"";
    }
    event(L"document-script");
    if (h) {
      // The caller may release its handler as soon as this method returns, so the queued call
      // holds a reference of its own and drops it after Invoke.
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"1");
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, wv::ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    // The text is recorded, not executed. The completion gets "null", the JSON that a script
    // without a result gives, so code waiting for a real value will not find one here.
    event(L"script " + std::wstring(script ? script : L""));
    // A caller that does not care about the result may pass no handler; then nothing is queued.
    if (h) {
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"null");
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv::EventRegistrationToken* t) override {
    hold(g.received, h);
    t->value = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(wv::EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   wv::EventRegistrationToken* t) override {
    hold(g.new_window, h);
    t->value = 5;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(wv::EventRegistrationToken) override { return S_OK; }
};
View g_view;
View* view() { return &g_view; }

// Reached only through later, so it runs on the pump's thread. The lock is taken in short pieces
// around the two handler calls.
void navigate_now(const std::wstring& uri) {
  {
    Lock lock;
    // Checked before anything else, so a held navigation raises no event and leaves no outcome
    // until it is released; it then starts again from the top of this function.
    if (g.hold_navigation) {
      g.held.push_back(uri);
      return;
    }
  }
  wv::ICoreWebView2NavigationStartingEventHandler* starting = nullptr;
  {
    Lock lock;
    // The pointer is copied under the lock and called outside it. No reference is added: the
    // slot's own keeps the handler alive, so it must stay registered until the call returns.
    starting = g.starting;
  }
  StartingArgs args(uri);
  if (starting) starting->Invoke(view(), &args);
  {
    Lock lock;
    // The handler's decision is read after Invoke has returned. If a page at A tries to go to B
    // and is cancelled, outcomes gains "cancelled B", source stays A, and neither the "complete"
    // entry nor NavigationCompleted follows. With no handler registered the navigation counts as
    // allowed.
    g.outcomes += (args.cancelled() ? L"cancelled " : L"allowed ") + uri + L"\n";
    if (args.cancelled()) return;
    g.source = uri;
  }
  // Written before the handler runs, so scripts that the handler starts appear after "complete" in
  // the events.
  event(L"complete " + uri);
  wv::ICoreWebView2NavigationCompletedEventHandler* completed = nullptr;
  {
    Lock lock;
    completed = g.completed;
  }
  CompletedArgs done;
  if (completed) completed->Invoke(view(), &done);
}

// The host side of the view. Bounds, visibility and the parent are only remembered for the test to
// read; no window is created or moved.
class Controller final : public wv::ICoreWebView2Controller {
 public:
  STATIC_UNKNOWN(wv::ICoreWebView2Controller, wv::IID_ICoreWebView2Controller)
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    Lock lock;
    *v = g.visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    Lock lock;
    g.visible = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    Lock lock;
    *r = g.bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    Lock lock;
    g.bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  NOT_USED_EVENT(ZoomFactorChanged)
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  // Focus is not moved; the numeric reason goes into the events, as in "move-focus 0".
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    event(L"move-focus " + std::to_wstring(reason));
    return S_OK;
  }
  NOT_USED_EVENT(MoveFocusRequested)
  NOT_USED_EVENT(GotFocus)
  NOT_USED_EVENT(LostFocus)
  NOT_USED_EVENT(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* w) override {
    Lock lock;
    *w = g.parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    Lock lock;
    g.closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** v) override {
    *v = view();
    return S_OK;
  }
};
Controller g_controller;

// Hands out the same controller each time, so a second request shares its record with the first
// and overwrites the parent.
class Environment final : public wv::ICoreWebView2Environment {
 public:
  STATIC_UNKNOWN(wv::ICoreWebView2Environment, wv::IID_ICoreWebView2Environment)
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    {
      Lock lock;
      g.parent = parent;
    }
    // Unlike the script methods, this one needs a handler: there is no other way to receive the
    // controller.
    h->AddRef();
    later([h] {
      h->Invoke(S_OK, &g_controller);
      h->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void*, int, LPCWSTR, LPCWSTR, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    *v = co_string(L"0.0.0.1-test");
    return S_OK;
  }
  NOT_USED_EVENT(NewBrowserVersionAvailable)
};
Environment g_environment;

// One entry per line, each ended by a newline, so no entries give an empty text. An entry that
// contains newlines itself, such as a script, takes several lines.
std::wstring joined(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (const auto& e : items) out += e + L"\n";
  return out;
}

}  // namespace

extern "C" {

// The loader's entry point. It must be called on the thread that will pump messages, because the
// window made here ties all later work to that thread. The folders are recorded even when the call
// is set to fail.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown*,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  {
    Lock lock;
    g.browser_folder = browser_folder ? browser_folder : L"";
    g.user_data_folder = user_data_folder ? user_data_folder : L"";
    if (FAILED(g.fail_environment)) return g.fail_environment;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = pump_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VeskTestRuntimePump";
  // The result is not checked: on a second call the class already exists, registering fails, and
  // the window is made from the existing class.
  RegisterClassW(&wc);
  // A message-only window is not shown and gets no broadcasts. A further call makes a new one, and
  // later then posts to that.
  g_pump = CreateWindowW(L"VeskTestRuntimePump", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!g_pump) return E_FAIL;
  handler->AddRef();
  later([handler] {
    handler->Invoke(S_OK, &g_environment);
    handler->Release();
  });
  return S_OK;
}

// Gives a part of the record by name. It returns the length without the terminator, or -1 for an
// unknown name, and copies only if the text and its terminator fit. A caller can ask with a null
// buffer first: "visible" returns 1 and then needs a capacity of 2. The record can change between
// the two calls, so the second length has to be checked as well.
__declspec(dllexport) int test_runtime_text(const char* what, wchar_t* out, int capacity) {
  std::wstring text;
  {
    Lock lock;
    const std::string w = what;
    if (w == "events") text = joined(g.events);
    else if (w == "document_script") text = g.document_script;
    else if (w == "browser_folder") text = g.browser_folder;
    else if (w == "user_data_folder") text = g.user_data_folder;
    else if (w == "source") text = g.source;
    else if (w == "settings") text = g.settings;
    else if (w == "outcomes") text = g.outcomes;
    else if (w == "bounds") {
      // Left, top, right, bottom: a view filling an 800 by 600 window reads "0,0,800,600".
      text = std::to_wstring(g.bounds.left) + L"," + std::to_wstring(g.bounds.top) + L"," +
             std::to_wstring(g.bounds.right) + L"," + std::to_wstring(g.bounds.bottom);
    } else if (w == "visible") text = g.visible ? L"1" : L"0";
    else if (w == "closed") text = g.closed ? L"1" : L"0";
    else if (w == "parent") text = std::to_wstring(reinterpret_cast<ULONG_PTR>(g.parent));
    else return -1;
  }
  const int n = static_cast<int>(text.size());
  if (out && capacity > n) wcscpy(out, text.c_str());
  return n;
}

// Prepares the record for the next test. The handlers are released first, since overwriting g
// would lose their references, and the failure code is stored last, since the fresh record sets it
// to S_OK. The pump window and work already queued are untouched, so that work would run against
// the new record.
__declspec(dllexport) void test_runtime_reset(HRESULT fail_environment) {
  Lock lock;
  // Only these two slots have the same type and fit in one list; the others are released one by
  // one.
  for (auto* h : {g.starting, g.frame_starting}) if (h) h->Release();
  if (g.completed) g.completed->Release();
  if (g.received) g.received->Release();
  if (g.new_window) g.new_window->Release();
  g = Record{};
  g.fail_environment = fail_environment;
}

// Acts as the page sending a message. The entry point must have made the pump window first. Both
// strings must be non-null and are copied before the call returns.
__declspec(dllexport) void test_runtime_post_message(const wchar_t* source, const wchar_t* text) {
  const std::wstring s = source, t = text;
  later([s, t] {
    wv::ICoreWebView2WebMessageReceivedEventHandler* h = nullptr;
    {
      Lock lock;
      // Looked up when the work runs, not when it was queued, so a handler registered in between
      // still gets the message. Without one the message is dropped.
      h = g.received;
    }
    MessageArgs args(s, t);
    if (h) h->Invoke(view(), &args);
  });
}

// A navigation begun by the page, such as a followed link. It leaves no "navigate" entry, so the
// events tell it from one the window asked for, but it passes through the same NavigationStarting
// handler.
__declspec(dllexport) void test_runtime_page_navigates(const wchar_t* uri) {
  const std::wstring u = uri;
  later([u] { navigate_now(u); });
}

// Nonzero starts holding and zero lets go. The flag is cleared and the list taken under one lock,
// so no navigation can be added to the list after it was emptied and be left there.
__declspec(dllexport) void test_runtime_hold_navigation(int hold_it) {
  std::vector<std::wstring> released;
  {
    Lock lock;
    g.hold_navigation = hold_it != 0;
    if (!hold_it) released.swap(g.held);
  }
  // Queued in the order they were held. Each captures its own copy of the address, because the
  // list is gone when this function returns.
  for (const auto& uri : released) later([uri] { navigate_now(uri); });
}

// The lock has to exist before the first exported call, and loading the library is the one moment
// certain to come earlier. The other notifications need no work.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_lock);
  return TRUE;
}

}  // extern "C"
