// The C++ part of the dbfio package: tables decoded through the batch
// decoder into numpy arrays, the command's info and import run in-process.
//
// The Python layer (dbfio/__init__.py) turns what this returns into pandas
// columns. Everything the library reports becomes a Failure, which the
// translator raises as the package's exception of that status code; nothing
// else escapes a call (pybind11 turns std::bad_alloc into MemoryError).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/cli.h"
#include "cli/common.h"
#include "dbf/version.h"
#include "family/family.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "scan/scan.h"
#include "value/value.h"

namespace py = pybind11;

namespace {

// A failure the Python layer raises as dbfio.Error or one of its subclasses.
struct Failure {
  Failure() = default;
  Failure(std::int16_t code, std::string message) : Code(code), Message(std::move(message)) {}
  std::int16_t Code = 0;
  std::string Message;
  std::int64_t Record = 0;  // 0 when no record is concerned
  std::string Field;
  std::string Reason;
  std::string Raw;
  bool Invalid = false;  // an invalid value stopped the read
};

std::string OneLine(std::string text) {
  if (text.rfind("dbf: ", 0) == 0) text.erase(0, 5);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string SinkText(DbfSink& sink) {
  DbfSinkFinish(sink);
  return sink.Memory;
}

// Why OpenSource refused a table: it writes the message; the code comes from
// the same steps on a scratch handle (a table it could open gave the code page
// as the reason).
Failure OpenFailure(const std::string& file, const std::string& message) {
  DbfTable scratch;
  scratch.FileName = file;
  DbfOpen(scratch);
  std::int16_t code = DbfError;
  if (dbf::platform::FileIsOpen(scratch.File)) {
    scratch.State = Opened;  // never stamp a table this only looked at
    DbfClose(scratch);
  }
  Failure failure;
  failure.Code = code != 0 ? code : ErrUnknownCodePage;
  failure.Message = OneLine(message);
  return failure;
}

// How a column's values reach Python.
enum class Shape : std::uint8_t {
  Text,     // object array of str, None for null
  Integer,  // N without decimals: int64 while every value fits, else Decimal
  Float,    // N with decimals, numbers="float": float64, NaN for null
  Decimal,  // N with decimals, numbers="decimal": object array of Decimal
  Date,     // D: datetime64[ns] while every date fits, else datetime.date
  Logical,  // L: bool values and a null mask
  Unknown,  // a type the value layer does not know: every row invalid
  // The family's further types.
  Int32,      // I: int32 values and a null mask (+ is Integer: int64)
  Double,     // B (Visual FoxPro), O: float64, NaN for null
  Timestamp,  // T, @: datetime64[ns] while every value fits, else datetime.datetime
  Binary,     // bytes as stored (Q, G, P, W, binary C/M/V, B memos, unknown types)
};

// The values of one column gathered over the decoded records.
struct Gathered {
  Shape Kind = Shape::Text;
  std::vector<std::uint8_t> Null;
  std::vector<std::int64_t> Int64;
  std::vector<double> Double;
  std::vector<PyObject*> Objects;  // owned references
  // Integer: rows whose value is a whole number beyond 64 bits, or a number
  // with a fraction in a field without decimals: their exact text.
  std::unordered_map<std::size_t, std::string> Wide;
  // Arrow: the exact text of numbers with decimals (read_columns only).
  std::vector<std::string> Exact;
  std::int64_t Nulled = 0;  // invalid values read as null
  void Reserve(std::size_t rows) {
    Null.reserve(rows);
    if (Kind == Shape::Integer || Kind == Shape::Date || Kind == Shape::Logical ||
        Kind == Shape::Int32 || Kind == Shape::Timestamp) {
      Int64.reserve(rows);
    } else if (Kind == Shape::Float || Kind == Shape::Double) {
      Double.reserve(rows);
    } else {
      Objects.reserve(rows);
    }
  }
  ~Gathered() {
    for (PyObject* object : Objects) Py_XDECREF(object);
  }
};

// Repeated texts become one str object: tables repeat names, cities and
// codes, and one object per distinct text saves both time and memory. An
// open-addressed table of the texts' bytes; a column whose texts rarely
// repeat stops using it.
struct TextCache {
  static constexpr std::size_t MaxLength = 64;
  static constexpr std::size_t Slots = 8192;  // a power of two
  static constexpr std::size_t MostEntries = Slots / 2;
  struct Slot {
    std::uint64_t Hash = 0;
    std::uint32_t Start = 0;  // in Bytes
    std::uint32_t Size = 0;
    PyObject* Text = nullptr;  // owned reference; nullptr: empty slot
  };
  std::vector<Slot> Table = std::vector<Slot>(Slots);
  std::string Bytes;
  std::size_t Entries = 0;
  std::uint64_t Looks = 0;
  std::uint64_t Hits = 0;
  bool Off = false;

  ~TextCache() {
    for (Slot& slot : Table) Py_XDECREF(slot.Text);
  }

  static std::uint64_t HashOf(const char* bytes, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ULL ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      hash = (hash ^ word) * 0x100000001b3ULL;
      hash ^= hash >> 29;
    }
    for (; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
    return hash ^ (hash >> 32);
  }

  // A new reference to the str of the UTF-8 bytes; nullptr with a Python
  // error set when the interpreter refuses.
  PyObject* Get(const char* bytes, std::size_t size) {
    // The interpreter's one empty str (and an empty arena may have no data).
    if (size == 0) return PyUnicode_FromStringAndSize("", 0);
    if (Off || size > MaxLength) {
      return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), "strict");
    }
    ++Looks;
    std::uint64_t hash = HashOf(bytes, size);
    std::size_t at = static_cast<std::size_t>(hash) & (Slots - 1);
    while (Table[at].Text != nullptr) {
      const Slot& slot = Table[at];
      if (slot.Hash == hash && slot.Size == size &&
          std::memcmp(Bytes.data() + slot.Start, bytes, size) == 0) {
        ++Hits;
        Py_INCREF(slot.Text);
        return slot.Text;
      }
      at = (at + 1) & (Slots - 1);
    }
    PyObject* text = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), "strict");
    if (text == nullptr) return nullptr;
    if (Entries < MostEntries) {
      Slot& slot = Table[at];
      slot.Hash = hash;
      slot.Start = static_cast<std::uint32_t>(Bytes.size());
      slot.Size = static_cast<std::uint32_t>(size);
      Bytes.append(bytes, size);
      Py_INCREF(text);
      slot.Text = text;
      ++Entries;
    } else if (Hits * 2 < Looks) {
      Off = true;  // full, and most texts were new: the lookups cost more than they save
    }
    return text;
  }
};

