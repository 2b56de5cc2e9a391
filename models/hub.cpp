#include "models/hub.h"

#include <cstdlib>
#include <stdexcept>

#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/http.h"

namespace vesk {

namespace {

std::string encode_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out += url_encode_segment(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string hub_endpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string e = env && *env ? env : "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::string hub_file_url(const std::string& repo, const std::string& path) {
  return hub_endpoint() + "/" + encode_path(repo) + "/resolve/main/" + encode_path(path);
}

std::vector<std::string> hub_list_files(const std::string& repo, double timeout_s) {
  HttpRequest req;
  req.url = hub_endpoint() + "/api/models/" + encode_path(repo);
  req.timeout_s = timeout_s;
  const std::string body = http_fetch_text(req);
  Json info;
  try {
    info = parse_json_bounded(body);
  } catch (const JsonInputError& e) {
    throw std::runtime_error("Unexpected reply from the model hub for " + repo + ": " + e.what());
  }
  if (!info.is_object() || !info.contains("siblings") || !info["siblings"].is_array()) {
    throw std::runtime_error("Unexpected reply from the model hub for " + repo);
  }
  std::vector<std::string> files;
  for (const auto& s : info["siblings"]) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) {
      throw std::runtime_error("Unexpected file entry from the model hub for " + repo);
    }
    files.push_back(s["rfilename"].get<std::string>());
  }
  return files;
}

}  // namespace vesk
