#include "platform/x11/frontmost.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/xdg/desktop_entry.h"

namespace velto::platform::x11 {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A property as raw bytes; none when absent, of another type, or the window is gone.
std::optional<std::string> Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                    xcb_atom_t type) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 1024);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &err));
  std::free(err);
  if (!r || r->type != type || r->format == 0) return std::nullopt;
  const int len = xcb_get_property_value_length(r.get());
  if (len <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(len));
}

xcb_window_t Parent(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), &err));
  std::free(err);
  return r ? r->parent : xcb_window_t{XCB_WINDOW_NONE};
}

}  // namespace

std::optional<ActiveWindow> QueryActiveWindow() {
  int screen_num = 0;
  std::unique_ptr<xcb_connection_t, XcbDisconnect> conn(xcb_connect(nullptr, &screen_num));
  xcb_connection_t* c = conn.get();
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  const xcb_window_t root = it.data->root;

  xcb_window_t w = XCB_WINDOW_NONE;
  if (auto v = Property(c, root, Atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
      v && v->size() >= sizeof(std::uint32_t)) {
    std::memcpy(&w, v->data(), sizeof(std::uint32_t));
  }
  if (w == XCB_WINDOW_NONE) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &err));
    std::free(err);
    if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
      return std::nullopt;
    }
    w = focus->focus;
  }
  // The focus may sit on a child of the application's top-level window: walk up to the class.
  for (int depth = 0; depth < 32 && w != XCB_WINDOW_NONE && w != root; ++depth) {
    if (auto cls = Property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      ActiveWindow a;
      a.window = w;
      size_t nul = cls->find('\0');
      a.instance = cls->substr(0, nul);
      if (nul != std::string::npos) {
        std::string rest = cls->substr(nul + 1);
        a.wm_class = rest.substr(0, rest.find('\0'));
      }
      return a;
    }
    w = Parent(c, w);
  }
  return std::nullopt;
}

context::ActiveAppInfo X11FrontmostApp::GetActiveApp() {
  context::ActiveAppInfo info;
  auto win = QueryActiveWindow();
  if (!win) return info;
  const std::string& cls = win->wm_class.empty() ? win->instance : win->wm_class;
  auto entry = xdg::FindDesktopEntry(win->instance, win->wm_class);
  std::string name = entry && !entry->name.empty() ? entry->name : cls;
  std::string id = entry ? entry->id : cls;
  if (!name.empty()) info.name = name;
  if (context::IsValidAppId(id)) info.bundle_id = id;
  return info;
}

}  // namespace velto::platform::x11