enum class DeletedMode : std::uint8_t { Skip, Keep, Only };

struct ReadRequest {
  std::vector<int> Fields;  // indexes into the table's fields, in output order
  std::int32_t First = 1;   // first record (from 1)
  std::int32_t Count = 0;   // records from First on (fewer at the table's end)
  DeletedMode Deleted = DeletedMode::Skip;
  bool InvalidAsNull = false;
  bool DecimalNumbers = false;
  bool ExactNumbers = false;  // keep the exact text of numbers with decimals
  int Threads = 0;            // 0: as many as pay
};

// Records per decode of one batch: big enough that a call costs nothing per
// row, small enough that the blocks of every thread stay in the caches.
constexpr std::int32_t kRowsPerBatch = 16384;
constexpr int kMostThreads = 8;

class Table {
 public:
  Table(const std::string& file, const std::string& encoding) {
    DbfSink err;
    if (dbf::cli::OpenSource(source_, file, encoding, err) != DbfExitOk) {
      throw OpenFailure(file, SinkText(err));
    }
    open_ = true;
  }
  ~Table() { Close(); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void Close() {
    if (open_) dbf::cli::CloseSource(source_);
    open_ = false;
  }
  // Close from Python: waits for a read of another thread to end first.
  void CloseWhenIdle() {
    std::unique_lock<std::mutex> lock(busy_, std::defer_lock);
    {
      py::gil_scoped_release release;
      lock.lock();
    }
    Close();
  }

  std::int32_t Records() const { return RecordsHandle().RecordCount; }

  // The column names of every field, as Read gives them.
  std::vector<std::string> Names(bool keepDeleted) const {
    std::vector<std::string> renamed;
    std::vector<std::string> reserved;
    if (keepDeleted) reserved.emplace_back("_deleted");
    return dbf::cli::UniqueNames(source_.Names, reserved, renamed);
  }

  py::list Fields() const {
    py::list fields;
    for (std::size_t i = 0; i < source_.Names.size(); ++i) {
      py::dict entry;
      entry["name"] = py::str(source_.Names[i]);
      // The type byte as one character (a family table may hold any byte).
      entry["type"] = py::reinterpret_steal<py::str>(
          PyUnicode_FromOrdinal(static_cast<unsigned char>(TypeOf(i))));
      if (source_.Family) {
        const DbfFamilyField& field = FamilyField(i);
        entry["length"] = field.Length;
        entry["decimals"] = field.Decimals;
      } else {
        entry["length"] = source_.Table.Fields[i].Length;
        entry["decimals"] = source_.Table.Fields[i].Decimals;
      }
      fields.append(entry);
    }
    return fields;
  }

  // Decodes the records the request names into (rows, [(name, entry)...],
  // ["OLD as NEW" for each renamed field]),
  // one (name, entry) per field,
  // entry = (shape, values, null mask or None, invalid values read as null,
  // extra), _deleted first when kept. Raises on the first invalid
  // value unless they are read as null, on a record the file cuts short, and
  // on any read failure.
  py::tuple Read(const ReadRequest& request);

 private:
  [[noreturn]] void RaiseInvalid(const DbfScanBlock& block, const std::vector<int>& fields,
                                 const std::vector<std::string>& names) const;

  // The handle that holds the records (the family's for a family table).
  const DbfTable& RecordsHandle() const {
    return source_.Family ? source_.FamilyTable.Table : source_.Table;
  }
  // Column i (an index into Names: a family table's _NullFlags is none).
  const DbfFamilyField& FamilyField(std::size_t i) const {
    return source_.FamilyTable.Fields[static_cast<std::size_t>(source_.Columns[i])];
  }
  char TypeOf(std::size_t i) const {
    return source_.Family ? FamilyField(i).Type : source_.Table.Fields[i].Type;
  }
  std::uint8_t DecimalsOf(std::size_t i) const {
    return source_.Family ? FamilyField(i).Decimals : source_.Table.Fields[i].Decimals;
  }
  bool IsMemo(std::size_t i) const {
    return source_.Family ? DbfFamilyIsMemoType(source_.FamilyTable.Version, TypeOf(i))
                          : TypeOf(i) == 'M';
  }

  void CheckOpen() const {
    if (!open_) throw Failure{dbf::platform::IoFileNotOpen, "the table is closed"};
  }

  dbf::cli::Source source_;
  bool open_ = false;
  // One read at a time through the handle. Taken with the GIL released, so
  // that a thread waiting for it never holds up the one that reads.
  std::mutex busy_;
};

// A number's shape: whole numbers without decimals, currency (Y, four
// decimals whatever the descriptor says) and the rest by numbers=.
Shape NumberShape(char type, std::uint8_t decimals, bool decimalNumbers) {
  if (decimals == 0 && type != 'Y') return Shape::Integer;
  return decimalNumbers ? Shape::Decimal : Shape::Float;
}

Shape ShapeOf(const DbfBatchColumn& column, char type, std::uint8_t decimals, bool decimalNumbers) {
  switch (column.Kind) {
    case DbfColumnKind::Text:
    case DbfColumnKind::Memo:
      return Shape::Text;
    case DbfColumnKind::Number:
      return NumberShape(type, decimals, decimalNumbers);
    case DbfColumnKind::Date:
      return Shape::Date;
    case DbfColumnKind::Logical:
      return Shape::Logical;
    case DbfColumnKind::Unknown:
      return Shape::Unknown;
    case DbfColumnKind::Family:
      break;
  }
  switch (column.Value) {
    case DbfValueKind::Integer:
      return type == 'I' ? Shape::Int32 : Shape::Integer;
    case DbfValueKind::Double:
      return Shape::Double;
    case DbfValueKind::Number:
      return NumberShape(type, decimals, decimalNumbers);
    case DbfValueKind::Timestamp:
      return Shape::Timestamp;
    case DbfValueKind::Date:
      return Shape::Date;
    case DbfValueKind::Logical:
      return Shape::Logical;
    case DbfValueKind::Binary:
      return Shape::Binary;
    default:
      return Shape::Text;
  }
}

std::uint8_t OutputsOf(Shape shape, bool exact) {
  switch (shape) {
    case Shape::Text:
    case Shape::Decimal:
    case Shape::Binary:
      return DbfOutText;
    case Shape::Integer:
    case Shape::Date:
    case Shape::Logical:
    case Shape::Int32:
    case Shape::Timestamp:
      return DbfOutInt64;
    case Shape::Float:
      return exact ? static_cast<std::uint8_t>(DbfOutDouble | DbfOutText) : DbfOutDouble;
    case Shape::Double:
      return DbfOutDouble;
    case Shape::Unknown:
      break;
  }
  return DbfOutText;
}

PyObject* NewDecimal(py::handle decimalType, std::string_view text) {
  py::str value(text.data(), text.size());
  return decimalType(value).release().ptr();
}

// Days since 1970-01-01 that datetime64[ns] holds (1677-09-22 to 2262-04-11).
constexpr std::int64_t kFirstNanosecondDay = -106751;
constexpr std::int64_t kLastNanosecondDay = 106751;
constexpr std::int64_t kNanosecondsPerDay = 86400LL * 1000 * 1000 * 1000;
// The proleptic Gregorian ordinal (day 1 = 0001-01-01) of 1970-01-01.
constexpr std::int64_t kUnixOrdinal = 719163;
// Milliseconds since 1970 that datetime64[ns] holds.
constexpr std::int64_t kNanosecondsPerMillisecond = std::int64_t{1000} * 1000;
constexpr std::int64_t kLastNanosecondMillisecond = INT64_MAX / kNanosecondsPerMillisecond;
constexpr std::int64_t kMillisecondsPerDay = 86400LL * 1000;

template <typename T>
py::array_t<T> ArrayOf(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
  return array;
}

py::array BoolArray(const std::vector<std::uint8_t>& values) {
  py::array array(py::dtype("bool"),
                  std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())});
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size());
  return array;
}

