// Export's rows: each record of a decoded batch written from its columns in
// the output format, through the same writers that format single values.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"

namespace {

std::string_view NullOf(DbfFormat format) {
  return format == DbfFormat::Jsonl ? "null" : format == DbfFormat::Sql ? "\\N" : "";
}

std::string_view TextOf(const DbfBatchColumn& column, std::size_t row) {
  auto from = static_cast<std::size_t>(column.Offsets[row]);
  auto to = static_cast<std::size_t>(column.Offsets[row + 1]);
  return {column.Bytes.data() + from, to - from};
}

}  // namespace

void DbfRowColumns(DbfBatch& batch, const DbfTable& table, const DbfCodePage& codePage) {
  batch.Columns.clear();
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    DbfBatchAddColumn(batch, static_cast<int>(i),
                      table.Fields[i].Type == 'L' ? DbfOutInt64 : DbfOutText);
  }
  DbfBatchPrepare(batch, table, codePage);
}

void DbfFamilyRowColumns(DbfBatch& batch, const std::vector<int>& columns,
                         const std::vector<DbfFamilyField>& fields,
                         std::vector<std::size_t>& rooms) {
  batch.Columns.clear();
  rooms.clear();
  for (int index : columns) {
    const DbfFamilyField& field = fields[static_cast<std::size_t>(index)];
    DbfBatchAddColumn(batch, index, field.Type == 'L' ? DbfOutInt64 : DbfOutText);
    bool text = field.Type == 'C' || field.Type == 'V';
    rooms.push_back(text ? std::size_t{field.Length} * 3 * 6 + 2 : 260);
  }
}

void DbfRowPrepare(DbfRowPlan& plan, DbfFormat format, const DbfTable& table,
                   std::vector<std::string> before, std::string_view after) {
  // Text escapes to at most six bytes per UTF-8 byte (JSON), and a byte of
  // any code page gives at most three UTF-8 bytes; a number's canonical text
  // needs at most 258.
  std::vector<std::size_t> rooms;
  for (const DbfField& field : table.Fields) {
    rooms.push_back(field.Type == 'C' ? std::size_t{field.Length} * 3 * 6 + 2 : 260);
  }
  DbfRowPrepareRooms(plan, format, rooms, std::move(before), after);
}

void DbfRowPrepareRooms(DbfRowPlan& plan, DbfFormat format, const std::vector<std::size_t>& rooms,
                        std::vector<std::string> before, std::string_view after) {
  plan.Format = format;
  plan.Before = std::move(before);
  plan.Before.resize(rooms.size());
  plan.After = after;
  plan.RecordRoom = plan.After.size() + 16;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    plan.RecordRoom += plan.Before[i].size() + rooms[i];
  }
}

void DbfBase64(DbfSink& sink, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!bytes.empty()) {
    // Pieces of whole triples, so that a long memo needs no room of its size.
    constexpr std::size_t kPiece = std::size_t{3} * 4096;
    std::size_t take = bytes.size() > kPiece ? kPiece : bytes.size();
    char* at = DbfSinkRoom(sink, (take + 2) / 3 * 4);
    char* start = at;
    for (std::size_t i = 0; i < take; i += 3) {
      std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
      if (i + 1 < take) {
        n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
      }
      if (i + 2 < take) n |= static_cast<std::uint8_t>(bytes[i + 2]);
      *at++ = kAlphabet[n >> 18 & 63];
      *at++ = kAlphabet[n >> 12 & 63];
      *at++ = i + 1 < take ? kAlphabet[n >> 6 & 63] : '=';
      *at++ = i + 2 < take ? kAlphabet[n & 63] : '=';
    }
    sink.Used += static_cast<std::size_t>(at - start);
    bytes.remove_prefix(take);
  }
}

void DbfCopyBytea(DbfSink& sink, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  DbfSinkPut(sink, "\\\\x");
  while (!bytes.empty()) {
    std::size_t take = bytes.size() > 8192 ? 8192 : bytes.size();
    char* at = DbfSinkRoom(sink, take * 2);
    for (std::size_t i = 0; i < take; ++i) {
      auto b = static_cast<std::uint8_t>(bytes[i]);
      at[2 * i] = kHex[b >> 4];
      at[2 * i + 1] = kHex[b & 15];
    }
    sink.Used += take * 2;
    bytes.remove_prefix(take);
  }
}

namespace {

// Text of a family column that needs no escape goes straight into the
// record's room up to this length (a C field's room is 18 bytes a byte of
// it, and a memo's or V's text may be longer than any room).
constexpr std::size_t kInlineText = 255;

// Copies count bytes without a library call for the short runs fields hold:
// two overlapping moves cover any count between one width and twice it.
char* CopyShort(char* at, const char* from, std::size_t count) {
  if (count >= 8 && count <= 16) {
    std::memcpy(at, from, 8);
    std::memcpy(at + count - 8, from + count - 8, 8);
  } else if (count >= 4 && count < 8) {
    std::memcpy(at, from, 4);
    std::memcpy(at + count - 4, from + count - 4, 4);
  } else if (count < 4) {
    for (std::size_t i = 0; i < count; ++i) at[i] = from[i];
  } else {
    std::memcpy(at, from, count);
  }
  return at + count;
}

}  // namespace

