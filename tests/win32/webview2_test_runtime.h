#pragma once
// What the stand-in runtime (webview2_test_runtime.cpp, built as WebView2Loader.dll) offers
// the tests besides the loader's entry point. The tests find these with GetProcAddress.

#include <windows.h>

extern "C" {
// A recorded text: "events" (one line each: "navigate URI", "document-script",
// "script TEXT", "complete URI"), "document_script", "browser_folder", "user_data_folder",
// "source", "settings", "outcomes" ("allowed URI" or "cancelled URI" lines), "bounds"
// ("left,top,right,bottom"), "visible", "closed", "parent". Returns its length; copies it when
// `capacity` is larger.
using TestRuntimeText = int (*)(const char* what, wchar_t* out, int capacity);
// Forgets everything; the next environment fails with `fail_environment` when it is a failure.
using TestRuntimeReset = void (*)(HRESULT fail_environment);
// The page at `source` posts the string `text`, as window.chrome.webview.postMessage would.
using TestRuntimePostMessage = void (*)(const wchar_t* source, const wchar_t* text);
// The page starts a navigation of the top frame to `uri`.
using TestRuntimePageNavigates = void (*)(const wchar_t* uri);
// While held, navigations wait; releasing runs those that waited.
using TestRuntimeHoldNavigation = void (*)(int hold);
}
