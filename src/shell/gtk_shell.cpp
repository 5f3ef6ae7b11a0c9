#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "shell/accessibility_probe.h"
#include "shell/bridge.h"
#include "shell/lifecycle.h"
#include "util/fs.h"
#include "util/launch.h"

namespace velto::shell {
namespace {

// Runs a heap-held function once from an idle source.
gboolean RunBoxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void DeleteBoxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool IsAppUri(const char* uri) { return uri != nullptr && IsAppUrl(uri); }

// The rounded rectangle of a window `width` x `height` with the page's corner radius, inset
// from the window's edge.
struct RoundedRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};
RoundedRect RoundedFor(int width, int height, int radius, int inset) {
  RoundedRect r;
  r.x = r.y = inset;
  r.width = std::max(0, width - 2 * inset);
  r.height = std::max(0, height - 2 * inset);
  r.radius = std::min({static_cast<double>(radius), r.width / 2, r.height / 2});
  return r;
}

void RoundedPath(cairo_t* cr, const RoundedRect& r) {
  const double left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height, k = r.radius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - k, top + k, k, -G_PI / 2, 0);
  cairo_arc(cr, right - k, bottom - k, k, 0, G_PI / 2);
  cairo_arc(cr, left + k, bottom - k, k, G_PI / 2, G_PI);
  cairo_arc(cr, left + k, top + k, k, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// The same rounded rectangle as whole pixels, one band of rows at a time: the window's shape on
// a screen without a compositing manager, where nothing can be see-through.
cairo_region_t* RoundedRegion(const RoundedRect& r) {
  cairo_region_t* region = cairo_region_create();
  const int top = static_cast<int>(r.y), rows = static_cast<int>(r.height);
  for (int row = 0; row < rows; ++row) {
    // The horizontal cut-in of this row's centre line at the corner arcs.
    double cy = row + 0.5, cut = 0;
    if (cy < r.radius) {
      double d = r.radius - cy;
      cut = r.radius - std::sqrt(std::max(0.0, r.radius * r.radius - d * d));
    } else if (cy > r.height - r.radius) {
      double d = cy - (r.height - r.radius);
      cut = r.radius - std::sqrt(std::max(0.0, r.radius * r.radius - d * d));
    }
    int inset = static_cast<int>(std::lround(cut));
    cairo_rectangle_int_t band{static_cast<int>(r.x) + inset, top + row,
                               static_cast<int>(r.width) - 2 * inset, 1};
    if (band.width > 0) cairo_region_union_rectangle(region, &band);
  }
  return region;
}

// A frameless window is resized from a band this wide along its edges (inside the page, which
// covers the whole window), and diagonally within this distance of a corner. At a rounded corner
// the band follows the rounding, so that the corner's grip is where its outline is drawn (a
// window shaped to its rounded rectangle has nothing outside it to grip).
constexpr int kResizeBand = 5;
constexpr int kResizeCorner = 20;

// The edge or corner of a window `width` x `height` with the rounded rectangle `shape` under the
// point (x, y) of the window, if any.
std::optional<GdkWindowEdge> ResizeEdgeAt(double x, double y, int width, int height, const RoundedRect& shape) {
  const bool near_left = x < kResizeCorner, near_right = x >= width - kResizeCorner;
  const bool near_top = y < kResizeCorner, near_bottom = y >= height - kResizeCorner;
  // Within a rounded corner: the band along its arc.
  const double k = shape.radius;
  if (k > 0) {
    const double left_c = shape.x + k, right_c = shape.x + shape.width - k;
    const double top_c = shape.y + k, bottom_c = shape.y + shape.height - k;
    const double px = x + 0.5, py = y + 0.5;
    const bool west = px < left_c, east = px > right_c, north = py < top_c, south = py > bottom_c;
    if ((west || east) && (north || south) &&
        std::hypot(px - (west ? left_c : right_c), py - (north ? top_c : bottom_c)) >= k - kResizeBand) {
      if (north) return west ? GDK_WINDOW_EDGE_NORTH_WEST : GDK_WINDOW_EDGE_NORTH_EAST;
      return west ? GDK_WINDOW_EDGE_SOUTH_WEST : GDK_WINDOW_EDGE_SOUTH_EAST;
    }
  }
  const bool left = x < kResizeBand, right = x >= width - kResizeBand;
  const bool top = y < kResizeBand, bottom = y >= height - kResizeBand;
  if (!left && !right && !top && !bottom) return std::nullopt;
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

// The cursor's name (as CSS names it) over an edge or corner.
const char* ResizeCursorName(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

GdkRGBA Opaque(std::uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

const char kBridgeCall[] =
    "if (window.__veltoBridge && typeof window.__veltoBridge.receive === 'function') "
    "window.__veltoBridge.receive(message);";

}  // namespace

class GtkWindowImpl;
class GtkTrayImpl;

// A page's script dialog waiting for the user's answer (main thread only).
struct PendingScriptDialog {
  WebKitScriptDialog* script;
  GtkEntry* entry;  // a prompt's text field; null otherwise

  // Tells the page the answer, once, and lets it go on.
  void Answer(bool accepted) {
    if (script == nullptr) return;
    switch (webkit_script_dialog_get_dialog_type(script)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(script, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // No text set: the page's prompt() answers null.
        if (accepted && entry != nullptr) webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(entry));
        break;
      default:
        break;
    }
    webkit_script_dialog_close(script);
    webkit_script_dialog_unref(script);
    script = nullptr;
  }
};

struct GtkShell::Impl {
  GtkShellOptions options;
  GApplication* application = nullptr;
  bool remote = false;
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> loop_active{false};
  std::atomic<bool> quit_requested{false};
  WebKitWebContext* context = nullptr;
  // The pages are drawn on the processor (Velto's default): nothing of the graphics stack is
  // wanted in any process.
  bool processor_drawing = true;
  CancelToken token;
  Lifecycle lifecycle;
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>();

  std::mutex mu;  // guards the fields below
  CallHandler handler;
  std::multimap<AppEvent, std::function<void()>> subscribers;
  std::map<AppEvent, bool> fired;
  std::function<void()> second_instance;

  std::vector<std::unique_ptr<GtkWindowImpl>> windows;  // main thread only
  std::unique_ptr<GtkTrayImpl> tray;

  bool OnMain() const { return std::this_thread::get_id() == main_thread; }
  void Post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, RunBoxed, new std::function<void()>(std::move(fn)),
                    DeleteBoxed);
  }
  void PostAndWait(std::function<void()> fn) {
    if (OnMain()) {
      fn();
      return;
    }
    if (!loop_active.load()) {
      logging::Debug("main-thread task dropped: the event loop is not running");
      return;
    }
    auto done = std::make_shared<Signal>();
    Post([fn = std::move(fn), done] {
      fn();
      done->Set();
    });
    // The loop may end before running the task; do not wait for it forever then.
    while (!done->WaitFor(std::chrono::milliseconds(100))) {
      if (!loop_active.load()) return;
    }
  }
  void Fire(AppEvent event) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      fired[event] = true;
      auto [b, e] = subscribers.equal_range(event);
      for (auto it = b; it != e; ++it) fns.push_back(it->second);
    }
    for (auto& fn : fns) fn();
  }
  // Ends the event loop once (any thread); Run then shuts down.
  void RequestQuit() {
    if (quit_requested.exchange(true)) return;
    Post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void HandleMessage(GtkWindowImpl* window, WebKitJavascriptResult* result);
  void Deliver(const std::string& message);
  // Hands a JSON text to a page's window.__veltoBridge.receive (main thread).
  static void ReplyTo(WebKitWebView* view, const std::string& message);
  void ServeScheme(WebKitURISchemeRequest* request);
};

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(GtkShell::Impl* shell, WindowOptions options) : shell_(shell), options_(std::move(options)) {}