// An object array that takes over the references in objects.
py::array ObjectArray(std::vector<PyObject*>& objects) {
  py::array array(py::dtype("O"),
                  std::vector<py::ssize_t>{static_cast<py::ssize_t>(objects.size())});
  auto** slots = static_cast<PyObject**>(array.mutable_data());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Py_XDECREF(slots[i]);
    slots[i] = objects[i];
    objects[i] = nullptr;
  }
  objects.clear();
  return array;
}

// Arrow's decimal128 of an exact canonical text at scale: little-endian low
// and high 64-bit words; false when the value needs more than 38 digits or
// more fraction digits than scale.
bool Decimal128(std::string_view text, int scale, std::uint64_t& low, std::uint64_t& high,
                int& digitCount) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::size_t point = text.find('.');
  std::string_view integer = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.size() > static_cast<std::size_t>(scale)) return false;
  unsigned __int128 value = 0;
  int digits = 0;
  auto push = [&](char c) {
    if (value != 0 || c != '0') ++digits;
    value = value * 10 + static_cast<unsigned>(c - '0');
  };
  for (char c : integer) push(c);
  for (char c : fraction) push(c);
  for (std::size_t i = fraction.size(); i < static_cast<std::size_t>(scale); ++i) push('0');
  if (digits > 38) return false;
  digitCount = std::max(digitCount, digits);
  if (negative) value = ~value + 1;
  low = static_cast<std::uint64_t>(value);
  high = static_cast<std::uint64_t>(value >> 64);
  return true;
}

// Raises InvalidValue for the value that stopped the scan (the first
// invalid one among the kept rows, in record order and then column order, as
// the command's export stops at it).
void Table::RaiseInvalid(const DbfScanBlock& block, const std::vector<int>& fields,
                         const std::vector<std::string>& names) const {
  const auto c = static_cast<std::size_t>(block.Stop.Column);
  const DbfValue& value = block.StopValue;
  Failure failure;
  failure.Code = value.Code != 0
                     ? value.Code
                     : block.Batch->Columns[c].Code[static_cast<std::size_t>(block.Stop.Row)];
  failure.Invalid = true;
  failure.Record = static_cast<std::int64_t>(block.First) + block.Stop.Row;
  failure.Field = names[static_cast<std::size_t>(fields[c])];
  failure.Reason = value.Reason.empty() ? dbf::cli::StatusText(failure.Code) : value.Reason;
  failure.Raw.assign(value.Raw.data(), value.Raw.size());
  // The command's message (an empty name leaves the field out).
  failure.Message = "record " + std::to_string(failure.Record) +
                    (failure.Field.empty() ? "" : ", field " + failure.Field) +
                    ": invalid value: " + dbf::cli::InvalidReason(source_, fields[c], value);
  throw failure;
}

