// Another program that holds Control+Space: it grabs the combination on the root window, as a
// desktop shortcut would, writes "held" to the file named by its argument once the grab is in
// place, and "press" for every press it receives, until it is killed.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace {

void note(const char* file, const char* line) {
  if (FILE* f = std::fopen(file, "ab")) {
    std::fputs(line, f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;

  // The Space key's keycode in the server's keyboard mapping.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int min = setup->min_keycode;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - min + 1)),
      nullptr);
  if (!map) return 1;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t space = 0;
  for (int kc = min; kc <= setup->max_keycode && !space; ++kc) {
    for (int i = 0; i < map->keysyms_per_keycode; ++i) {
      if (syms[(kc - min) * map->keysyms_per_keycode + i] == 0x20) space = static_cast<xcb_keycode_t>(kc);
    }
  }
  std::free(map);
  if (!space) return 1;

  const xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_CONTROL, space,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
    std::free(err);
    return 1;
  }
  note(argv[1], "held\n");
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) note(argv[1], "press\n");
    std::free(ev);
  }
  xcb_disconnect(c);
  return 0;
}
