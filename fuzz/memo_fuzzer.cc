// Any bytes as a (table, memo file) pair: open both, read every memo, write
// one, close, reopen and read it back. Must never crash, leak, hang or read
// outside a buffer, and a memo it stores must read back as written.
//
// Input: byte 0 holds flags (bit 0: no memo file; bits 1-2 choose the read
// limit), bytes 1-2 the table's length (little-endian); the table's bytes
// follow, then the memo file's.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "memo/memo.h"

namespace {

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
}

int FirstMemoField(const DbfTable& table) {
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    if (table.Fields[i].Type == 'M') return static_cast<int>(i);
  }
  return -1;
}

// Reads every memo of the first records and checks each outcome.
void ReadEveryMemo(DbfTable& table, DbfMemoFile& memo, const DbfCodePage& page) {
  std::int32_t count = table.RecordCount < 200 ? table.RecordCount : 200;
  DbfValue value;
  std::string bytes;
  for (std::int32_t n = 1; n <= count; ++n) {
    DbfReadRecord(table, n);
    if (!DbfOk) continue;
    for (std::size_t f = 0; f < table.Fields.size(); ++f) {
      if (table.Fields[f].Type != 'M') continue;
      DbfReadMemo(table, memo, page, static_cast<int>(f), value);
      CheckStatus("DbfReadMemo");
      FUZZ_CHECK(DbfOk == (value.Kind != DbfValueKind::Invalid));
      FUZZ_CHECK(value.Kind == DbfValueKind::Text || value.Kind == DbfValueKind::Null ||
                 value.Kind == DbfValueKind::Invalid);
      if (value.Kind != DbfValueKind::Text) continue;
      DbfMemoSpan span;
      DbfReadMemoBytes(memo, value.MemoBlock, bytes, span);
      FUZZ_CHECK(DbfOk);
      FUZZ_CHECK(span.Start + span.Length < memo.Size);  // the terminator stands in the file
      FUZZ_CHECK(static_cast<std::size_t>(span.Length) <= memo.Limit);
      FUZZ_CHECK(bytes.size() == static_cast<std::size_t>(span.Length));
    }
  }
}

// Text from the input in an alphabet every code page holds as itself.
std::string TextFrom(const std::uint8_t* data, std::size_t size) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 .,";
  std::string text;
  std::size_t length = size == 0 ? 0 : (data[0] * 7u) % 1100;
  for (std::size_t i = 0; i < length; ++i) {
    text += alphabet[(size > 0 ? data[i % size] + i : i) % (sizeof alphabet - 1)];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t flags = data[0];
  std::size_t tableSize = data[1] | (std::size_t{data[2]} << 8);
  data += 3;
  size -= 3;
  if (tableSize > size) tableSize = size;
  const std::string& path = ScratchPath();
  const std::string memoPath = DbfMemoFileName(path);
  WriteFile(path, data, tableSize);
  std::remove(memoPath.c_str());
  if ((flags & 1) == 0) WriteFile(memoPath, data + tableSize, size - tableSize);
  static const std::size_t limits[] = {0, 100, 4096, 65536};

  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  CheckStatus("DbfOpen");
  if (!DbfOk) {
    DbfClose(table);
    return 0;
  }
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  DbfMemoFile memo;
  memo.Limit = limits[(flags >> 1) & 3];
  DbfMemoOpen(memo, table);
  CheckStatus("DbfMemoOpen");
  FUZZ_CHECK(memo.Available == DbfOk && memo.OpenError == DbfError);
  FUZZ_CHECK(memo.Available == dbf::platform::FileIsOpen(memo.File));
  ReadEveryMemo(table, memo, page);

  int field = FirstMemoField(table);
  std::string text = TextFrom(data + tableSize, size - tableSize);
  std::int32_t written = 0;
  if (field >= 0 && table.RecordCount < 100000) {
    std::vector<std::uint8_t> before = table.RecordBuffer;
    DbfWriteMemo(table, memo, page, field, text);
    CheckStatus("DbfWriteMemo");
    if (DbfOk) {
      DbfAppendRecord(table);
      if (DbfOk) written = table.RecordCount;
    } else {
      FUZZ_CHECK(table.RecordBuffer == before);
    }
  }
  DbfMemoClose(memo);
  CheckStatus("DbfMemoClose");
  DbfClose(table);
  CheckStatus("DbfClose");
  FUZZ_CHECK(!dbf::platform::FileIsOpen(memo.File));
  if (written == 0) return 0;

  // The memo stored reads back as written.
  table = DbfTable{};
  table.FileName = path;
  DbfOpen(table);
  FUZZ_CHECK(DbfOk && table.RecordCount >= written);
  DbfCodePageOpen(page, table);
  memo.Limit = DbfMemoDefaultLimit;
  DbfMemoOpen(memo, table);
  FUZZ_CHECK(DbfOk);
  DbfReadRecord(table, written);
  FUZZ_CHECK(DbfOk);
  DbfValue value;
  DbfReadMemo(table, memo, page, field, value);
  FUZZ_CHECK(DbfOk && value.Kind == DbfValueKind::Text && value.Text == text);
  DbfMemoClose(memo);
  DbfClose(table);
  return 0;
}
