/*
 * Exposes a plain C++ struct to the template engine through tables of names and getter functions.
 * A lookup finds a field's entry by name and calls its getter with an untyped pointer, which the
 * getter casts back to the struct.
 */
#include "platform/htmltemplate/testing/article_record.hpp"

namespace web::htmltemplate {
namespace {

// The cast is unchecked: p must point at a live ArticleRecord.
const ArticleRecord& record(const void* p) { return *static_cast<const ArticleRecord*>(p); }

constexpr RecordField kFields[] = {
    {"ID", [](const void* p) { return Value::Int(record(p).ID); }},
    {"Title", [](const void* p) { return Value::Text(record(p).Title); }},
    {"Content", [](const void* p) { return Value(record(p).Content); }},
    {"Slug", [](const void* p) { return Value::Text(record(p).Slug); }},
    {"OriginalUrl", [](const void* p) { return Value::Text(record(p).OriginalUrl); }},
    {"SourceId", [](const void* p) { return Value::Int(record(p).SourceId); }},
    {"CreatedAt", [](const void* p) { return Value::TimeOf(record(p).CreatedAt); }},
    {"FormatedCreatedAt", [](const void* p) { return Value::Text(record(p).FormatedCreatedAt); }},
    {"SourceName", [](const void* p) { return Value::Text(record(p).SourceName); }},
};

}  // namespace

const RecordType kArticleRecordType{"DisplayArticle", kFields};
// The stride lets the engine step through a contiguous array of records by byte offset.
const ListType kArticleRecordList{sizeof(ArticleRecord),
                                  [](const void* p) { return Value::Record(p, &kArticleRecordType); }};

}  // namespace web::htmltemplate