// Appends the kept rows of column c of the batch to out; invalid rows are
// null here (the caller raised already when they must not be).
void Gather(const DbfBatch& batch, std::size_t c, const std::vector<std::int32_t>& kept,
            Gathered& out, TextCache& cache, py::handle decimalType, bool exact, DbfValue& value) {
  const DbfBatchColumn& column = batch.Columns[c];
  const bool invalid = column.InvalidCount > 0;
  auto nullAt = [&](std::size_t row) {
    bool bad = invalid && column.Invalid[row] != 0;
    if (bad) ++out.Nulled;
    return column.Null[row] != 0 || bad;
  };
  switch (out.Kind) {
    case Shape::Text:
    case Shape::Decimal:
    case Shape::Unknown:
    case Shape::Binary:
      for (std::int32_t i : kept) {
        auto row = static_cast<std::size_t>(i);
        bool null = nullAt(row);
        out.Null.push_back(null ? 1 : 0);
        if (null) {
          Py_INCREF(Py_None);
          out.Objects.push_back(Py_None);
          continue;
        }
        const char* bytes = column.Bytes.data() + column.Offsets[row];
        auto size = static_cast<std::size_t>(column.Offsets[row + 1] - column.Offsets[row]);
        PyObject* object = out.Kind == Shape::Decimal
                               ? NewDecimal(decimalType, std::string_view(bytes, size))
                           : out.Kind == Shape::Binary
                               ? PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(size))
                               : cache.Get(bytes, size);
        if (object == nullptr) throw py::error_already_set();
        out.Objects.push_back(object);
      }
      return;
    case Shape::Integer:
      for (std::int32_t i : kept) {
        auto row = static_cast<std::size_t>(i);
        bool null = nullAt(row);
        out.Null.push_back(null ? 1 : 0);
        out.Int64.push_back(null ? 0 : column.Int64[row]);
        if (!null && column.Fits[row] == 0) {
          DbfBatchReason(batch, c, i, value);
          out.Wide.emplace(out.Null.size() - 1, DbfDecimalText(value.Number));
        }
      }
      return;
    case Shape::Double:
      for (std::int32_t i : kept) {
        auto row = static_cast<std::size_t>(i);
        bool null = nullAt(row);
        out.Null.push_back(null ? 1 : 0);
        out.Double.push_back(null ? 0.0 : column.Double[row]);
      }
      return;
    case Shape::Float:
      for (std::int32_t i : kept) {
        auto row = static_cast<std::size_t>(i);
        bool null = nullAt(row);
        out.Null.push_back(null ? 1 : 0);
        out.Double.push_back(null ? 0.0 : column.Double[row]);
        if (exact) {
          out.Exact.emplace_back(
              null ? std::string()
                   : std::string(
                         column.Bytes.data() + column.Offsets[row],
                         static_cast<std::size_t>(column.Offsets[row + 1] - column.Offsets[row])));
        }
      }
      return;
    case Shape::Date:
    case Shape::Logical:
    case Shape::Int32:
    case Shape::Timestamp:
      for (std::int32_t i : kept) {
        auto row = static_cast<std::size_t>(i);
        bool null = nullAt(row);
        out.Null.push_back(null ? 1 : 0);
        out.Int64.push_back(null ? 0 : column.Int64[row]);
      }
      return;
  }
}

