// The output formats, one value at a time, straight into the sink's buffer:
// no stream and no allocation per value.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/system.h"

struct DbfSinkWriter {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<char> Buffer;
  std::size_t Count = 0;
  std::string Owned;  // bytes handed over whole; written instead of Buffer when not empty
  bool Busy = false;  // Buffer (or Owned) holds bytes still to be written
  bool Stop = false;
  int Error = 0;
  int Descriptor = -1;
  std::thread Thread;

  void Run() {
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
      Changed.wait(hold, [this] { return Busy || Stop; });
      if (Busy) {
        hold.unlock();
        int error = 0;
        if (Error == 0) {
          error = Owned.empty() ? dbf::cli::WriteAll(Descriptor, Buffer.data(), Count)
                                : dbf::cli::WriteAll(Descriptor, Owned.data(), Owned.size());
        }
        hold.lock();
        Owned.clear();
        if (Error == 0) Error = error;
        Busy = false;
        Changed.notify_all();
      } else {
        return;
      }
    }
  }

  // Waits until the buffer before is written; its error, if any.
  int Wait(std::unique_lock<std::mutex>& hold) {
    Changed.wait(hold, [this] { return !Busy; });
    return Error;
  }

  ~DbfSinkWriter() {
    {
      std::unique_lock<std::mutex> hold(Lock);
      Wait(hold);
      Stop = true;
      Changed.notify_all();
    }
    if (Thread.joinable()) Thread.join();
  }
};

void DbfSinkInBackground(DbfSink& sink) {
  if (sink.Descriptor < 0 || sink.Writer) return;
  auto writer = std::make_shared<DbfSinkWriter>();
  writer->Descriptor = sink.Descriptor;
  writer->Buffer.resize(DbfSinkCapacity);
  writer->Thread = std::thread([raw = writer.get()] { raw->Run(); });
  sink.Writer = std::move(writer);
}

void DbfSinkPutOwned(DbfSink& sink, std::string&& bytes) {
  if (!sink.Writer) {
    DbfSinkPut(sink, bytes);
    bytes.clear();
    return;
  }
  DbfSinkFlush(sink);
  if (bytes.empty()) return;
  DbfSinkWriter& writer = *sink.Writer;
  std::unique_lock<std::mutex> hold(writer.Lock);
  if (sink.Error == 0) sink.Error = writer.Wait(hold);
  if (sink.Error == 0) {
    writer.Owned.swap(bytes);
    writer.Busy = true;
    writer.Changed.notify_all();
  }
  bytes.clear();
}

bool DbfSinkFinish(DbfSink& sink) {
  DbfSinkFlush(sink);
  if (sink.Writer) {
    std::unique_lock<std::mutex> hold(sink.Writer->Lock);
    int error = sink.Writer->Wait(hold);
    if (sink.Error == 0) sink.Error = error;
  }
  return sink.Error == 0;
}

