#include "platform/pgclient/internal/convert.hpp"
#include "platform/pgclient/pgclient.hpp"

namespace web::pgclient {

bool Rows::Next() {
  if (next_ >= rowCount_) {
    next_ = rowCount_ + 1;  // past the end: Scan has no current row
    return false;
  }
  ++next_;
  return true;
}

Error Rows::CheckScan(std::size_t count) const {
  if (next_ == 0 || next_ > rowCount_) return Error("Scan: no current row");
  if (count != names_.size()) {
    return Error("Scan: " + std::to_string(count) + " destinations for " +
                 std::to_string(names_.size()) + " columns");
  }
  return {};
}

const Rows::Cell* Rows::CellAt(std::size_t column) const {
  const Cell& c = cells_[(next_ - 1) * names_.size() + column];
  return c.length < 0 ? nullptr : &c;
}

namespace {

Error columnError(const std::vector<std::string>& names, std::size_t column,
                  const std::string& what) {
  return Error("column " + std::to_string(column + 1) + " (" + names[column] + "): " + what);
}

}  // namespace

Error Rows::ScanColumn(std::size_t column, std::optional<std::int64_t>& dst) const {
  const Cell* c = CellAt(column);
  if (c == nullptr) {
    dst.reset();
    return {};
  }
  auto [v, err] = ParseInt64(std::string_view(data_).substr(c->offset, c->length));
  if (err) return columnError(names_, column, err.Text());
  dst = v;
  return {};
}

Error Rows::ScanColumn(std::size_t column, std::optional<std::string>& dst) const {
  const Cell* c = CellAt(column);
  if (c == nullptr) {
    dst.reset();
    return {};
  }
  dst.emplace(std::string_view(data_).substr(c->offset, c->length));
  return {};
}

Error Rows::ScanColumn(std::size_t column, std::optional<Time>& dst) const {
  const Cell* c = CellAt(column);
  if (c == nullptr) {
    dst.reset();
    return {};
  }
  auto [v, err] = ParseTimestamp(std::string_view(data_).substr(c->offset, c->length));
  if (err) return columnError(names_, column, err.Text());
  dst = v;
  return {};
}

Error Rows::ScanColumn(std::size_t column, std::int64_t& dst) const {
  if (CellAt(column) == nullptr) return columnError(names_, column, "NULL cannot be read as int64");
  std::optional<std::int64_t> v;
  if (Error err = ScanColumn(column, v)) return err;
  dst = *v;
  return {};
}

Error Rows::ScanColumn(std::size_t column, std::string& dst) const {
  const Cell* c = CellAt(column);
  if (c == nullptr) return columnError(names_, column, "NULL cannot be read as text");
  dst.assign(std::string_view(data_).substr(c->offset, c->length));
  return {};
}

Error Rows::ScanColumn(std::size_t column, Time& dst) const {
  if (CellAt(column) == nullptr) return columnError(names_, column, "NULL cannot be read as a time");
  std::optional<Time> v;
  if (Error err = ScanColumn(column, v)) return err;
  dst = *v;
  return {};
}

}  // namespace web::pgclient
