// Any bytes as a family table and its memo file: open, read every field of
// the first records, try the refused writes, close. Must never crash, leak,
// hang or read outside a buffer; every refusal names what it found, every
// value keeps to its kind's bounds, and the files are never written.
//
// Input: byte 0 holds flags (bit 0: no memo file; bits 1-2 choose the memo
// read limit; bit 3: the batch asks for integers only; bit 4: for text only),
// bytes 1-2 the table's length (little-endian); the table's bytes follow,
// then the memo file's (written as both .dbt and .fpt, so that every version
// finds it).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/family_batch_agreement.h"
#include "family/family.h"
#include "fuzz_support.h"

namespace {

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

void CheckValue(const DbfFamilyTable& table, const DbfFamilyField& field, const DbfValue& v) {
  FUZZ_CHECK(DbfOk == (v.Kind != DbfValueKind::Invalid));
  switch (v.Kind) {
    case DbfValueKind::Invalid:
      FUZZ_CHECK(v.Code != 0 && !v.Reason.empty());
      break;
    case DbfValueKind::Timestamp:
      FUZZ_CHECK(v.Date.Year >= 1 && v.Date.Year <= 9999 && v.Date.Month >= 1 &&
                 v.Date.Month <= 12 && v.Date.Day >= 1 && v.Date.Day <= 31);
      FUZZ_CHECK(v.Milliseconds < 86400000u);
      break;
    case DbfValueKind::Double:
      FUZZ_CHECK(v.Double == v.Double && v.Double - v.Double == 0);
      break;
    case DbfValueKind::Integer:
      FUZZ_CHECK(v.Integer >= INT32_MIN && v.Integer <= INT32_MAX);
      break;
    case DbfValueKind::Binary:
    case DbfValueKind::Text:
      // A field's own bytes, or a memo no longer than the limit.
      if (!DbfFamilyIsMemoType(table.Version, field.Type)) {
        FUZZ_CHECK(v.Kind == DbfValueKind::Text || v.Text.size() <= field.Length);
      } else if (v.Kind == DbfValueKind::Binary) {
        FUZZ_CHECK(v.Text.size() <= table.Memo.File.Limit);
      }
      break;
    case DbfValueKind::Memo:
      FUZZ_CHECK(false);  // pointers are resolved
      break;
    default:
      break;
  }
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
  const std::string dbt = DbfSiblingFileName(path, "dbt");
  const std::string fpt = DbfSiblingFileName(path, "fpt");
  WriteFile(path, data, tableSize);
  std::remove(dbt.c_str());
  std::remove(fpt.c_str());
  if ((flags & 1) == 0) {
    WriteFile(dbt, data + tableSize, size - tableSize);
    WriteFile(fpt, data + tableSize, size - tableSize);
  }
  static const std::size_t limits[] = {DbfMemoDefaultLimit, 0, 100, 4096};

  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  CheckStatus("DbfFamilyOpen");
  if (!DbfOk) {
    FUZZ_CHECK(!table.Message.empty());
    FUZZ_CHECK(!dbf::platform::FileIsOpen(table.Table.File));
    FUZZ_CHECK(table.Table.RecordBuffer.empty());
    return 0;
  }
  FUZZ_CHECK(table.Table.RecordBuffer.size() == table.Table.RecordLength);
  for (const DbfFamilyField& f : table.Fields) {
    FUZZ_CHECK(f.Offset >= 1 && f.Offset + f.Length <= table.Table.RecordLength);
  }
  table.Memo.File.Limit = limits[(flags >> 1) & 3];
  DbfCodePage page;
  DbfFamilyCodePageOpen(page, table);
  CheckStatus("DbfFamilyCodePageOpen");
  DbfValue value;
  std::int32_t count = table.Table.RecordCount < 50 ? table.Table.RecordCount : 50;
  for (std::int32_t n = 1; n <= count; ++n) {
    DbfReadRecord(table.Table, n);
    if (!DbfOk) continue;
    for (std::size_t i = 0; i < table.Fields.size() && i < 300; ++i) {
      DbfReadFamilyValue(table, page, static_cast<int>(i), value);
      CheckStatus("DbfReadFamilyValue");
      CheckValue(table, table.Fields[i], value);
    }
  }
  // The batch decoder gives what the one-field reads give, every output of
  // every field, the hidden ones too.
  if (count > 0 && table.Fields.size() <= 300) {
    DbfBatch batch;
    for (std::size_t i = 0; i < table.Fields.size(); ++i) {
      // Text alone, as export asks, takes the decoder's direct paths.
      std::uint8_t outputs = (flags & 8) != 0    ? DbfOutInt64
                             : (flags & 16) != 0 ? DbfOutText
                                                 : DbfOutText | DbfOutInt64 | DbfOutDouble;
      DbfBatchAddColumn(batch, static_cast<int>(i), outputs);
    }
    DbfFamilyUseInBatch(batch, table);
    DbfFamilyBatchPrepare(batch, table, page);
    FUZZ_CHECK(DbfOk);
    DbfBatchRead(batch, table.Table, 1, count);
    CheckStatus("DbfBatchRead");
    for (std::int32_t row = 0; row < batch.Rows; ++row) {
      DbfReadRecord(table.Table, row + 1);
      if (!DbfOk) break;
      for (std::size_t c = 0; c < batch.Columns.size(); ++c) {
        std::string wrong = family_agreement::Disagreement(table, page, batch, c, row);
        if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
        FUZZ_CHECK(wrong.empty());
      }
    }
  }
  std::vector<std::uint8_t> before = ReadFile(path);
  DbfFamilyWriteRecord(table, 1);
  FUZZ_CHECK(DbfError == ErrFamilyReadOnly);
  DbfAppendRecord(table.Table);
  FUZZ_CHECK(!DbfOk);
  DbfFamilyClose(table);
  CheckStatus("DbfFamilyClose");
  FUZZ_CHECK(DbfOk);
  FUZZ_CHECK(ReadFile(path) == before);
  return 0;
}