bool DbfSinkFlush(DbfSink& sink) {
  if (sink.Used == 0) return sink.Error == 0;
  if (sink.Error == 0 && sink.Writer) {
    DbfSinkWriter& writer = *sink.Writer;
    std::unique_lock<std::mutex> hold(writer.Lock);
    sink.Error = writer.Wait(hold);
    if (sink.Error == 0) {
      sink.Buffer.swap(writer.Buffer);
      writer.Count = sink.Used;
      writer.Busy = true;
      writer.Changed.notify_all();
    }
  } else if (sink.Error == 0) {
    if (sink.Descriptor < 0) {
      sink.Memory.append(sink.Buffer.data(), sink.Used);
    } else {
      sink.Error = dbf::cli::WriteAll(sink.Descriptor, sink.Buffer.data(), sink.Used);
    }
  }
  sink.Used = 0;
  return sink.Error == 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Splits long texts so that each piece's worst-case escaped form fits the
// sink's buffer (six bytes per input byte for JSON).
constexpr std::size_t kPiece = DbfSinkCapacity / 8;

bool CsvNeedsQuotes(std::string_view text) {
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

void PutDate(DbfSink& sink, const DbfDate& date) {
  char* at = DbfSinkRoom(sink, 10);
  auto year = static_cast<unsigned>(date.Year);
  at[0] = static_cast<char>('0' + (year / 1000) % 10);
  at[1] = static_cast<char>('0' + (year / 100) % 10);
  at[2] = static_cast<char>('0' + (year / 10) % 10);
  at[3] = static_cast<char>('0' + year % 10);
  at[4] = '-';
  at[5] = static_cast<char>('0' + date.Month / 10);
  at[6] = static_cast<char>('0' + date.Month % 10);
  at[7] = '-';
  at[8] = static_cast<char>('0' + date.Day / 10);
  at[9] = static_cast<char>('0' + date.Day % 10);
  sink.Used += 10;
}

void PutNumber(DbfSink& sink, const DbfDecimal& number) {
  char* at = DbfSinkRoom(sink, DbfDecimal::MaxDigits + 3);
  sink.Used += DbfDecimalText(number, at);
}

}  // namespace

void DbfCsvText(DbfSink& sink, std::string_view text) {
  if (!CsvNeedsQuotes(text)) {
    DbfSinkPut(sink, text);
    return;
  }
  DbfSinkPut(sink, '"');
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 2);
    char* start = at;
    for (char c : piece) {
      *at++ = c;
      if (c == '"') *at++ = '"';
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
  DbfSinkPut(sink, '"');
}

void DbfJsonString(DbfSink& sink, std::string_view text) {
  DbfSinkPut(sink, '"');
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 6);
    char* start = at;
    for (char c : piece) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && c != '"' && c != '\\') {
        *at++ = c;
        continue;
      }
      *at++ = '\\';
      switch (c) {
        case '"':
        case '\\':
          *at++ = c;
          break;
        case '\n':
          *at++ = 'n';
          break;
        case '\r':
          *at++ = 'r';
          break;
        case '\t':
          *at++ = 't';
          break;
        case '\b':
          *at++ = 'b';
          break;
        case '\f':
          *at++ = 'f';
          break;
        default:
          *at++ = 'u';
          *at++ = '0';
          *at++ = '0';
          *at++ = kHex[byte >> 4];
          *at++ = kHex[byte & 0xF];
          break;
      }
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
  DbfSinkPut(sink, '"');
}

bool DbfCopyHoldsNul(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

void DbfCopyText(DbfSink& sink, std::string_view text) {
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 2);
    char* start = at;
    for (char c : piece) {
      switch (c) {
        case '\\':
          *at++ = '\\';
          *at++ = '\\';
          break;
        case '\t':
          *at++ = '\\';
          *at++ = 't';
          break;
        case '\n':
          *at++ = '\\';
          *at++ = 'n';
          break;
        case '\r':
          *at++ = '\\';
          *at++ = 'r';
          break;
        default:
          *at++ = c;
          break;
      }
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
}

void DbfSqlIdentifier(DbfSink& sink, std::string_view name) {
  DbfSinkPut(sink, '"');
  for (char c : name) {
    DbfSinkPut(sink, c);
    if (c == '"') DbfSinkPut(sink, '"');
  }
  DbfSinkPut(sink, '"');
}

void DbfWriteFormatted(DbfSink& sink, DbfFormat format, const DbfValue& value) {
  switch (value.Kind) {
    case DbfValueKind::Text:
      if (format == DbfFormat::Csv) {
        DbfCsvText(sink, value.Text);
      } else if (format == DbfFormat::Jsonl) {
        DbfJsonString(sink, value.Text);
      } else {
        DbfCopyText(sink, value.Text);
      }
      return;
    case DbfValueKind::Number:
      PutNumber(sink, value.Number);
      return;
    case DbfValueKind::Date:
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      PutDate(sink, value.Date);
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      return;
    case DbfValueKind::Logical:
      DbfSinkPut(sink, value.Logical ? std::string_view("true") : std::string_view("false"));
      return;
    case DbfValueKind::Null:
    case DbfValueKind::Memo:
    case DbfValueKind::Invalid:
    // The family's kinds: only family/ reads them, never a dBase III table.
    case DbfValueKind::Integer:
    case DbfValueKind::Double:
    case DbfValueKind::Timestamp:
    case DbfValueKind::Binary:
      break;
  }
  if (format == DbfFormat::Jsonl) {
    DbfSinkPut(sink, "null");
  } else if (format == DbfFormat::Sql) {
    DbfSinkPut(sink, "\\N");
  }
}
