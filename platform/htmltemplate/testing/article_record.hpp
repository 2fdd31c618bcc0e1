#pragma once

// The article record as the pages see it, for tests and benchmarks of the engine: the same
// fields, names and value kinds as the model's record view, without depending on the model.

#include "platform/htmltemplate/htmltemplate.hpp"

#include <cstdint>
#include <string>

namespace web::htmltemplate {

struct ArticleRecord {
  std::int64_t ID = 0;
  std::string Title;
  TrustedHtml Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  Time CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;
};

// Named "DisplayArticle", as the model names it in error texts.
extern const RecordType kArticleRecordType;
// A list of ArticleRecord elements, each shown as a record of kArticleRecordType.
extern const ListType kArticleRecordList;

}  // namespace web::htmltemplate
