// export_column FILE FIELD [THREADS]: writes one column of a table to
// standard output, a value a line (an empty line for null), through the
// library's scan: blocks of records decoded on THREADS threads (by default
// as many as pay), delivered in record order. Exits with 1, naming the
// failure, when the table or the field is not there or a read fails.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cpp/dbf.h"

namespace {

int Fail(const dbf::Status& status) {
  (void)std::fprintf(stderr, "export_column: %.*s (code %d)\n",
                     static_cast<int>(status.Message().size()), status.Message().data(),
                     static_cast<int>(status.Code()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    (void)std::fprintf(stderr, "usage: export_column FILE FIELD [THREADS]\n");
    return 2;
  }
  dbf::Result<dbf::Table> table = dbf::Table::Open(argv[1]);
  if (!table.Ok()) return Fail(table.status());
  dbf::ReaderOptions options;
  options.Columns = {argv[2]};
  if (argc == 4) options.Threads = std::atoi(argv[3]);
  dbf::Result<dbf::Reader> reader = dbf::Reader::Open(*table, options);
  if (!reader.Ok()) return Fail(reader.status());
  for (;;) {
    dbf::Result<bool> more = reader->Next();
    if (!more.Ok()) return Fail(more.status());
    if (!*more) break;
    const DbfBatch& batch = reader->Batch();
    const DbfBatchColumn& column = batch.Columns[0];
    for (std::int32_t i = 0; i < batch.Rows; ++i) {
      auto row = static_cast<std::size_t>(i);
      std::string_view text(
          column.Bytes.data() + column.Offsets[row],
          static_cast<std::size_t>(column.Offsets[row + 1] - column.Offsets[row]));
      (void)std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    }
  }
  return 0;
}
