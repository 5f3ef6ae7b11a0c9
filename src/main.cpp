// Velto's entry point.
#include "logging/log.h"

int main() {
  velto::logging::Init();
  velto::logging::Info("velto starting", {{"version", "0.0.17"}});
  return 0;
}
