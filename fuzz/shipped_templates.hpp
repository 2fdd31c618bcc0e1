#pragma once

// The site's template set as the server loads it: the *.html files of web/tpl, then those of
// web/data, each directory in name order, analysed once. For the fuzz targets that render the
// real pages; WEB_SOURCE_DIR is the checkout the target was built from.

#include "platform/htmltemplate/htmltemplate.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace web::fuzz {

inline std::unique_ptr<htmltemplate::Set> LoadShippedTemplates() {
  auto set = std::make_unique<htmltemplate::Set>();
  for (const char* dir : {"/web/tpl", "/web/data"}) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(WEB_SOURCE_DIR) + dir, ec)) {
      if (entry.path().extension() == ".html") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream f(path, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (Error err = set->AddFile(path.filename().string(), content)) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        std::abort();
      }
    }
  }
  set->Analyse();
  const std::vector<std::string> names = set->Names();
  for (const char* page : {"homeHTML", "articleHTML"}) {
    if (!std::binary_search(names.begin(), names.end(), page)) {
      std::fprintf(stderr, "the site's templates were not found under %s\n", WEB_SOURCE_DIR);
      std::abort();
    }
    if (const Error* err = set->EscapeError(page)) {
      std::fprintf(stderr, "%s\n", err->Text().c_str());
      std::abort();
    }
  }
  return set;
}

}  // namespace web::fuzz
