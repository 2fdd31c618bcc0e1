#include "platform/pgclient/internal/convert.hpp"
#include "platform/pgclient/pgclient.hpp"

namespace web::pgclient {

bool Rows::Next() {
  if (next_ > 0 && next_ <= rowCount_) {
    cells_.erase(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(names_.size()));
  }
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
  const Cell& c = cells_[column];
  return c.null ? nullptr : &c;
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
  auto [v, err] = ParseInt64(c->value);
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
  dst.emplace(c->value);
  return {};
}

Error Rows::ScanColumn(std::size_t column, std::optional<Time>& dst) const {
  const Cell* c = CellAt(column);
  if (c == nullptr) {
    dst.reset();
    return {};
  }
  auto [v, err] = ParseTimestamp(c->value);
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
  dst.assign(c->value);
  return {};
}

Error Rows::ScanColumn(std::size_t column, Time& dst) const {
  if (CellAt(column) == nullptr) return columnError(names_, column, "NULL cannot be read as a time");
  std::optional<Time> v;
  if (Error err = ScanColumn(column, v)) return err;
  dst = *v;
  return {};
}

Error Rows::TakeColumn(std::size_t column, std::string& dst) {
  if (CellAt(column) == nullptr) return columnError(names_, column, "NULL cannot be read as text");
  dst = std::move(cells_[column].value);
  std::string().swap(cells_[column].value);  // whatever dst held goes, not into the cell
  return {};
}

Error Rows::TakeColumn(std::size_t column, std::optional<std::string>& dst) {
  if (CellAt(column) == nullptr) {
    dst.reset();
    return {};
  }
  dst.emplace(std::move(cells_[column].value));
  std::string().swap(cells_[column].value);  // whatever dst held goes, not into the cell
  return {};
}

}  // namespace web::pgclient