py::tuple Table::Read(const ReadRequest& request) {
  std::unique_lock<std::mutex> lock(busy_, std::defer_lock);
  {
    py::gil_scoped_release release;
    lock.lock();
  }
  CheckOpen();
  DbfTable& table = dbf::cli::Records(source_);
  const std::size_t columns = request.Fields.size();
  // Column names differ as export's JSON keys do: a repeated name (compared
  // without regard to case) gets _2, _3, ..., and _deleted is kept free.
  std::vector<std::string> renamed;
  std::vector<std::string> reserved;
  if (request.Deleted == DeletedMode::Keep) reserved.emplace_back("_deleted");
  const std::vector<std::string> names = dbf::cli::UniqueNames(source_.Names, reserved, renamed);
  const std::size_t length = table.RecordLength;
  std::int32_t first = std::max<std::int32_t>(request.First, 1);
  std::int64_t last = std::min<std::int64_t>(
      static_cast<std::int64_t>(first) + std::max<std::int32_t>(request.Count, 0) - 1,
      table.RecordCount);
  std::int64_t total = last >= first ? last - first + 1 : 0;

  bool memo = false;
  for (int field : request.Fields) {
    if (field < 0 || static_cast<std::size_t>(field) >= source_.Names.size()) {
      throw Failure{ErrNoSuchField, "no field " + std::to_string(field) + " in the table"};
    }
    if (IsMemo(static_cast<std::size_t>(field))) memo = true;
  }
  // The library's scan decodes blocks on its threads while the interpreter's
  // thread turns the block before into Python objects; one thread already
  // keeps that going beside the interpreter, and one block needs none.
  int threads =
      request.Threads > 0 ? request.Threads : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, kMostThreads);
  if (total < 4 * static_cast<std::int64_t>(kRowsPerBatch)) threads = 1;
  if (total <= static_cast<std::int64_t>(kRowsPerBatch)) threads = 0;

  // A family table's columns are its fields but the hidden _NullFlags.
  DbfBatch model;
  auto prepare = [this, &model] {
    if (source_.Family) {
      DbfFamilyBatchPrepare(model, source_.FamilyTable, source_.CodePage);
    } else {
      DbfBatchPrepare(model, source_.Table, source_.CodePage);
    }
    if (DbfError != 0) throw Failure{DbfError, std::string(DbfStatusText(DbfError))};
  };
  for (int field : request.Fields) {
    DbfBatchAddColumn(model,
                      source_.Family ? source_.Columns[static_cast<std::size_t>(field)] : field);
  }
  // Kinds first, then the outputs each kind needs.
  prepare();
  // Room for the rows the file holds, whatever its header counts.
  std::int64_t fileSize = 0;
  std::int64_t inFile = total;
  if (length > 0 && dbf::platform::FileSize(table.File, fileSize) == 0) {
    std::int64_t after =
        (fileSize - table.HeaderLength) / static_cast<std::int64_t>(length) - (first - 1);
    inFile = std::clamp<std::int64_t>(after, 0, total);
  }
  std::vector<Gathered> gathered(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    auto f = static_cast<std::size_t>(request.Fields[c]);
    gathered[c].Kind = ShapeOf(model.Columns[c], TypeOf(f), DecimalsOf(f), request.DecimalNumbers);
    gathered[c].Reserve(static_cast<std::size_t>(inFile));
    model.Columns[c].Outputs = OutputsOf(gathered[c].Kind, request.ExactNumbers);
  }
  prepare();
  // The scan gives each of its threads a copy of the memo file's handle.
  if (memo && source_.Family) {
    DbfFamilyUseInBatch(model, source_.FamilyTable);
  } else if (memo) {
    DbfMemoUseInBatch(model, source_.Memo);
  }

  py::object decimalType = py::module_::import("decimal").attr("Decimal");
  std::vector<TextCache> caches(columns);
  std::vector<std::uint8_t> deletedColumn;
  DbfValue value;
  std::vector<std::int32_t> kept;
  std::size_t rows = 0;  // rows kept in all

  DbfScanOptions options;
  options.First = first;
  options.Count = static_cast<std::int32_t>(total);
  options.Threads = threads;
  options.BlockRecords = static_cast<std::size_t>(kRowsPerBatch);
  options.StopAtInvalid = !request.InvalidAsNull;
  options.StopRows = request.Deleted == DeletedMode::Skip   ? DbfScanRows::Live
                     : request.Deleted == DeletedMode::Only ? DbfScanRows::Deleted
                                                            : DbfScanRows::All;
  DbfScan scan;
  // The workers are joined without the GIL however the read ends.
  struct Close {
    DbfScan& Scan;
    ~Close() {
      try {
        py::gil_scoped_release release;
        DbfScanClose(Scan);
      } catch (...) {
        DbfScanClose(Scan);
      }
    }
  } close{scan};
  {
    py::gil_scoped_release release;
    if (source_.Family) {
      DbfScanOpenFamily(scan, source_.FamilyTable, model, options);
    } else {
      DbfScanOpen(scan, table, model, options, memo ? &source_.Memo : nullptr);
    }
  }
  if (DbfError != 0) throw Failure{DbfError, std::string(DbfStatusText(DbfError))};
  for (;;) {
    bool more = false;
    {
      py::gil_scoped_release release;
      more = DbfScanNext(scan);
    }
    if (!more) break;
    // Ctrl+C stops a long read between blocks.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const DbfBatch& batch = *scan.Block.Batch;
    if (scan.Block.Stop.Row >= 0) RaiseInvalid(scan.Block, request.Fields, names);
    kept.clear();
    for (std::int32_t i = 0; i < batch.Rows; ++i) {
      bool deleted = batch.Deleted[static_cast<std::size_t>(i)] != 0;
      if ((request.Deleted == DeletedMode::Skip && deleted) ||
          (request.Deleted == DeletedMode::Only && !deleted)) {
        continue;
      }
      kept.push_back(i);
      ++rows;
      if (request.Deleted == DeletedMode::Keep) deletedColumn.push_back(deleted ? 1 : 0);
    }
    for (std::size_t c = 0; c < columns; ++c) {
      Gather(batch, c, kept, gathered[c], caches[c], decimalType, request.ExactNumbers, value);
    }
  }
  if (DbfError == dbf::platform::IoNoMemory) throw std::bad_alloc();
  if (DbfError != 0) {
    throw Failure{DbfError, "record " + std::to_string(scan.FailedRecord) + ": " +
                                dbf::cli::StatusText(DbfError)};
  }

  py::list result;
  py::object date = py::module_::import("datetime").attr("date");
  if (request.Deleted == DeletedMode::Keep) {
    result.append(py::make_tuple("_deleted",
                                 py::make_tuple("bool", BoolArray(deletedColumn), py::none(), 0)));
  }
  for (std::size_t c = 0; c < columns; ++c) {
    Gathered& out = gathered[c];
    const std::string& name = names[static_cast<std::size_t>(request.Fields[c])];
    const auto f = static_cast<std::size_t>(request.Fields[c]);
    py::array mask = BoolArray(out.Null);
    py::object entry;
    switch (out.Kind) {
      case Shape::Text:
      case Shape::Unknown:
        entry = py::make_tuple("text", ObjectArray(out.Objects), mask, out.Nulled);
        break;
      case Shape::Binary:
        entry = py::make_tuple("bytes", ObjectArray(out.Objects), mask, out.Nulled);
        break;
      case Shape::Double:
        entry = py::make_tuple("float", ArrayOf(out.Double), mask, out.Nulled, py::none());
        break;
      case Shape::Int32: {
        // The reader keeps I values within 32 bits.
        std::vector<std::int32_t> values(out.Int64.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = static_cast<std::int32_t>(out.Int64[i]);
        }
        entry = py::make_tuple("int", ArrayOf(values), mask, out.Nulled);
        break;
      }
      case Shape::Timestamp: {
        // Milliseconds since 1970; nulls become NaT in the Python layer.
        bool fits = true;
        for (std::size_t i = 0; i < out.Int64.size(); ++i) {
          if (out.Null[i] == 0 && (out.Int64[i] < -kLastNanosecondMillisecond ||
                                   out.Int64[i] > kLastNanosecondMillisecond)) {
            fits = false;
            break;
          }
        }
        if (fits) {
          std::vector<std::int64_t> nanoseconds(out.Int64.size());
          for (std::size_t i = 0; i < out.Int64.size(); ++i) {
            nanoseconds[i] = out.Int64[i] * kNanosecondsPerMillisecond;
          }
          entry = py::make_tuple("timestamp", ArrayOf(nanoseconds), mask, out.Nulled,
                                 ArrayOf(out.Int64));
          break;
        }
        py::object datetime = py::module_::import("datetime").attr("datetime");
        std::vector<PyObject*> objects;
        objects.reserve(out.Int64.size());
        try {
          for (std::size_t i = 0; i < out.Int64.size(); ++i) {
            if (out.Null[i] != 0) {
              Py_INCREF(Py_None);
              objects.push_back(Py_None);
              continue;
            }
            std::int64_t ms = out.Int64[i];
            std::int64_t day = ms >= 0 ? ms / kMillisecondsPerDay
                                       : -((-ms + kMillisecondsPerDay - 1) / kMillisecondsPerDay);
            std::int64_t rest = ms - day * kMillisecondsPerDay;
            py::object at = datetime.attr("fromordinal")(day + kUnixOrdinal);
            objects.push_back(at.attr("replace")(py::arg("hour") = rest / 3600000,
                                                 py::arg("minute") = rest / 60000 % 60,
                                                 py::arg("second") = rest / 1000 % 60,
                                                 py::arg("microsecond") = rest % 1000 * 1000)
                                  .release()
                                  .ptr());
          }
        } catch (...) {
          for (PyObject* object : objects) Py_XDECREF(object);
          throw;
        }
        entry = py::make_tuple("timestampobject", ObjectArray(objects), mask, out.Nulled,
                               ArrayOf(out.Int64));
        break;
      }
      case Shape::Decimal:
        entry = py::make_tuple("decimal", ObjectArray(out.Objects), mask, out.Nulled);
        break;
      case Shape::Float: {
        py::object exact = py::none();
        if (request.ExactNumbers) {
          // Arrow's decimal128 at the field's scale, or at the larger scale a
          // value holds: no value is cut.
          // Currency holds four decimals whatever its descriptor says.
          int scale = TypeOf(f) == 'Y' ? std::max<int>(4, DecimalsOf(f)) : DecimalsOf(f);
          for (const std::string& text : out.Exact) {
            std::size_t point = text.find('.');
            if (point == std::string::npos) continue;
            std::size_t end = text.find_last_not_of('0');
            scale = std::max(scale, static_cast<int>(end > point ? end - point : 0));
          }
          py::array_t<std::uint64_t> words(
              {static_cast<py::ssize_t>(out.Exact.size()), static_cast<py::ssize_t>(2)});
          std::uint64_t* data = words.mutable_data();
          bool fits = true;
          int digits = 1;
          for (std::size_t i = 0; i < out.Exact.size(); ++i) {
            data[2 * i] = data[2 * i + 1] = 0;
            if (out.Null[i] == 0 &&
                !Decimal128(out.Exact[i], scale, data[2 * i], data[2 * i + 1], digits)) {
              fits = false;
            }
          }
          exact = fits ? py::object(py::make_tuple(words, scale, digits)) : py::none();
        }
        entry = py::make_tuple("float", ArrayOf(out.Double), mask, out.Nulled, exact);
        break;
      }
      case Shape::Integer:
        if (out.Wide.empty()) {
          entry = py::make_tuple("int", ArrayOf(out.Int64), mask, out.Nulled);
        } else {
          // Some value is beyond 64 bits (or has a fraction): Decimal for all.
          std::vector<PyObject*> objects;
          objects.reserve(out.Int64.size());
          try {
            for (std::size_t i = 0; i < out.Int64.size(); ++i) {
              if (out.Null[i] != 0) {
                Py_INCREF(Py_None);
                objects.push_back(Py_None);
              } else {
                auto wide = out.Wide.find(i);
                objects.push_back(NewDecimal(decimalType, wide != out.Wide.end()
                                                              ? wide->second
                                                              : std::to_string(out.Int64[i])));
              }
            }
          } catch (...) {
            for (PyObject* object : objects) Py_XDECREF(object);
            throw;
          }
          entry = py::make_tuple("decimal", ObjectArray(objects), mask, out.Nulled);
        }
        break;
      case Shape::Date: {
        bool fits = true;
        for (std::size_t i = 0; i < out.Int64.size(); ++i) {
          if (out.Null[i] == 0 &&
              (out.Int64[i] < kFirstNanosecondDay || out.Int64[i] > kLastNanosecondDay)) {
            fits = false;
            break;
          }
        }
        if (fits) {
          // Nulls become NaT (the smallest int64) in the Python layer.
          std::vector<std::int64_t> nanoseconds(out.Int64.size());
          for (std::size_t i = 0; i < out.Int64.size(); ++i) {
            nanoseconds[i] = out.Int64[i] * kNanosecondsPerDay;
          }
          entry =
              py::make_tuple("date", ArrayOf(nanoseconds), mask, out.Nulled, ArrayOf(out.Int64));
        } else {
          std::vector<PyObject*> objects;
          objects.reserve(out.Int64.size());
          try {
            for (std::size_t i = 0; i < out.Int64.size(); ++i) {
              if (out.Null[i] != 0) {
                Py_INCREF(Py_None);
                objects.push_back(Py_None);
              } else {
                objects.push_back(
                    date.attr("fromordinal")(out.Int64[i] + kUnixOrdinal).release().ptr());
              }
            }
          } catch (...) {
            for (PyObject* object : objects) Py_XDECREF(object);
            throw;
          }
          entry = py::make_tuple("dateobject", ObjectArray(objects), mask, out.Nulled,
                                 ArrayOf(out.Int64));
        }
        break;
      }
      case Shape::Logical: {
        std::vector<std::uint8_t> values(out.Int64.size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = out.Int64[i] != 0 ? 1 : 0;
        entry = py::make_tuple("bool", BoolArray(values), mask, out.Nulled);
        break;
      }
    }
    result.append(py::make_tuple(py::str(name), entry));
  }
  return py::make_tuple(rows, result, renamed);
}

