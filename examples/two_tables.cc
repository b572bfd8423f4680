// two_tables ORDERS STOCK: moves stock into an order as one transaction
// over two tables. Creates ORDERS (ITEM C(10), QTY N(5,0)) and STOCK (ITEM
// C(10), LEFT N(5,0)) holding "widget" with 10 left, then appends an order
// of 3 and lowers the stock to 7, committing both tables together; then
// starts a second order of 100, finds the stock too low and lets that
// transaction end uncommitted, which rolls both tables back. Prints each
// table's records at the end.
#include <cstdio>
#include <optional>
#include <string>

#include "cpp/dbf.h"

namespace {

int Fail(const dbf::Status& status) {
  (void)std::fprintf(stderr, "two_tables: %.*s (code %d)\n",
                     static_cast<int>(status.Message().size()), status.Message().data(),
                     static_cast<int>(status.Code()));
  return 1;
}

// Appends one record of a text and a number.
dbf::Status AppendRow(dbf::Table& table, std::string_view item, std::int64_t count) {
  if (dbf::Status status = table.ClearRecord(); !status.Ok()) return status;
  if (dbf::Status status = table.SetText(0, item); !status.Ok()) return status;
  if (dbf::Status status = table.SetInteger(1, count); !status.Ok()) return status;
  return table.Append();
}

// Orders quantity of the first stock record: both tables change in one
// transaction, committed only when the stock suffices.
dbf::Status Order(dbf::Table& orders, dbf::Table& stock, std::int64_t quantity) {
  dbf::Result<dbf::Transaction> orderTx = orders.Begin();
  if (!orderTx.Ok()) return orderTx.status();
  dbf::Result<dbf::Transaction> stockTx = stock.Begin();
  if (!stockTx.Ok()) return stockTx.status();
  if (dbf::Status status = AppendRow(orders, "widget", quantity); !status.Ok()) return status;
  if (dbf::Status status = stock.Read(1); !status.Ok()) return status;
  dbf::Result<std::optional<double>> left = stock.GetDouble(1);
  if (!left.Ok()) return left.status();
  auto remaining = static_cast<std::int64_t>(left->value_or(0)) - quantity;
  if (remaining < 0) {
    (void)std::printf("order of %lld refused: stock too low\n", static_cast<long long>(quantity));
    return dbf::Status();  // both transactions end here and roll back
  }
  if (dbf::Status status = stock.SetInteger(1, remaining); !status.Ok()) return status;
  if (dbf::Status status = stock.Write(1); !status.Ok()) return status;
  if (dbf::Status status = dbf::CommitTogether({&*orderTx, &*stockTx}); !status.Ok()) {
    return status;
  }
  (void)std::printf("order of %lld committed\n", static_cast<long long>(quantity));
  return dbf::Status();
}

dbf::Status Show(dbf::Table& table) {
  (void)std::printf("%s:\n", table.FileName().c_str());
  for (std::int32_t n = 1; n <= table.RecordCount(); ++n) {
    if (dbf::Status status = table.Read(n); !status.Ok()) return status;
    dbf::Result<std::optional<std::string>> item = table.GetText(0);
    if (!item.Ok()) return item.status();
    dbf::Result<std::optional<std::string>> count = table.GetDecimalText(1);
    if (!count.Ok()) return count.status();
    (void)std::printf("  %s %s\n", item->value_or("").c_str(), count->value_or("NULL").c_str());
  }
  return dbf::Status();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: two_tables ORDERS STOCK\n");
    return 2;
  }
  const DbfField orderFields[] = {{"ITEM", 'C', 10, 0, 0}, {"QTY", 'N', 5, 0, 0}};
  const DbfField stockFields[] = {{"ITEM", 'C', 10, 0, 0}, {"LEFT", 'N', 5, 0, 0}};
  dbf::Result<dbf::Table> orders = dbf::Table::Create(argv[1], orderFields);
  if (!orders.Ok()) return Fail(orders.status());
  dbf::Result<dbf::Table> stock = dbf::Table::Create(argv[2], stockFields);
  if (!stock.Ok()) return Fail(stock.status());
  if (dbf::Status status = AppendRow(*stock, "widget", 10); !status.Ok()) return Fail(status);
  if (dbf::Status status = stock->Flush(); !status.Ok()) return Fail(status);
  if (dbf::Status status = orders->Flush(); !status.Ok()) return Fail(status);
  for (std::int64_t quantity : {3, 100}) {
    if (dbf::Status status = Order(*orders, *stock, quantity); !status.Ok()) return Fail(status);
  }
  if (dbf::Status status = Show(*orders); !status.Ok()) return Fail(status);
  if (dbf::Status status = Show(*stock); !status.Ok()) return Fail(status);
  if (dbf::Status status = orders->Close(); !status.Ok()) return Fail(status);
  if (dbf::Status status = stock->Close(); !status.Ok()) return Fail(status);
  return 0;
}
