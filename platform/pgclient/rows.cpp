/*
 * Keeps a query result as one run of cells, row after row, in chunks that grow as cells arrive,
 * and reads it forward one row at a time. Append fills the chunks, Next moves the current row on
 * and frees the chunks it has left, and ScanColumn and TakeColumn turn one cell of that row into a
 * C++ value. These index without checking, so Next must have returned true and CheckScan must have
 * accepted the column count first.
 */
#include "platform/pgclient/internal/convert.hpp"
#include "platform/pgclient/pgclient.hpp"

#include <algorithm>

namespace web::pgclient {

namespace {

constexpr std::size_t kFirstChunk = 64;
// Above the 256 KiB from which the server's allocator maps a block by itself.
constexpr std::size_t kLastChunk = 8192;

// The cell `at` places after the current row's first, which may lie in a later chunk.
template <class Chunks>
auto& cellIn(Chunks& chunks, std::size_t first, std::size_t at) {
  for (std::size_t k = first;; ++k) {
    if (at < chunks[k].size()) return chunks[k][at];
    at -= chunks[k].size();
  }
}

}  // namespace

void Rows::Append(Cell cell) {
  // A chunk is never pushed past its capacity, so stored cells do not move as more arrive. Chunks
  // hold 64, 128, 256 cells and so on, up to 8192.
  if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
    const std::size_t size =
        chunks_.empty() ? kFirstChunk : std::min(2 * chunks_.back().capacity(), kLastChunk);
    chunks_.emplace_back().reserve(size);
  }
  chunks_.back().push_back(std::move(cell));
}

Rows::Cell& Rows::CurrentCell(std::size_t column) { return cellIn(chunks_, first_, head_ + column); }

bool Rows::Next() {
  // next_ is 0 before the first call and then the 1-based number of the current row, so the first
  // call has no row to leave behind.
  if (next_ > 0 && next_ <= rowCount_) {
    head_ += names_.size();
    // A row may straddle chunks. With 3 columns, row 22 starts at cell 63 of the first 64-cell
    // chunk; the step to row 23 makes head_ 66, which frees that chunk and leaves head_ at 2 in
    // the next.
    while (first_ < chunks_.size() && head_ >= chunks_[first_].size() &&
           chunks_[first_].size() > 0) {
      head_ -= chunks_[first_].size();
      // Swapping with a temporary gives the memory back, which clear() would not.
      std::vector<Cell>().swap(chunks_[first_++]);
    }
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
  const Cell& c = cellIn(chunks_, first_, head_ + column);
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
  // A failed parse leaves dst as it was.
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
  // The optional overload takes NULL as success without a value, so NULL has to be refused here
  // before *v is read.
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

// Empties the cell but leaves its null flag alone, so reading the column again in the same row
// gives an empty string.
Error Rows::TakeColumn(std::size_t column, std::string& dst) {
  if (CellAt(column) == nullptr) return columnError(names_, column, "NULL cannot be read as text");
  dst = std::move(CurrentCell(column).value);
  std::string().swap(CurrentCell(column).value);  // whatever dst held goes, not into the cell
  return {};
}

Error Rows::TakeColumn(std::size_t column, std::optional<std::string>& dst) {
  if (CellAt(column) == nullptr) {
    dst.reset();
    return {};
  }
  dst.emplace(std::move(CurrentCell(column).value));
  std::string().swap(CurrentCell(column).value);  // whatever dst held goes, not into the cell
  return {};
}

}  // namespace web::pgclient
