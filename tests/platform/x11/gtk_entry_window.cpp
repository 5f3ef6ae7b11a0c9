// A small GTK program for paste tests: one window with one text entry that has the keyboard
// focus. It prints "ready <window id>" once shown, "text <entry text>" after every change and
// "key <key name> <modifier state>" for every key press the window receives.
//   gtk_entry_window [--class NAME]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

void OnChanged(GtkEditable* editable, gpointer) {
  std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  std::fflush(stdout);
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0) cls = argv[i + 1];
  }
  gdk_set_allowed_backends("x11");
  g_set_prgname(cls);
  gdk_set_program_class(cls);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(OnChanged), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