// dbf info --json, through the command's own code.
std::string InfoJson(const std::string& file, const std::string& encoding) {
  DbfInfoOptions options;
  options.File = file;
  options.Encoding = encoding;
  options.Json = true;
  DbfSink out;
  DbfSink err;
  int status = 0;
  {
    py::gil_scoped_release release;
    status = DbfInfo(options, out, err);
  }
  if (status != DbfExitOk) throw OpenFailure(file, SinkText(err));
  return SinkText(out);
}

// dbf import of CSV text held in memory: the table OUT is written whole or
// not at all, by the command's rules.
void ImportCsv(const std::string& schema, const std::string& encoding, const std::string& out,
               const std::string& csv) {
  DbfImportOptions options;
  options.Schema = schema;
  options.Encoding = encoding;
  options.Out = out;
  DbfCsvReader reader;
  reader.Descriptor = -1;
  reader.Input = csv;
  DbfSink err;
  int status = 0;
  {
    py::gil_scoped_release release;
    status = DbfImport(options, reader, err);
  }
  if (status != DbfExitOk) {
    std::string message = OneLine(SinkText(err));
    // The CSV is this package's own: its lines are the DataFrame's rows.
    const std::string input = "standard input";
    if (message.rfind(input, 0) == 0) message.replace(0, input.size(), "the DataFrame");
    std::int16_t code = status == DbfExitProblem ? ErrInvalidValue : dbf::platform::IoOtherFault;
    throw Failure{code, message};
  }
}