  // Every view has a web process of its own, so that a page that stops answering stops no other
  // window's page (the overlay keeps drawing while the main page hangs); all share the context,
  // its asset scheme and its data.
  void Build() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    if (!options_.resizable) {
      // A window of a fixed size takes exactly the size it is given (a window GTK may not resize
      // is as large as the web view's natural size instead, which is not the page's).
      FixSize(options_.width, options_.height);
    } else if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options_.min_width;
      geometry.min_height = options_.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window_, !options_.frameless);
    if (options_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(window_, options_.always_on_top);
    if (!options_.focusable) {
      gtk_window_set_accept_focus(window_, FALSE);
      gtk_window_set_focus_on_map(window_, FALSE);
      gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (options_.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(window_, TRUE);
      gtk_window_set_skip_pager_hint(window_, TRUE);
      gtk_window_stick(window_);
    }
    if (options_.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      UseSurface(gdk_screen_is_composited(screen));
      composited_handler_ = g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* screen, gpointer self) {
                                               static_cast<GtkWindowImpl*>(self)->OnCompositedChanged(screen);
                                             }),
                                             this);
      g_signal_connect(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                         static_cast<GtkWindowImpl*>(self)->UpdateShape();
                       }),
                       this);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkWindowImpl*>(self)->OnDelete();
                     }),
                     this);
    if (options_.focusable) {
      // An accelerator of the window: GTK offers it the key before the focused web view, so it
      // holds in a text field of the page too, and on any keyboard layout.
      GtkAccelGroup* accelerators = gtk_accel_group_new();
      GClosure* quit = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                     gpointer self) -> gboolean {
                                        return static_cast<GtkWindowImpl*>(self)->OnQuitShortcut();
                                      }),
                                      this, nullptr);
      gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0), quit);
      gtk_window_add_accel_group(window_, accelerators);
      g_object_unref(accelerators);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "velto");
    g_signal_connect(ucm, "script-message-received::velto",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                       auto* w = static_cast<GtkWindowImpl*>(self);
                       w->shell_->HandleMessage(w, r);
                     }),
                     this);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (shell_->processor_drawing) {
      // The pages never ask for the graphics stack, which is not there (GtkShell::Create).
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The page is drawn on an opaque background: WebKit's drawing on the processor leaves a
    // see-through view blank except where the page last changed. Rounded corners are cut
    // around it instead (DrawRounded, UpdateShape).
    GdkRGBA background = Opaque(options_.background);
    webkit_web_view_set_background_color(view_, &background);
    if (options_.transparent) {
      g_signal_connect(view_, "draw", G_CALLBACK(+[](GtkWidget* view, cairo_t* cr, gpointer self) -> gboolean {
                         return static_cast<GtkWindowImpl*>(self)->DrawRounded(view, cr);
                       }),
                       this);
    }
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<GtkWindowImpl*>(self)->OnWebProcessEnded(reason);
                     }),
                     this);
    g_signal_connect(view_, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<GtkWindowImpl*>(self)->OnResponsivenessChanged();
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<GtkWindowImpl*>(self)->DecidePolicy(d, type);
                     }),
                     this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog,
                                                           gpointer self) -> gboolean {
                       static_cast<GtkWindowImpl*>(self)->ShowScriptDialog(dialog);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    if (options_.frameless && options_.resizable) {
      // The page covers the whole window: its edges are taken before the page sees them.
      g_signal_connect(view_, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) -> gboolean {
                         return static_cast<GtkWindowImpl*>(self)->OnPointerMotion(e);
                       }),
                       this);
      g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                         return static_cast<GtkWindowImpl*>(self)->OnButtonPress(e);
                       }),
                       this);
      g_signal_connect(view_, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer self) -> gboolean {
                         static_cast<GtkWindowImpl*>(self)->ShowResizeCursor(std::nullopt);
                         return FALSE;
                       }),
                       this);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, PageUrl(options_.route).c_str());
    // Hidden windows exist on the display from the start, unmapped.
    gtk_widget_realize(GTK_WIDGET(window_));
  }

  ~GtkWindowImpl() override {
    if (reload_source_ != 0) g_source_remove(reload_source_);
    if (hang_source_ != 0) g_source_remove(hang_source_);
    g_clear_object(&page_cursor_);
    if (composited_handler_ != 0 && window_ != nullptr) {
      g_signal_handler_disconnect(gtk_widget_get_screen(GTK_WIDGET(window_)), composited_handler_);
    }
    if (window_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
  }

  WebKitWebView* View() const { return view_; }
  GtkWindow* Native() const { return window_; }

  const WindowOptions& Options() const override { return options_; }
  void Show() override {
    shell_->PostAndWait([this] { gtk_widget_show(GTK_WIDGET(window_)); });
  }
  void Hide() override {
    shell_->PostAndWait([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  void Focus() override {
    shell_->PostAndWait([this] {
      if (options_.focusable) gtk_window_present(window_);
    });
  }
  void Minimise() override {
    shell_->PostAndWait([this] { gtk_window_iconify(window_); });
  }
  void ToggleMaximise() override {
    shell_->PostAndWait([this] {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    });
  }
  bool IsVisible() override {
    bool visible = false;
    shell_->PostAndWait([&] { visible = gtk_widget_get_visible(GTK_WIDGET(window_)); });
    return visible;
  }
  void SetSize(int width, int height) override {
    shell_->PostAndWait([=, this] {
      if (width <= 0 || height <= 0) return;
      if (!options_.resizable) FixSize(width, height);
      gtk_window_resize(window_, width, height);
    });
  }
  Rect Bounds() override {
    Rect r;
    shell_->PostAndWait([&] {
      gtk_window_get_position(window_, &r.x, &r.y);
      gtk_window_get_size(window_, &r.width, &r.height);
    });
    return r;
  }
  void SetPosition(int x, int y) override {
    shell_->PostAndWait([=, this] { gtk_window_move(window_, x, y); });
  }
  void SetAlwaysOnTop(bool on_top) override {
    shell_->PostAndWait([=, this] { gtk_window_set_keep_above(window_, on_top); });
  }
  std::optional<Screen> CurrentScreen() override;
  void OnClosing(std::function<bool()> hook) override {
    std::lock_guard lock(mu_);
    closing_ = std::move(hook);
  }
  void OnQuitShortcut(std::function<bool()> hook) override {
    std::lock_guard lock(mu_);
    quit_shortcut_ = std::move(hook);
  }

  // A request from the page itself: window controls, dragging, and quitting Velto.
  void PageWindowRequest(const std::string& what) {
    if (what == "quit") {
      logging::Info("quit requested from the page", {{"window", options_.name}});
      shell_->RequestQuit();
    } else if (what == "hide") {
      gtk_widget_hide(GTK_WIDGET(window_));
    } else if (what == "minimise") {
      gtk_window_iconify(window_);
    } else if (what == "toggleMaximise") {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    } else if (what == "drag") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    }
  }

 private:
  // The window's only size, for the window manager too: the user cannot resize it.
  void FixSize(int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  // An RGBA window where a compositing manager draws see-through pixels; otherwise an opaque
  // one shaped to the rounded page. The visual can change only while the window is unrealized,
  // which forgets its place and size (GTK gives it its default size again): both are kept.
  void UseSurface(bool composited) {
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkScreen* screen = gtk_widget_get_screen(widget);
    GdkVisual* visual = composited ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (visual == nullptr) visual = gdk_screen_get_system_visual(screen);
    bool rgba = composited && visual != gdk_screen_get_system_visual(screen);
    if (gtk_widget_get_realized(widget) && rgba == rgba_) return;
    bool visible = gtk_widget_get_visible(widget);
    bool realized = gtk_widget_get_realized(widget);
    int x = 0, y = 0, width = 0, height = 0;
    if (realized) {
      gtk_window_get_position(window_, &x, &y);
      gtk_window_get_size(window_, &width, &height);
      gtk_widget_hide(widget);
      gtk_widget_unrealize(widget);
    }
    gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, rgba);
    rgba_ = rgba;
    if (realized) {
      gtk_widget_realize(widget);
      gtk_window_move(window_, x, y);
      if (width > 0 && height > 0) gtk_window_resize(window_, width, height);
      UpdateShape();
      if (visible) gtk_widget_show(widget);
    }
    logging::Info("window surface", {{"window", options_.name}, {"composited", composited}, {"rgba", rgba}});
  }

  void OnCompositedChanged(GdkScreen* screen) { UseSurface(gdk_screen_is_composited(screen)); }

  RoundedRect Rounded(int width, int height) const {
    int radius = options_.corner_radius;
    // A maximised or full-screen window has square corners.
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_))) {
      if (gdk_window_get_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) radius = 0;
    }
    return RoundedFor(width, height, radius, options_.shape_inset);
  }

  void UpdateShape() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (!gtk_widget_get_realized(widget)) return;
    if (rgba_) {
      gtk_widget_shape_combine_region(widget, nullptr);
      return;
    }
    cairo_region_t* region =
        RoundedRegion(Rounded(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)));
    gtk_widget_shape_combine_region(widget, region);
    cairo_region_destroy(region);
  }

  // On an RGBA window: the page drawn inside the rounded rectangle, see-through around it.
  gboolean DrawRounded(GtkWidget* view, cairo_t* cr) {
    if (!rgba_) return FALSE;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    RoundedPath(cr, Rounded(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)));
    cairo_clip(cr);
    // GTK restores the drawing state after each handler, so the clip holds only for a drawing
    // made here.
    GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
    return TRUE;
  }

  // The edge or corner of a frameless window under a point of its page; none while the window
  // is maximised, full screen or tiled, where the window manager fixes its size.
  std::optional<GdkWindowEdge> ResizeEdge(double x, double y) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    if (w == nullptr) return std::nullopt;
    if (gdk_window_get_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) {
      return std::nullopt;
    }
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    return ResizeEdgeAt(x, y, width, height, Rounded(width, height));
  }

  // Over an edge, its resize cursor; elsewhere the page's own cursor again (the one it had when
  // the pointer reached the edge: the page sets its cursor only when that changes).
  void ShowResizeCursor(std::optional<GdkWindowEdge> edge) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view_));
    if (w == nullptr || edge == resize_edge_) return;
    if (!resize_edge_) {
      g_clear_object(&page_cursor_);
      if (GdkCursor* current = gdk_window_get_cursor(w)) page_cursor_ = GDK_CURSOR(g_object_ref(current));
    }
    resize_edge_ = edge;
    if (!edge) {
      gdk_window_set_cursor(w, page_cursor_);
      g_clear_object(&page_cursor_);
      return;
    }
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), ResizeCursorName(*edge));
    gdk_window_set_cursor(w, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
  }

  gboolean OnPointerMotion(GdkEventMotion* e) {
    // While a button is held the page keeps the pointer (a selection or a scroll bar's drag).
    std::optional<GdkWindowEdge> edge;
    if ((e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) == 0) edge = ResizeEdge(e->x, e->y);
    ShowResizeCursor(edge);
    return edge ? TRUE : FALSE;
  }

  // A press of the first button on an edge hands the resize to the window manager, which keeps
  // the window's minimum size.
  gboolean OnButtonPress(GdkEventButton* e) {
    if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
    std::optional<GdkWindowEdge> edge = ResizeEdge(e->x, e->y);
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(window_, *edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }

  // The page's web process ended under it (a crash, or the system took its memory): the page
  // is loaded again, a few times a minute at most, so that the window is not left blank.
  void OnWebProcessEnded(WebKitWebProcessTerminationReason reason) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (!MayReload()) return;
    logging::Warn("web process ended; reloading the page",
                  {{"window", options_.name},
                   {"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit"}});
    if (reload_source_ != 0) return;
    reload_source_ = g_timeout_add(
        500,
        +[](gpointer self) -> gboolean {
          auto* w = static_cast<GtkWindowImpl*>(self);
          w->reload_source_ = 0;
          webkit_web_view_load_uri(w->view_, w->ReloadUrl().c_str());
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Whether the page may be loaded again after its web process ended or hung: a few times a
  // minute at most (a page that fails at once each time is not reloaded for ever).
  bool MayReload() {
    auto now = std::chrono::steady_clock::now();
    if (now - reload_window_start_ > std::chrono::minutes(1)) {
      reload_window_start_ = now;
      reloads_ = 0;
    }
    if (++reloads_ > kMaxReloadsPerMinute) {
      logging::Error("web process ended again; the page is not reloaded",
                     {{"window", options_.name}, {"reloads", reloads_ - 1}});
      return false;
    }
    return true;
  }

  // Where the page is reloaded: the address it was last at (which names the view it showed),
  // or its route when that is not one of Velto's pages.
  std::string ReloadUrl() const {
    const char* uri = webkit_web_view_get_uri(view_);
    const std::string origin = std::string(kOrigin) + "/";
    if (uri != nullptr && std::string_view(uri).starts_with(origin)) return uri;
    return PageUrl(options_.route);
  }

  // WebKit tells when the page's web process stops answering (an input event or a message left
  // without reply for a few seconds) and when it answers again. One that has not answered again
  // after kHangLimit is ended and the page loaded again where it was, as after a crash.
  void OnResponsivenessChanged() {
    if (webkit_web_view_get_is_web_process_responsive(view_)) {
      if (hang_source_ == 0) return;
      g_source_remove(hang_source_);
      hang_source_ = 0;
      logging::Info("web process answers again", {{"window", options_.name}});
      return;
    }
    if (hang_source_ != 0) return;
    logging::Warn("web process does not answer", {{"window", options_.name}});
    hang_source_ = g_timeout_add(
        static_cast<guint>(kHangLimit.count()),
        +[](gpointer self) -> gboolean {
          auto* w = static_cast<GtkWindowImpl*>(self);
          w->hang_source_ = 0;
          w->OnHang();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void OnHang() {
    if (webkit_web_view_get_is_web_process_responsive(view_) || !MayReload()) return;
    const std::string url = ReloadUrl();
    logging::Warn("web process does not answer; ending it and reloading the page",
                  {{"window", options_.name}, {"seconds", kHangLimit.count() / 1000}});
    webkit_web_view_terminate_web_process(view_);
    webkit_web_view_load_uri(view_, url.c_str());
  }

  gboolean OnQuitShortcut() {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      hook = quit_shortcut_;
    }
    return hook && hook() ? TRUE : FALSE;
  }

  // A page's alert, confirm or prompt as a dialog of the desktop's own, titled with the app's
  // name, modal to this window and answered with the keyboard too (Return takes the default
  // button, Escape cancels). The page waits for the answer; the event loop runs on meanwhile.
  void ShowScriptDialog(WebKitScriptDialog* script) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    const char* message = webkit_script_dialog_get_message(script);
    const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    // The page's text is shown as text, never as markup.
    GtkWidget* dialog = gtk_message_dialog_new(
        window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message != nullptr ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), "Velto");
    auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(script), nullptr};
    switch (type) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page",
                               GTK_RESPONSE_OK, nullptr);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        GtkWidget* entry = gtk_entry_new();
        const char* initial = webkit_script_dialog_prompt_get_default_text(script);
        gtk_entry_set_text(GTK_ENTRY(entry), initial != nullptr ? initial : "");
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
        gtk_widget_show(entry);
        // The text field has the keyboard, its text selected: typing replaces it.
        gtk_widget_grab_focus(entry);
        pending->entry = GTK_ENTRY(entry);
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
        break;
      }
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      default:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
        break;
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The page is answered once: by a button, by Escape or closing (cancel), or, when the
    // window goes first, as cancelled.
    g_object_set_data_full(G_OBJECT(dialog), "velto-script-dialog", pending, [](gpointer p) {
      auto* pending = static_cast<PendingScriptDialog*>(p);
      pending->Answer(false);
      delete pending;
    });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                       auto* pending = static_cast<PendingScriptDialog*>(
                           g_object_get_data(G_OBJECT(dialog), "velto-script-dialog"));
                       if (pending != nullptr) pending->Answer(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    logging::Info("page dialog shown", {{"window", options_.name}});
    gtk_window_present(GTK_WINDOW(dialog));
  }

  gboolean OnDelete() {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mu_);
      hook = closing_;
    }
    if (hook && hook()) return TRUE;  // cancelled
    gtk_widget_hide(GTK_WIDGET(window_));
    return TRUE;  // the window stays alive with the shell
  }

  gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string target = uri ? uri : "";
    switch (DecideNavigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                             webkit_navigation_action_is_user_gesture(action))) {
      case Navigation::kLoad:
        webkit_policy_decision_use(decision);
        return TRUE;
      case Navigation::kOpenInBrowser:
        webkit_policy_decision_ignore(decision);
        if (auto opened = OpenInBrowser(target); !opened) {
          logging::Warn("failed to open address", {{"error", opened.error()}});
        }
        return TRUE;
      case Navigation::kRefuse:
        break;
    }
    webkit_policy_decision_ignore(decision);
    logging::Warn("navigation refused", {{"url", target}});
    return TRUE;
  }

  static Status OpenInBrowser(const std::string& url);

  GtkShell::Impl* shell_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::mutex mu_;
  std::function<bool()> closing_;
  std::function<bool()> quit_shortcut_;
  // Main thread only.
  bool rgba_ = false;
  std::optional<GdkWindowEdge> resize_edge_;  // the edge under the pointer, showing its cursor
  GdkCursor* page_cursor_ = nullptr;          // the page's cursor meanwhile (owned)
  gulong composited_handler_ = 0;
  guint reload_source_ = 0;
  static constexpr int kMaxReloadsPerMinute = 5;
  // How long a web process that WebKit found not answering may stay so before it is ended.
  static constexpr std::chrono::milliseconds kHangLimit{10'000};
  guint hang_source_ = 0;
  int reloads_ = 0;
  std::chrono::steady_clock::time_point reload_window_start_{};

  friend class GtkShell;
};

