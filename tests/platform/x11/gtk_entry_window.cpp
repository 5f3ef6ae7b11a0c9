// A small GTK program for paste tests: one window with one text entry (or, with --text-view, a
// text view of several lines) that has the keyboard focus. It prints "ready <window id>" once
// shown, "text <text>" after every change (a line break as \n) and "key <key name> <modifier
// state>" for every key press the window receives.
//   gtk_entry_window [--class NAME] [--text-view]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void PrintText(const char* text) {
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) line += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  std::printf("text %s\n", line.c_str());
  std::fflush(stdout);
}

void OnChanged(GtkEditable* editable, gpointer) { PrintText(gtk_entry_get_text(GTK_ENTRY(editable))); }

void OnBufferChanged(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  PrintText(text);
  g_free(text);
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer) {
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(ev->keyval));
  std::printf("key %s %u\n", name ? name : "?", ev->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK));
  std::fflush(stdout);
  return FALSE;
}

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("ready %lu\n", static_cast<unsigned long>(
                                 gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cls = "VeltoEntryTest";
  bool text_view = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) cls = argv[i + 1];
    if (std::strcmp(argv[i], "--text-view") == 0) text_view = true;
  }
  gdk_set_allowed_backends("x11");
  g_set_prgname(cls);
  gdk_set_program_class(cls);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = nullptr;
  if (text_view) {
    entry = gtk_text_view_new();
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry)), "changed", G_CALLBACK(OnBufferChanged), nullptr);
  } else {
    entry = gtk_entry_new();
    g_signal_connect(entry, "changed", G_CALLBACK(OnChanged), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
