// Partial results held as compact tables instead of trees of nodes: a
// table's attributes once, each record only its cells (the column's
// attributes interned once per call, the value's text in blocks of the
// table's own). They stand for the response / table / record / column
// documents an accessor answers when every column holds text alone (and
// elements beside the tables, held as written), and write out exactly as
// the document model writes the same document.
//
// Made and read on the call's thread, but for the heads, which the readers
// of a statement's answers intern from their own threads at once.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/com/callcontext.h"
#include "platform/com/status.h"

namespace quor::core::compact {

struct Attribute {
  std::string name, value;  // as the parser reads them: references resolved
};

// What a "column" element is but its value: its attributes in order.
struct Head {
  std::vector<Attribute> attributes;
  std::optional<std::string> name, type;  // the "name" and "type" attributes
  std::string open;                       // "<column" and the attributes, written
  // The column holds more than text (an element, a comment): a value is its
  // text, a zero byte, then its content as written.
  bool written = false;
};

// The heads of one call, each once; ids stay valid for the call's life.
// Interning takes the lock; a head is read without it, by an id its reader
// was handed (interned by it, or with the tables it took from another
// thread), since no head ever moves once made.
class Heads {
 public:
  uint32_t Intern(std::vector<Attribute> attributes, bool written = false) QUOR_EXCLUDES(mutex_);
  const Head& operator[](uint32_t id) const {
    const auto [segment, offset] = Place(id);
    return segments_[segment][offset];
  }
  size_t size() const QUOR_EXCLUDES(mutex_);

 private:
  // Segment k holds kFirst << k heads, made when the first of them is.
  static constexpr uint32_t kFirst = 16;
  static constexpr size_t kSegments = 29;  // every id
  static std::pair<size_t, size_t> Place(uint32_t id) {
    const uint64_t q = id / kFirst + 1;
    const auto segment = static_cast<size_t>(std::bit_width(q) - 1);
    return {segment, id - kFirst * ((uint64_t{1} << segment) - 1)};
  }

  mutable Mutex mutex_;
  // Made and filled under mutex_; read without it (above).
  std::array<std::unique_ptr<Head[]>, kSegments> segments_;
  uint32_t size_ QUOR_GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, uint32_t> byOpen_ QUOR_GUARDED_BY(mutex_);
};

struct Cell {
  uint32_t head;
  std::string_view value;  // the text; empty: the column has no content
};

// The text a cell's column holds, which records are matched on.
inline std::string_view TextOf(const Cell& cell, const Heads& heads) {
  if (!heads[cell.head].written) return cell.value;
  return cell.value.substr(0, cell.value.find('\0'));
}

// What a reservation of memory answers: success, or the refusal to pass on.
using Hold = std::function<Status(uint64_t more)>;

// The records of one table, appended one by one, never changed after: each
// the shape it has (its heads in order, once per table) and its values.
class Records {
 public:
  explicit Records(Hold hold) : hold_(std::move(hold)) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  Status Add(std::span<const Cell> cells);
  size_t size() const { return starts_.size(); }
  // The cells of record `i`, into `out` (cleared first).
  void Read(size_t i, std::vector<Cell>& out) const;

 private:
  Hold hold_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, capacity_ = 0;  // of the last block
  // Block number and offset in it (blocks of 1 MiB but for larger records).
  std::vector<uint32_t> starts_;
  std::vector<std::vector<uint32_t>> shapes_;
  std::unordered_map<std::string, uint32_t> shapeIds_;
  std::string encoded_, shapeKey_;  // the record being added
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual Status Record(std::span<const Cell> cells) = 0;
};

class PendingJoin;

// A table: its records held, with the rename a unify rule gave its column
// heads, or the join of two tables still to run. Or another child of a
// response, kept as the document model writes it and written where it
// stood: an element beside the tables (a result code, a caption), or a
// table holding more than records of columns. Such an element pairs with
// another through its records of columns (`ruled`) when its first child is
// a record of columns alone, or it has none; else with nothing. A comment
// or text there is kept so too, but is passed over where elements pair up.
struct Table {
  std::shared_ptr<const std::string> element;  // set: held as written
  bool notElement = false;                     // `element` is a comment or text
  // With `element` that is a table, or that pairs: what a join or a rule
  // reads of it, its records of columns; its attributes are above.
  std::shared_ptr<const Table> ruled;
  bool pairs = false;  // `element` pairs through `ruled`
  // An element that does not pair but starts with a record: the names of the
  // columns that record starts with, which a pair reads before it fails.
  std::shared_ptr<const std::vector<std::optional<std::string>>> leading;
  // Of an element (and its `ruled`): whether it is no "table", and how many
  // children it has, records or not.
  bool notTable = false;
  std::optional<size_t> childNodes;
  std::vector<Attribute> attributes;
  std::shared_ptr<const Records> records;
  // Set where a record holds a named element that is no column: each
  // record's named children, columns or not, which the equivalence join
  // matches records on.
  std::shared_ptr<const Records> named;
  // Head id -> head id after the rename; none: as held.
  std::shared_ptr<const std::vector<uint32_t>> renamed;
  std::shared_ptr<const PendingJoin> pending;

  const std::string* Attr(std::string_view name) const;
  // Records held (0 while the join is still to run).
  size_t size() const { return records ? records->size() : 0; }
  // Its children: the records, or an element's own.
  size_t Children() const { return childNodes.value_or(size()); }
  void Read(size_t i, std::vector<Cell>& out) const;
  void ReadNamed(size_t i, std::vector<Cell>& out) const {
    if (named) named->Read(i, out);
    else Read(i, out);
  }
};

struct Response {
  std::vector<Attribute> attributes;
  std::vector<Table> tables;  // and the other elements, in order
  // Made of answers of shapes that an answer's stream does not take as they
  // come (columns holding more than text, elements that pair as tables,
  // namespace declarations): the result goes out whole.
  bool whole = false;
};

// What writes text out: whole into a string, or in pieces to a sink, each
// ending on a whole tag.
class TextOut {
 public:
  explicit TextOut(std::string& whole) : whole_(&whole) {}
  explicit TextOut(com::ResultSink& sink) : sink_(&sink) {}
  std::string& Buffer() { return whole_ ? *whole_ : buffer_; }
  // Sends what the buffer holds once it is large (always ends on a tag).
  Status MaybeFlush();
  Status Flush();

 private:
  std::string* whole_ = nullptr;
  com::ResultSink* sink_ = nullptr;
  std::string buffer_;
};

// Writes `response` as the document model would write it; pending joins
// run on the way.
Status WriteResponse(const Response& response, const Heads& heads, TextOut& out);
void WriteStartTag(std::string& out, std::string_view name, std::span<const Attribute> attributes);
void WriteRecord(std::string& out, std::span<const Cell> cells, const Heads& heads);
// A held table (or other element), whole.
void WriteTable(std::string& out, const Table& table, const Heads& heads);
// `table`'s records held in a table of its own (a join runs into it).
Result<Table> Materialize(const Table& table, const Hold& hold);

}  // namespace quor::core::compact
