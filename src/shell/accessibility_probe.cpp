#include "shell/accessibility_probe.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace velto::shell {
namespace {

using Clock = std::chrono::steady_clock;

// One asynchronous step's outcome. Shared with its callback, which may come after the probe
// has given up on it.
struct Step {
  bool done = false;
  GDBusConnection* connection = nullptr;
  GVariant* reply = nullptr;
  GError* error = nullptr;
  ~Step() {
    if (connection != nullptr) {
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
  }
};
using StepRef = std::shared_ptr<Step>;

void Connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRef> step(static_cast<StepRef*>(data));
  (*step)->connection = g_dbus_connection_new_for_address_finish(result, &(*step)->error);
  (*step)->done = true;
}

void Answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StepRef> step(static_cast<StepRef*>(data));
  (*step)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &(*step)->error);
  (*step)->done = true;
}

class Probe {
 public:
  explicit Probe(std::chrono::milliseconds deadline)
      : end_(Clock::now() + deadline), context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~Probe() {
    // What is still under way is called off; its callbacks never run on this context again.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  StepRef Connect(const char* address) {
    auto step = std::make_shared<Step>();
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, Connected, new StepRef(step));
    Wait(*step);
    return step;
  }

  StepRef Call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, const GVariantType* reply_type) {
    auto step = std::make_shared<Step>();
    g_dbus_connection_call(connection, name, path, interface, method, nullptr, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(LeftMs()), cancel_, Answered,
                           new StepRef(step));
    Wait(*step);
    return step;
  }

 private:
  long LeftMs() const {
    return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count());
  }
  // Turns the private context until the step is done or the deadline has passed.
  void Wait(const Step& step) {
    while (!step.done && Clock::now() < end_) {
      GSource* wake = g_timeout_source_new(static_cast<guint>(LeftMs()));
      g_source_set_callback(wake, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
  }

  Clock::time_point end_;
  GMainContext* context_;
  GCancellable* cancel_;
};

// Why a step failed, for the log.
std::string Failure(const char* what, const Step& step) {
  return std::string(what) + ": " + (step.done ? (step.error ? step.error->message : "no answer") : "no answer in time");
}

// Only a step that waits holds the bridge up: one that fails at once fails the bridge at once.
bool Waited(const Step& step) {
  if (!step.done) return true;
  const GError* e = step.error;
  return e != nullptr && (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

}  // namespace

AccessibilityProbe ProbeAccessibilityBus(std::chrono::milliseconds deadline) {
  Probe probe(deadline);
  std::string address;
  if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given != nullptr && *given != '\0') {
    address = given;
  } else {
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return {};  // no session bus: the bridge finds no bus either
    StepRef bus = probe.Connect(session);
    g_free(session);
    if (bus->connection == nullptr) {
      if (Waited(*bus)) return {false, Failure("session bus", *bus)};
      return {};
    }
    StepRef launcher = probe.Call(bus->connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                  G_VARIANT_TYPE("(s)"));
    if (launcher->reply == nullptr) {
      if (Waited(*launcher)) return {false, Failure("accessibility bus launcher", *launcher)};
      return {};  // no accessibility on this desktop
    }
    const gchar* found = nullptr;
    g_variant_get(launcher->reply, "(&s)", &found);
    if (found == nullptr || *found == '\0') return {};
    address = found;
  }
  StepRef a11y = probe.Connect(address.c_str());
  if (a11y->connection == nullptr) {
    if (Waited(*a11y)) return {false, Failure("accessibility bus", *a11y)};
    return {};
  }
  StepRef registry = probe.Call(a11y->connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (registry->reply == nullptr && Waited(*registry)) return {false, Failure("accessibility registry", *registry)};
  return {};
}

}  // namespace velto::shell