Status GtkWindowImpl::OpenInBrowser(const std::string& url) {
  if (!IsBrowserUrl(url)) return Fail("open address: only http and https addresses are opened");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Fail("open address: " + text);
  }
  return Ok();
}

Screen ScreenOf(GdkMonitor* monitor, int index) {
  Screen s;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  s.id = std::to_string(index);
  s.bounds = {g.x, g.y, g.width, g.height};
  s.work_area = {w.x, w.y, w.width, w.height};
  s.scale = gdk_monitor_get_scale_factor(monitor);
  s.primary = gdk_monitor_is_primary(monitor);
  return s;
}

std::optional<Screen> GtkWindowImpl::CurrentScreen() {
  std::optional<Screen> screen;
  shell_->PostAndWait([&] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (display == nullptr || gdk_window == nullptr) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    if (monitor == nullptr) return;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) screen = ScreenOf(monitor, i);
    }
  });
  return screen;
}

// libayatana-appindicator3 marks its API deprecated in favour of a newer library; it is still
// the tray library of the desktops Velto supports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class GtkTrayImpl : public Tray {
 public:
  explicit GtkTrayImpl(GtkShell::Impl* shell) : shell_(shell) {
    indicator_ = app_indicator_new("velto", "velto", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Velto");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~GtkTrayImpl() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  void SetIcon(std::string png) override {
    shell_->PostAndWait([this, png = std::move(png)] {
      if (icon_dir_.empty()) {
        auto dir = MakeTempDir("velto-tray");
        if (!dir) {
          logging::Error("failed to set tray icon", {{"error", dir.error()}});
          return;
        }
        icon_dir_ = *dir;
      }
      // A new name each time so that the tray host reloads the picture.
      std::string name = "velto-tray-" + std::to_string(++icon_generation_);
      auto written = WriteFileAtomic(icon_dir_ / (name + ".png"), png);
      if (!written) {
        logging::Error("failed to set tray icon", {{"error", written.error()}});
        return;
      }
      app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
      app_indicator_set_icon_full(indicator_, name.c_str(), "Velto");
    });
  }

  void SetMenu(Menu menu) override {
    shell_->PostAndWait([this, menu = std::move(menu)]() mutable {
      if (indicator_ == nullptr) return;
      auto data = std::make_shared<Menu>(std::move(menu));
      GtkWidget* widget = Build(*data);
      // The menu's items point into `data`; it lives as long as the widget.
      g_object_set_data_full(G_OBJECT(widget), "velto-menu", new std::shared_ptr<Menu>(data),
                             [](gpointer p) { delete static_cast<std::shared_ptr<Menu>*>(p); });
      gtk_widget_show_all(widget);
      app_indicator_set_menu(indicator_, GTK_MENU(widget));
    });
  }

  void Remove() override {
    shell_->PostAndWait([this] {
      if (indicator_ == nullptr) return;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    });
  }

 private:
  GtkWidget* Build(const Menu& menu) {
    GtkWidget* widget = gtk_menu_new();
    for (const MenuItem& item : menu) {
      GtkWidget* entry = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::kSeparator:
          entry = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::kSubmenu:
          entry = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), Build(item.submenu));
          break;
        case MenuItem::Kind::kItem:
          entry = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_widget_set_sensitive(entry, item.enabled);
          if (item.on_click) {
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                               const auto* mi = static_cast<const MenuItem*>(p);
                               if (mi->on_click) mi->on_click();
                             }),
                             const_cast<MenuItem*>(&item));
          }
          break;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    return widget;
  }

  GtkShell::Impl* shell_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path icon_dir_;
  int icon_generation_ = 0;
};
#pragma GCC diagnostic pop

