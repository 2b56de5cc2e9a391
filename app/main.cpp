#include <cstdio>
#include <exception>

#include "app/logging.h"
#include "app/paths.h"
#include "app/platform_name.h"

int main() {
  vesk::init_app_paths();
  vesk::setup_logging();
  vesk::log_vesk().info("Starting vesk v%s on %s", vesk::VERSION, vesk::PLATFORM);
  std::fprintf(stderr, "vesk: the settings window is not built yet\n");
  return 0;
}
