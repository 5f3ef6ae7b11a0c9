// A GTK window with one text entry, for the end-to-end dictation test and the desktop benchmark:
// it prints "READY" once shown and "TEXT:<content>" with "AT:<time>" whenever the entry's text
// changes.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void OnChanged(GtkEditable* editable, gpointer) {
  // Then when, on the monotonic clock in microseconds (steady_clock's), for timing the paste.
  std::printf("TEXT:%s\nAT:%lld\n", gtk_entry_get_text(GTK_ENTRY(editable)),
              static_cast<long long>(g_get_monotonic_time()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velto e2e entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(OnChanged), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  std::printf("READY\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
