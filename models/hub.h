#pragma once

// A small client of the Hugging Face Hub: the file list of a model repository and the
// download address of one of its files, both at the default revision.

#include <string>
#include <vector>

namespace vesk {

// "https://huggingface.co", or the address in HF_ENDPOINT (trailing slashes dropped).
std::string hub_endpoint();

// `{endpoint}/{repo}/resolve/main/{path}`, each segment of the repository id and the path
// percent-encoded.
std::string hub_file_url(const std::string& repo, const std::string& path);

// Every file path of the repository, housekeeping files included, in the Hub's order (from
// the model API's `siblings[].rfilename`). Throws HttpError or std::runtime_error.
std::vector<std::string> hub_list_files(const std::string& repo, double timeout_s);

}  // namespace vesk
