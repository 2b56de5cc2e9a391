/*
 * Turns repository names into Hub addresses and the Hub's JSON answers into checked C++ values. A
 * snapshot first asks for the current commit id, then walks that commit's file list page by page,
 * taking each next address from the response's Link header. The plain file listing needs a single
 * request and yields paths only. Nothing is kept between calls, and an answer of the wrong shape
 * ends in an exception that names the repository.
 */
#include "models/hub.h"

#include <cstdlib>
#include <stdexcept>

#include "core/http.h"
#include "core/json_parse.h"
#include "core/json_text.h"

namespace vesk {

namespace {

std::string encode_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last segment slash is npos, so the count is huge and substr cuts it down to the rest
    // of the string.
    out += url_encode_segment(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Both length bounds are inclusive, and upper-case digits are refused.
bool is_hex(const std::string& s, size_t min_len, size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

HttpRequest hub_request(const std::string& url, const HubRequestOptions& o) {
  HttpRequest req;
  req.url = url;
  req.timeout_s = o.timeout_s;
  req.stall_floor_bps = o.stall_floor_bps;
  req.stall_window_s = o.stall_window_s;
  req.https_redirects_only = o.https_redirects_only;
  // Only the pointer is handed on, so the caller's flag must outlive the request.
  req.cancel = o.cancel;
  return req;
}

// The address of the "next" page in a Link header, or nothing.
std::optional<std::string> next_link(const HttpResponse& r) {
  const auto link = r.header("Link");
  if (!link) return std::nullopt;
  size_t pos = 0;
  // With `<A>; rel="prev", <B>; rel="next"` the first round sees only the parameters of A and
  // moves past the comma; the second returns B.
  while (pos < link->size()) {
    const size_t open = link->find('<', pos);
    if (open == std::string::npos) break;
    const size_t close = link->find('>', open);
    if (close == std::string::npos) break;
    // The search starts after the closing bracket, so a comma inside the address does not split
    // the entry.
    const size_t end = link->find(',', close);
    const std::string params = link->substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
      return link->substr(open + 1, close - open - 1);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string hub_endpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  // An empty variable counts as unset.
  std::string e = env && *env ? env : "https://huggingface.co";
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

// Passing a snapshot's revision instead of the default ties the download to the commit whose sizes
// and digests were listed.
std::string hub_file_url(const std::string& repo, const std::string& path, const std::string& revision) {
  return hub_endpoint() + "/" + encode_path(repo) + "/resolve/" + url_encode_segment(revision) + "/" +
         encode_path(path);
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
  // The order of the tests matters: each looks inside the value only once the one before has
  // proved its shape.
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

namespace {

// A hub answer; null when it is not JSON or nests too deeply (every caller then finds the
// wrong shape and says so).
Json parse_hub_answer(const std::string& text) {
  try {
    return parse_json_bounded(text);
  } catch (const JsonInputError&) {
    return Json();
  }
}

}  // namespace

HubSnapshot hub_snapshot(const std::string& repo, const HubListingLimits& limits,
                         const HubRequestOptions& options) {
  const std::string api = hub_endpoint() + "/api/models/" + encode_path(repo);
  HubSnapshot snap;
  {
    const Json info = parse_hub_answer(http_fetch_text(hub_request(api, options), nullptr, 16u << 20));
    if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() ||
        !is_hex(info["sha"].get<std::string>(), 7, 64)) {
      throw std::runtime_error("The model hub did not name the current version of " + repo);
    }
    snap.revision = info["sha"].get<std::string>();
  }
  // Listing by commit id keeps all pages on one commit, even if the repository changes between two
  // requests.
  std::string url = api + "/tree/" + url_encode_segment(snap.revision) + "?recursive=true";
  for (int page = 0;; ++page) {
    HttpResponse response;
    const std::string body = http_fetch_text(hub_request(url, options), &response);
    const Json entries = parse_hub_answer(body);
    if (!entries.is_array()) throw std::runtime_error("Unexpected file list from the model hub for " + repo);
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains("type") || !e["type"].is_string() || !e.contains("path") ||
          !e["path"].is_string()) {
        throw std::runtime_error("Unexpected file entry from the model hub for " + repo);
      }
      // Folders are skipped before the count, so only files use up the limit.
      if (e["type"] != "file") continue;
      // Tested before adding: with a limit of 1000, the 1000th file is accepted and the 1001st
      // throws.
      if (snap.files.size() >= limits.max_files) {
        throw std::runtime_error("The repository " + repo + " lists more than " +
                                 std::to_string(limits.max_files) + " files; refusing to download it");
      }
      HubFileInfo f;
      f.path = e["path"].get<std::string>();
      // Sizes up to a petabyte: a sum of a listing's sizes can never overflow.
      if (!e.contains("size") || !e["size"].is_number_unsigned() || e["size"].get<std::uint64_t>() > (1ULL << 50)) {
        throw std::runtime_error("The model hub gave no plausible size for " + f.path + " in " + repo);
      }
      // The bound above makes this conversion lossless; 1000 files of 2^50 bytes add up to about
      // 1.13e18, below the int64 maximum of about 9.22e18.
      f.size = e["size"].get<std::int64_t>();
      if (e.contains("lfs") && e["lfs"].is_object()) {
        const Json& lfs = e["lfs"];
        // An entry without an lfs object is accepted and leaves sha256 empty, so users of the list
        // must handle a missing digest.
        if (!lfs.contains("oid") || !lfs["oid"].is_string() || !is_hex(lfs["oid"].get<std::string>(), 64, 64)) {
          throw std::runtime_error("The model hub gave a malformed digest for " + f.path + " in " + repo);
        }
        f.sha256 = lfs["oid"].get<std::string>();
      }
      snap.files.push_back(std::move(f));
    }
    const auto next = next_link(response);
    if (!next) break;
    // The next page must come from the same listing of the same endpoint.
    if (next->rfind(api + "/tree/", 0) != 0) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // a relative address is refused too.
      throw std::runtime_error("The model hub pointed the file list of " + repo + " elsewhere");
    }
    // Pages that hold no files never reach the file limit, so this count is what ends an endless
    // chain of them.
    if (page > 10000) throw std::runtime_error("The file list of " + repo + " does not end");
    url = *next;
  }
  return snap;
}

}  // namespace vesk