void GtkShell::Impl::HandleMessage(GtkWindowImpl* window, WebKitJavascriptResult* result) {
  // Only the app's own pages may call.
  const char* current = webkit_web_view_get_uri(window->View());
  if (!IsAppUri(current)) {
    logging::Warn("bridge message from a foreign page refused", {{"url", current ? current : ""}});
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);

  // Read once, within the limits of all outside JSON; nothing runs for a message over them.
  auto json = ParseJson(text);
  if (json && json->is_object() && json->contains("window")) {
    const Json& what = (*json)["window"];
    if (what.is_string()) window->PageWindowRequest(what.get<std::string>());
    return;
  }
  if (json && json->is_object() && json->contains("openUrl")) {
    const Json& url = (*json)["openUrl"];
    if (url.is_string()) {
      auto opened = GtkWindowImpl::OpenInBrowser(url.get<std::string>());
      if (!opened) logging::Warn("failed to open address", {{"error", opened.error()}});
    }
    return;
  }
  auto call = json ? ParsePageCallJson(*json) : std::unexpected(json.error());
  if (!call) {
    logging::Warn("malformed bridge message", {{"error", call.error()}, {"bytes", text.size()}});
    // When the call can still be named, its promise is rejected rather than left waiting.
    if (auto call_id = PeekCallId(text)) {
      ReplyTo(window->View(), ReplyMessage(*call_id, CallReply::Reject(call.error().message())));
    }
    return;
  }
  CallHandler handler;
  {
    std::lock_guard lock(mu);
    handler = this->handler;
  }
  WebKitWebView* view = window->View();
  workers->Post([this, view, handler, call = std::move(*call)] {
    CallReply reply = RunCall(handler, call.id, call.args);
    std::string message = ReplyMessage(call.call_id, reply);
    Post([view, message] { ReplyTo(view, message); });
  });
}

