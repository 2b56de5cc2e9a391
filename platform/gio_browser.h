#pragma once

#include "core/platform_facades.h"

namespace vesk::platform {

// Opens addresses with the desktop's default handler (GIO).
class GioBrowserLauncher : public BrowserLauncher {
 public:
  bool open(const std::string& uri) override;
};

}  // namespace vesk::platform
