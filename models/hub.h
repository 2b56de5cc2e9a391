#pragma once

// A small client of the Hugging Face Hub: a repository's current commit, the file list of a
// commit with sizes and digests, and the download address of one file at a commit.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// "https://huggingface.co", or the address in HF_ENDPOINT (trailing slashes dropped).
std::string hub_endpoint();

// `{endpoint}/{repo}/resolve/{revision}/{path}`, each segment of the repository id, the
// revision and the path percent-encoded.
std::string hub_file_url(const std::string& repo, const std::string& path,
                         const std::string& revision = "main");

// Every file path of the repository, housekeeping files included, in the Hub's order (from
// the model API's `siblings[].rfilename`). Throws HttpError or std::runtime_error.
std::vector<std::string> hub_list_files(const std::string& repo, double timeout_s);

// One file of a commit as the tree listing gives it.
struct HubFileInfo {
  std::string path;
  std::int64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hex; the Hub gives it for large files
};

// Bounds on a listing, checked while it is read.
struct HubListingLimits {
  std::size_t max_files = 1000;
};

// A repository pinned at one commit: the commit id and its files.
struct HubSnapshot {
  std::string revision;
  std::vector<HubFileInfo> files;
};

// Options of the Hub's requests.
struct HubRequestOptions {
  double timeout_s = 15;
  double stall_floor_bps = 0;
  double stall_window_s = 0;
  bool https_redirects_only = false;
  const std::atomic<bool>* cancel = nullptr;
};

// The repository's current commit (`sha` of `/api/models/{repo}`), then the recursive tree
// listing of that commit (`/api/models/{repo}/tree/{sha}`, following the listing's "next"
// pages on the same endpoint). A listing with more files than the limit is refused before its
// next page is read. Throws HttpError or std::runtime_error.
HubSnapshot hub_snapshot(const std::string& repo, const HubListingLimits& limits,
                         const HubRequestOptions& options);

}  // namespace vesk