void GtkShell::Impl::ReplyTo(WebKitWebView* view, const std::string& message) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
  webkit_web_view_call_async_javascript_function(view, kBridgeCall, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::Impl::Deliver(const std::string& message) {
  for (auto& w : windows) ReplyTo(w->View(), message);
}

void GtkShell::Impl::ServeScheme(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ResolvedAsset found{};
  if (IsAppUri(uri)) found = ResolveAsset(options.assets, path ? path : "/");
  if (found.asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Asset& a = *found.asset;
  GInputStream* stream = g_memory_input_stream_new_from_data(a.data.data(),
                                                             static_cast<gssize>(a.data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.data.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(found.status), nullptr);
  std::string mime(a.mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<GtkShell>> GtkShell::Create(GtkShellOptions options) {
  // The pages are plain documents, drawn by the web process on the CPU without compositing
  // and handed over in shared memory. Rendering through the GPU (or WebKit's compositor drawing
  // on the CPU) keeps a graphics driver stack of about 150 MiB more resident in Velto and its
  // web process while it sits idle in the tray. This path cannot draw a see-through page (it
  // keeps only what changed last), so the views are opaque and the windows' rounded corners
  // are cut by GTK (GtkWindowImpl::UseSurface). A value the user set is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const bool processor_drawing = g_strcmp0(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0") != 0;
  if (processor_drawing) {
    // Nothing draws through the graphics stack then, yet two parts of the toolkit would load it
    // (Mesa with its LLVM, about 50 MiB resident in Velto): GTK opens GLX with the display to
    // choose visuals for GL drawing it never does, and WebKit opens an EGL display when it starts
    // a web process. GTK is told so, and the EGL dispatch library finds no driver to load.
    // Values the user set are kept; those set here are for Velto and its web processes only,
    // never for the programs it starts.
    const std::pair<const char*, const char*> own[] = {{"GDK_GL", "disable"},
                                                       {"__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent"}};
    for (const auto& [name, value] : own) {
      if (g_getenv(name) != nullptr) continue;
      g_setenv(name, value, TRUE);
      KeepFromChildren(name);
    }
  }
  // GTK's accessibility bridge waits without a time limit for a bus that does not answer; then
  // Velto runs without it rather than never showing a window.
  if (g_getenv("NO_AT_BRIDGE") == nullptr) {
    AccessibilityProbe probe = ProbeAccessibilityBus(std::chrono::seconds(5));
    if (!probe.answers) {
      logging::Warn("the accessibility bus does not answer; running without accessibility", {{"cause", probe.why}});
      g_setenv("NO_AT_BRIDGE", "1", TRUE);
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return Fail(std::string("cannot open display: ") + (display && *display ? display : "DISPLAY is not set"));
  }
  g_set_prgname("velto");
  g_set_application_name("Velto");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->processor_drawing = processor_drawing;

  impl->application = g_application_new(impl->options.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(impl->application, nullptr, &error)) {
    logging::Warn("cannot claim the application id; running without single-instance check",
                  {{"error", error ? error->message : ""}});
    g_clear_error(&error);
  } else if (g_application_get_is_remote(impl->application)) {
    g_application_activate(impl->application);
    // The request is sent asynchronously; make sure it left before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(impl->application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    impl->remote = true;
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  }
  g_signal_connect(impl->application, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     auto* self = static_cast<Impl*>(p);
                     std::function<void()> fn;
                     {
                       std::lock_guard lock(self->mu);
                       fn = self->second_instance;
                     }
                     if (fn) fn();
                   }),
                   impl.get());

  WebKitWebsiteDataManager* data = nullptr;
  if (!impl->options.data_dir.empty() && MakePrivateDirs(impl->options.data_dir)) {
    std::string base = impl->options.data_dir;
    data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                           "base-cache-directory", (base + "/cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      impl->context, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->ServeScheme(request); },
      impl.get(), nullptr);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::~GtkShell() {
  impl_->lifecycle.Finish();
  impl_->workers.reset();  // waits for running calls
  impl_->tray.reset();
  impl_->windows.clear();
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->application != nullptr) g_object_unref(impl_->application);
}

bool GtkShell::IsRemote() const { return impl_->remote; }

Window* GtkShell::CreateWindow(const WindowOptions& options) {
  Window* result = nullptr;
  impl_->PostAndWait([&] {
    auto w = std::make_unique<GtkWindowImpl>(impl_.get(), options);
    w->Build();
    result = w.get();
    impl_->windows.push_back(std::move(w));
  });
  return result;
}

Tray* GtkShell::CreateTray() {
  Tray* result = nullptr;
  impl_->PostAndWait([&] {
    impl_->tray = std::make_unique<GtkTrayImpl>(impl_.get());
    result = impl_->tray.get();
  });
  return result;
}

std::vector<Screen> GtkShell::Screens() {
  std::vector<Screen> screens;
  impl_->PostAndWait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      screens.push_back(ScreenOf(gdk_display_get_monitor(display, i), i));
    }
  });
  return screens;
}

void GtkShell::RunOnMain(std::function<void()> fn) {
  if (impl_->OnMain() && !impl_->loop_active.load()) {
    fn();
    return;
  }
  impl_->Post(std::move(fn));
}

void GtkShell::RunOnMainAndWait(std::function<void()> fn) { impl_->PostAndWait(std::move(fn)); }

namespace {

// Owns `selection` with the text; the clipboard is also handed to a clipboard manager, when one
// runs, so that it outlives Velto.
bool SetSelection(GdkAtom selection, const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(selection);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  if (selection == GDK_SELECTION_CLIPBOARD) gtk_clipboard_store(clipboard);
  return true;
}

}  // namespace

Status GtkShell::SetClipboardText(const std::string& text) {
  bool done = false;
  impl_->PostAndWait([&] { done = SetSelection(GDK_SELECTION_CLIPBOARD, text); });
  if (!done) return Fail("clipboard unavailable");
  return Ok();
}

Status GtkShell::SetPrimarySelectionText(const std::string& text) {
  bool done = false;
  impl_->PostAndWait([&] { done = SetSelection(GDK_SELECTION_PRIMARY, text); });
  if (!done) return Fail("primary selection unavailable");
  return Ok();
}

void GtkShell::Emit(const std::string& name, const Json& data) {
  std::string message = EventMessage(name, data);
  Impl* impl = impl_.get();
  impl->Post([impl, message = std::move(message)] { impl->Deliver(message); });
}

Status GtkShell::OpenUrl(const std::string& url) { return GtkWindowImpl::OpenInBrowser(url); }

void GtkShell::SetCallHandler(CallHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void GtkShell::Subscribe(AppEvent event, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  if (impl_->fired[event]) return;  // already happened
  impl_->subscribers.emplace(event, std::move(fn));
}

void GtkShell::OnSecondInstance(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->second_instance = std::move(fn);
}

Status GtkShell::Run(ServiceHooks hooks) {
  Impl* impl = impl_.get();
  if (impl->remote) return Fail("run: another instance is running");
  if (impl->application != nullptr) g_application_hold(impl->application);
  auto quit_on_signal = +[](gpointer p) -> gboolean {
    logging::Info("quit requested by signal");
    static_cast<GtkShell*>(p)->Quit();
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, quit_on_signal, this);
  guint intr = g_unix_signal_add(SIGINT, quit_on_signal, this);

  impl->loop_active = true;
  impl->lifecycle.Start(std::move(hooks), impl->token);
  for (auto& w : impl->windows) {
    if (w->Options().visible) gtk_widget_show(GTK_WIDGET(w->Native()));
  }
  impl->Post([impl] { impl->Fire(AppEvent::kLaunchFinished); });
  impl->Post([impl] { impl->Fire(AppEvent::kApplicationStarted); });
  if (!impl->quit_requested.load()) gtk_main();

  impl->token.Cancel();
  // Shut-down may need the main thread (tray, windows): keep the loop turning until it is done.
  std::atomic<bool> finished{false};
  std::thread finisher([impl, &finished] {
    impl->lifecycle.Finish();
    finished = true;
    g_main_context_wakeup(nullptr);
  });
  while (!finished.load()) g_main_context_iteration(nullptr, TRUE);
  finisher.join();
  impl->loop_active = false;
  g_source_remove(term);
  g_source_remove(intr);
  if (impl->application != nullptr) g_application_release(impl->application);
  return Ok();
}

void GtkShell::Quit() { impl_->RequestQuit(); }

CancelToken GtkShell::Token() const { return impl_->token; }

}  // namespace velto::shell