int DbfWriteRow(const DbfRowPlan& plan, const DbfBatch& batch, std::int32_t row, DbfSink& sink,
                std::int64_t* nulled) {
  auto r = static_cast<std::size_t>(row);
  const DbfFormat format = plan.Format;
  const std::string_view null = NullOf(format);
  const bool json = format == DbfFormat::Jsonl;
  // Room for the whole record at once, written through `at`; only memo text
  // and text that needs escapes go through the writers, which may flush.
  char* at = DbfSinkRoom(sink, plan.RecordRoom);
  auto sync = [&] { sink.Used = static_cast<std::size_t>(at - sink.Buffer.data()); };
  // Text through the format's writer, which escapes it and may flush; then
  // what is left of the record's room, after a flush or a long memo.
  auto escaped = [&](std::string_view value) {
    sync();
    if (format == DbfFormat::Csv) {
      DbfCsvText(sink, value);
    } else if (json) {
      DbfJsonString(sink, value);
    } else {
      DbfCopyText(sink, value);
    }
    at = DbfSinkRoom(sink, plan.RecordRoom);
  };
  for (std::size_t i = 0; i < batch.Columns.size(); ++i) {
    const DbfBatchColumn& column = batch.Columns[i];
    const std::string& before = plan.Before[i];
    at = CopyShort(at, before.data(), before.size());
    bool text = column.Kind == DbfColumnKind::Text || column.Kind == DbfColumnKind::Memo ||
                (column.Kind == DbfColumnKind::Family && column.Value == DbfValueKind::Text);
    bool refused =
        column.Invalid[r] != 0 || (format == DbfFormat::Sql && text && column.Null[r] == 0 &&
                                   DbfCopyHoldsNul(TextOf(column, r)));
    if (refused) {
      if (!plan.InvalidAsNull) {
        sync();
        return static_cast<int>(i);
      }
      ++nulled[i];
      at = CopyShort(at, null.data(), null.size());
      continue;
    }
    if (column.Null[r] != 0) {
      at = CopyShort(at, null.data(), null.size());
      continue;
    }
    std::string_view value;
    switch (column.Kind) {
      case DbfColumnKind::Text:
      case DbfColumnKind::Memo:
        value = TextOf(column, r);
        if (column.Kind == DbfColumnKind::Text && DbfPlainRun(value, format) == value.size()) {
          if (json) *at++ = '"';
          at = CopyShort(at, value.data(), value.size());
          if (json) *at++ = '"';
          break;
        }
        escaped(value);
        break;
      case DbfColumnKind::Number:
        value = TextOf(column, r);
        at = CopyShort(at, value.data(), value.size());
        break;
      case DbfColumnKind::Date:
        value = TextOf(column, r);
        if (json) *at++ = '"';
        at = CopyShort(at, value.data(), value.size());
        if (json) *at++ = '"';
        break;
      case DbfColumnKind::Logical:
        value = column.Int64[r] != 0 ? std::string_view("true") : std::string_view("false");
        at = CopyShort(at, value.data(), value.size());
        break;
      case DbfColumnKind::Unknown:
        at = CopyShort(at, null.data(), null.size());  // every row of it is invalid
        break;
      case DbfColumnKind::Family:
        // A logical column holds no text (only Int64 is asked for it).
        if (column.Value == DbfValueKind::Logical) {
          value = column.Int64[r] != 0 ? std::string_view("true") : std::string_view("false");
          at = CopyShort(at, value.data(), value.size());
          break;
        }
        value = TextOf(column, r);
        switch (column.Value) {
          case DbfValueKind::Integer:
          case DbfValueKind::Double:
          case DbfValueKind::Number:
            at = CopyShort(at, value.data(), value.size());
            break;
          case DbfValueKind::Binary:
            sync();
            if (json) DbfSinkPut(sink, '"');
            if (format == DbfFormat::Sql) {
              DbfCopyBytea(sink, value);
            } else {
              DbfBase64(sink, value);
            }
            if (json) DbfSinkPut(sink, '"');
            at = DbfSinkRoom(sink, plan.RecordRoom);
            break;
          case DbfValueKind::Text:
            if (DbfPlainRun(value, format) == value.size() && value.size() <= kInlineText) {
              if (json) *at++ = '"';
              at = CopyShort(at, value.data(), value.size());
              if (json) *at++ = '"';
              break;
            }
            escaped(value);
            break;
          default:  // timestamps and dates
            if (json) *at++ = '"';
            at = CopyShort(at, value.data(), value.size());
            if (json) *at++ = '"';
            break;
        }
        break;
    }
  }
  at = CopyShort(at, plan.After.data(), plan.After.size());
  sync();
  return -1;
}
