// The tray icon: the same picture as the web interface's logo.
#include "app/entry.h"

namespace velto::app {
namespace {

const unsigned char kIcon[] = {
#embed VELTO_TRAY_ICON_PATH
};

}  // namespace

std::string TrayIcon() { return std::string(reinterpret_cast<const char*>(kIcon), sizeof kIcon); }

}  // namespace velto::app
