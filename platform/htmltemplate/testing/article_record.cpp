#include "platform/htmltemplate/testing/article_record.hpp"

namespace web::htmltemplate {
namespace {

const ArticleRecord& A(const void* p) { return *static_cast<const ArticleRecord*>(p); }

constexpr RecordField kFields[] = {
    {"ID", [](const void* p) { return Value::Int(A(p).ID); }},
    {"Title", [](const void* p) { return Value::Text(A(p).Title); }},
    {"Content", [](const void* p) { return Value(A(p).Content); }},
    {"Slug", [](const void* p) { return Value::Text(A(p).Slug); }},
    {"OriginalUrl", [](const void* p) { return Value::Text(A(p).OriginalUrl); }},
    {"SourceId", [](const void* p) { return Value::Int(A(p).SourceId); }},
    {"CreatedAt", [](const void* p) { return Value::TimeOf(A(p).CreatedAt); }},
    {"FormatedCreatedAt", [](const void* p) { return Value::Text(A(p).FormatedCreatedAt); }},
    {"SourceName", [](const void* p) { return Value::Text(A(p).SourceName); }},
};

}  // namespace

const RecordType kArticleRecordType{"DisplayArticle", kFields};
const ListType kArticleRecordList{sizeof(ArticleRecord),
                                  [](const void* p) { return Value::Record(p, &kArticleRecordType); }};

}  // namespace web::htmltemplate
