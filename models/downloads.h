#pragma once

#include <map>
#include <mutex>
#include <string>

#include "app/json_text.h"

namespace vesk {

// The download tables: running jobs' progress records and finished results not yet polled,
// both guarded by one plain lock.
struct DownloadTables {
  std::mutex lock;
  std::map<std::string, Json> active;  // model name -> progress record
  std::map<std::string, Json> done;    // model name -> finished result
};

}  // namespace vesk