// ---------------------------------------------------------------------------
// The Arrow C stream interface: one struct array of the columns, whose
// buffers are the numpy arrays the Python layer hands over (kept alive until
// the consumer releases what it took). The structures are Arrow's C ABI.
// ---------------------------------------------------------------------------
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};
struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};
constexpr std::int64_t kArrowNullable = 2;

struct ArrowColumn {
  std::string Name;
  std::string Format;
  std::int64_t NullCount = 0;
  std::vector<py::object> Owners;  // the arrays behind Buffers
  std::vector<const void*> Buffers;
};

// The columns of one stream; the last holder to let go drops the arrays,
// with the GIL, from whichever thread the consumer releases on.
struct ArrowTable {
  std::int64_t Rows = 0;
  std::vector<ArrowColumn> Columns;
  ~ArrowTable() {
    try {
      py::gil_scoped_acquire gil;
      for (ArrowColumn& column : Columns) column.Owners.clear();
    } catch (...) {
      // Without the GIL (the interpreter is ending) the arrays are left to it.
      for (ArrowColumn& column : Columns) {
        for (py::object& owner : column.Owners) owner.release();
      }
    }
  }
};
using ArrowShared = std::shared_ptr<ArrowTable>;

struct SchemaPrivate {
  std::string Format;
  std::string Name;
  std::vector<ArrowSchema*> Children;
};

void ReleaseSchema(ArrowSchema* schema) {
  auto* own = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : own->Children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;
  schema->release = nullptr;
}

void FillSchema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags) {
  auto* own = new SchemaPrivate{std::move(format), std::move(name), {}};
  *out = ArrowSchema{own->Format.c_str(),
                     own->Name.c_str(),
                     nullptr,
                     flags,
                     0,
                     nullptr,
                     nullptr,
                     ReleaseSchema,
                     own};
}

struct ArrayPrivate {
  ArrowShared Table;
  std::vector<const void*> Buffers;
  std::vector<ArrowArray*> Children;
};

void ReleaseArray(ArrowArray* array) {
  auto* own = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : own->Children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;  // may drop the last hold on the numpy arrays
  array->release = nullptr;
}

struct StreamPrivate {
  ArrowShared Table;
  bool Given = false;
  std::string Error;
};

int StreamSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  try {
    FillSchema(out, "+s", "", 0);
    auto* top = static_cast<SchemaPrivate*>(out->private_data);
    for (const ArrowColumn& column : own->Table->Columns) {
      auto* child = new ArrowSchema;
      FillSchema(child, column.Format, column.Name, kArrowNullable);
      top->Children.push_back(child);
    }
    out->n_children = static_cast<std::int64_t>(top->Children.size());
    out->children = top->Children.data();
    return 0;
  } catch (...) {
    own->Error = "no memory for the schema";
    return 12;  // ENOMEM
  }
}

