#include "internal/server/server.hpp"

#include "internal/server/pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace web::server {

namespace {

constexpr off_t kMaxTemplateFile = 16 * 1024 * 1024;

// Reads a template file. Only regular files are read: opening without blocking and checking
// the open descriptor keeps a FIFO or device from stalling start-up.
Result<std::string> readTemplateFile(const std::string& path) {
  using Out = Result<std::string>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Out{.err = Error("open " + path + ": " + std::strerror(errno))};
  // Closes the descriptor on every return below, error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Out{.err = Error("read " + path + ": " + std::strerror(errno))};
  if (S_ISDIR(st.st_mode)) return Out{.err = Error("read " + path + ": is a directory")};
  if (!S_ISREG(st.st_mode)) return Out{.err = Error("read " + path + ": not a regular file")};
  if (st.st_size > kMaxTemplateFile) {
    return Out{.err = Error("read " + path + ": file larger than 16 MiB")};
  }
  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // A full buffer gets room for another read, as only a read of 0 bytes marks the end. If a
    // 10-byte file is read in one go, the buffer grows to 4106, the next read gives 0 and the text
    // is cut back to 10.
    if (got == content.size()) content.resize(got + 4096);  // the file may have grown
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Out{.err = Error("read " + path + ": " + std::strerror(errno))};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // The size checked above may be out of date, so the limit is applied again to what was really
    // read.
    if (got > static_cast<std::size_t>(kMaxTemplateFile)) {
      return Out{.err = Error("read " + path + ": file larger than 16 MiB")};
    }
  }
  content.resize(got);
  return Out{std::move(content)};
}

bool isTemplateName(std::string_view name) {
  return name.size() >= 5 && name.substr(name.size() - 5) == ".html";
}

}  // namespace

Templates GetTemplates() {
  std::vector<std::string> allFiles;
  for (std::string_view dir : kTemplateDirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(dir), ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    if (ec) continue;  // a directory that cannot be listed contributes nothing
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!isTemplateName(name)) continue;
      std::string path = (std::filesystem::path(dir) / name).lexically_normal().string();
      const std::string line = "Template found:  " + path + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      allFiles.push_back(std::move(path));
    }
  }

  Templates out;
  if (allFiles.empty()) {
    out.loadErr = Error("no file matched in ./web/tpl or ./web/data");
    return out;
  }
  auto set = std::make_unique<htmltemplate::Set>();
  for (const std::string& path : allFiles) {
    auto [content, readErr] = readTemplateFile(path);
    if (readErr) {
      out.loadErr = readErr;
      return out;
    }
    const std::string base = std::filesystem::path(path).filename().string();
    if (Error parseErr = set->AddFile(base, content)) {
      out.loadErr = parseErr;
      return out;
    }
  }
  set->Analyse();
  out.set = std::move(set);
  return out;
}

Error RenderTemplate(const Templates& templates, std::string_view name,
                     const htmltemplate::Value& data, httpserver::ResponseWriter& wr) {
  if (!templates.set) return Error("template: no template set: " + templates.loadErr.Text());
  return htmltemplate::Render(*templates.set, name, data, wr);
}

router::Router CreateRoutes(const Templates& templates) {
  router::Router r;
  // Both path templates are fixed and valid; a failure here would be a programming error caught
  // by the tests. The lambdas only hand the templates on, so a page's frame holds them as a
  // parameter and never reaches them through a capture.
  (void)r.Handle("/", [&templates](httpserver::ResponseWriter& wr, const httpserver::Request& req) {
    return RootHandler(templates, wr, req);
  });
  (void)r.Handle("/{id:[0-9]+}/{slug}",
                 [&templates](httpserver::ResponseWriter& wr, const httpserver::Request& req) {
                   return ArticleHandler(templates, wr, req);
                 });
  return r;
}

}  // namespace web::server
