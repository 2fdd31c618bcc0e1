#pragma once

#include "platform/base/result.hpp"
#include "platform/htmltemplate/htmltemplate.hpp"
#include "platform/router/router.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace web::server {

// Where template files are looked for, in load order, relative to the working directory.
inline constexpr std::array<std::string_view, 2> kTemplateDirs{"./web/tpl", "./web/data"};

// The loaded template set, or why loading yielded none.
struct Templates {
  std::unique_ptr<htmltemplate::Set> set;  // null when loading failed
  Error loadErr;                           // the cause when `set` is null
};

// Finds the *.html files of kTemplateDirs, writes one "Template found: " line per file to
// standard output (each flushed at once), parses them in load order into one set and analyses
// it. A missing or unreadable directory is skipped; no matching file, an entry that is not a
// regular file or larger than 16 MiB, a read error or a parse error yields no set and its cause.
Templates GetTemplates();

// Renders the named template of `templates` into `wr`. Without a set: the error
// "template: no template set: " and the cause of the failed load.
Error RenderTemplate(const Templates& templates, std::string_view name,
                     const htmltemplate::Value& data, httpserver::ResponseWriter& wr);

// The route table: "/" to the home page, "/{id:[0-9]+}/{slug}" to the article page, both
// rendering with `templates`, which the pages refer to and which must outlive the router.
router::Router CreateRoutes(const Templates& templates);

}  // namespace web::server