int StreamNext(ArrowArrayStream* stream, ArrowArray* out) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  if (own->Given) {
    *out = ArrowArray{};  // the end: no release
    return 0;
  }
  try {
    auto* top = new ArrayPrivate{own->Table, {nullptr}, {}};
    *out = ArrowArray{own->Table->Rows, 0,  0, 1, 0, top->Buffers.data(), nullptr, nullptr,
                      ReleaseArray,     top};
    for (const ArrowColumn& column : own->Table->Columns) {
      auto* child = new ArrowArray;
      auto* part = new ArrayPrivate{own->Table, column.Buffers, {}};
      *child = ArrowArray{own->Table->Rows,
                          column.NullCount,
                          0,
                          static_cast<std::int64_t>(part->Buffers.size()),
                          0,
                          part->Buffers.data(),
                          nullptr,
                          nullptr,
                          ReleaseArray,
                          part};
      top->Children.push_back(child);
    }
    out->n_children = static_cast<std::int64_t>(top->Children.size());
    out->children = top->Children.data();
    own->Given = true;
    return 0;
  } catch (...) {
    own->Error = "no memory for the array";
    return 12;
  }
}

const char* StreamError(ArrowArrayStream* stream) {
  auto* own = static_cast<StreamPrivate*>(stream->private_data);
  return own->Error.empty() ? nullptr : own->Error.c_str();
}

void ReleaseStream(ArrowArrayStream* stream) {
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

// A PyCapsule "arrow_array_stream" over columns: (name, format, null count,
// [buffer arrays or None]) each, the buffers as Arrow lays them out.
py::capsule ArrowStream(std::int64_t rows, const py::list& columns) {
  auto table = std::make_shared<ArrowTable>();
  table->Rows = rows;
  for (py::handle entry : columns) {
    auto item = entry.cast<py::tuple>();
    ArrowColumn column;
    column.Name = item[0].cast<std::string>();
    column.Format = item[1].cast<std::string>();
    column.NullCount = item[2].cast<std::int64_t>();
    for (py::handle buffer : item[3].cast<py::list>()) {
      if (buffer.is_none()) {
        column.Buffers.push_back(nullptr);
        continue;
      }
      // Contiguous, or the consumer would read past the data it was given.
      py::array array = py::array::ensure(buffer, py::array::c_style);
      if (!array) throw py::type_error("an Arrow buffer must be a numpy array");
      column.Buffers.push_back(array.data());
      column.Owners.push_back(std::move(array));
    }
    table->Columns.push_back(std::move(column));
  }
  auto* stream = new ArrowArrayStream{StreamSchema, StreamNext, StreamError, ReleaseStream,
                                      new StreamPrivate{std::move(table), false, {}}};
  return py::capsule(stream, "arrow_array_stream", [](PyObject* capsule) {
    auto* held =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (held == nullptr) return;
    // A consumer that took the stream set its release to null.
    if (held->release != nullptr) held->release(held);
    delete held;
  });
}

}  // namespace

PYBIND11_MODULE(_dbfio, module) {
  module.doc() = "The C++ part of dbfio: tables through the batch decoder.";
  // The translator's signature is pybind11's: it takes the pointer by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const Failure& failure) {
      py::object raise = py::module_::import("dbfio._errors").attr("make");
      py::object error =
          raise(failure.Code, failure.Message, failure.Record, py::str(failure.Field),
                py::str(failure.Reason), py::bytes(failure.Raw), failure.Invalid);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
  py::class_<ReadRequest>(module, "ReadRequest")
      .def(py::init<>())
      .def_readwrite("fields", &ReadRequest::Fields)
      .def_readwrite("first", &ReadRequest::First)
      .def_readwrite("count", &ReadRequest::Count)
      .def_property(
          "deleted", [](const ReadRequest& r) { return static_cast<int>(r.Deleted); },
          [](ReadRequest& r, int mode) {
            r.Deleted = mode == 1   ? DeletedMode::Keep
                        : mode == 2 ? DeletedMode::Only
                                    : DeletedMode::Skip;
          })
      .def_readwrite("invalid_as_null", &ReadRequest::InvalidAsNull)
      .def_readwrite("decimal_numbers", &ReadRequest::DecimalNumbers)
      .def_readwrite("exact_numbers", &ReadRequest::ExactNumbers)
      .def_readwrite("threads", &ReadRequest::Threads);
  py::class_<Table>(module, "Table")
      .def(py::init<const std::string&, const std::string&>(), py::arg("file"),
           py::arg("encoding") = "")
      .def_property_readonly("records", &Table::Records)
      .def_property_readonly("fields", &Table::Fields)
      .def("names", &Table::Names, py::arg("keep_deleted"))
      .def("read", &Table::Read)
      .def("close", &Table::CloseWhenIdle);
  module.def("info_json", &InfoJson, py::arg("file"), py::arg("encoding") = "");
  module.def("import_csv", &ImportCsv, py::arg("schema"), py::arg("encoding"), py::arg("out"),
             py::arg("csv"));
  module.def("arrow_stream", &ArrowStream, py::arg("rows"), py::arg("columns"));
  module.def("parse_schema", [](const std::string& text) {
    std::vector<DbfField> fields;
    std::string problem;
    if (!DbfParseSchema(text, fields, problem)) throw Failure{ErrBadField, "schema: " + problem};
    py::list out;
    for (const DbfField& field : fields) {
      out.append(py::make_tuple(std::string(field.Name.View()), std::string(1, field.Type),
                                field.Length, field.Decimals));
    }
    return out;
  });
  module.def("status_text",
             [](int code) { return dbf::cli::StatusText(static_cast<std::int16_t>(code)); });
  // The library's one list of status codes (platform/codes.def): name ->
  // (number, exception class), from which dbfio._errors takes its codes and
  // the class each one raises.
  py::dict codes;
  for (const DbfStatusCode& code : DbfStatusCodes) {
    codes[py::str(std::string(code.Name))] =
        py::make_tuple(code.Code, std::string(code.PythonClass));
  }
  module.attr("codes") = codes;
  module.attr("__version__") = DBF_VERSION;
}
