// The output formats, one value at a time, straight into the sink's buffer:
// no stream and no allocation per value.
#include <bit>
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

// Formats values as CSV, JSON or COPY text into a sink's buffer, and passes full buffers to
// memory, a descriptor or a background thread. With a thread attached, sink and writer own one
// buffer each and swap them under Lock, so formatting goes on during a write. Busy marks the
// hand-over: the caller waits for it to clear before touching Buffer, Count or Owned. A background
// write's error surfaces only at a later hand-over, so DbfSinkFinish must end the output to learn
// of the last one. Escaping rests on DbfPlainRun, which finds how far text can be copied
// unchanged.
struct DbfSinkWriter {
  std::mutex Lock;
  // Signals both directions, work handed over and work done, so each waiter tests its own
  // condition again after waking.
  std::condition_variable Changed;
  std::vector<char> Buffer;
  // Bytes of Buffer in use; Buffer itself keeps its full size, because the sink takes it over in
  // the next swap.
  std::size_t Count = 0;
  std::string Owned;  // bytes handed over whole; written instead of Buffer when not empty
  bool Busy = false;  // Buffer (or Owned) holds bytes still to be written
  bool Stop = false;
  // The first failure's errno. It stays set, and later hand-overs are then dropped unwritten.
  int Error = 0;
  int Descriptor = -1;
  std::thread Thread;

  // The thread's loop. The lock is released during the write so that the caller can fill its own
  // buffer meanwhile.
  void Run() {
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
      Changed.wait(hold, [this] { return Busy || Stop; });
      // Busy is tested before Stop, so bytes already handed over are still written when both are
      // set.
      if (Busy) {
        hold.unlock();
        int error = 0;
        // Reading Error without the lock works because only this thread assigns it.
        if (Error == 0) {
          error = Owned.empty() ? dbf::cli::WriteAll(Descriptor, Buffer.data(), Count)
                                : dbf::cli::WriteAll(Descriptor, Owned.data(), Owned.size());
        }
        hold.lock();
        // Must be emptied before Busy clears: a leftover here would be written in place of the
        // next buffer.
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

  // Lets the pending write end before stopping and joining the thread. Its error is dropped here,
  // and bytes still in the sink's own buffer are not flushed.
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

// Does nothing for a memory sink or one that already has a writer. The descriptor is copied now,
// so it must be set before this call.
void DbfSinkInBackground(DbfSink& sink) {
  if (sink.Descriptor < 0 || sink.Writer) return;
  auto writer = std::make_shared<DbfSinkWriter>();
  writer->Descriptor = sink.Descriptor;
  // The same size as the sink's buffer is needed, since flushes swap the two.
  writer->Buffer.resize(DbfSinkCapacity);
  // The thread gets a plain pointer: a shared one would keep the writer alive from within, and its
  // destructor would never run to stop the thread.
  writer->Thread = std::thread([raw = writer.get()] { raw->Run(); });
  sink.Writer = std::move(writer);
}

// Hands a long text to the thread without copying it through the buffer. Whatever the outcome,
// bytes comes back empty.
void DbfSinkPutOwned(DbfSink& sink, std::string&& bytes) {
  if (!sink.Writer) {
    DbfSinkPut(sink, bytes);
    bytes.clear();
    return;
  }
  // What was put earlier must go out first to keep the output in order.
  DbfSinkFlush(sink);
  // An empty Owned tells Run to write Buffer, so handing over nothing would write the previous
  // buffer a second time.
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
    // The flush only hands bytes over; this wait covers their actual writing.
    int error = sink.Writer->Wait(hold);
    if (sink.Error == 0) sink.Error = error;
  }
  return sink.Error == 0;
}

// With a writer, success means the bytes were handed over and the earlier write succeeded, not
// that these bytes are written.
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
  // Reset after a failure too: the bytes are dropped, and formatting can go on into the buffer
  // until the caller looks at the error.
  sink.Used = 0;
  return sink.Error == 0;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Splits long texts so that each piece's worst-case escaped form fits the
// sink's buffer (six bytes per input byte for JSON).
constexpr std::size_t kPiece = DbfSinkCapacity / 8;

using Escapes = DbfFormat;
constexpr DbfFormat kCsv = DbfFormat::Csv;

// The count of bytes at the start of text that the format writes as they
// are, found eight at a time: each word test marks the bytes of one kind, and
// the lowest mark of each test is exact, so the lowest of all is the first
// byte that needs more.
}  // namespace

std::size_t DbfPlainRun(std::string_view text, DbfFormat escapes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto is = [](std::uint64_t word, char c) {
    // Bytes equal to c become zero, and the subtraction sets the high bit of a zero byte. Its
    // borrow can falsely mark the next higher byte: in ",-" the '-' differs from ',' by 1 and is
    // marked too. Only the lowest mark counts, so this does no harm.
    std::uint64_t x = word ^ (kOnes * static_cast<std::uint8_t>(c));
    return (x - kOnes) & ~x & kHighs;
  };
  // The marks of the bytes of word that the format must escape.
  auto stops = [&](std::uint64_t word) -> std::uint64_t {
    switch (escapes) {
      case DbfFormat::Csv:
        return is(word, ',') | is(word, '"') | is(word, '\n') | is(word, '\r');
      case DbfFormat::Jsonl:
        // The first test marks control bytes below 0x20; masking with ~word leaves out bytes from
        // 0x80 up, so UTF-8 sequences pass unescaped.
        return ((word - kOnes * 0x20) & ~word & kHighs) | is(word, '"') | is(word, '\\');
      case DbfFormat::Sql:
        return is(word, '\\') | is(word, '\t') | is(word, '\n') | is(word, '\r');
    }
    return 0;
  };
  // Bytes in text order from the low byte up, whatever the machine's order.
  auto load = [](const char* at, std::size_t count) {
    std::uint64_t word = 0;
    if (std::endian::native == std::endian::little && count == 8) {
      std::memcpy(&word, at, 8);
      return word;
    }
    for (std::size_t k = 0; k < count; ++k) {
      word |= std::uint64_t{static_cast<std::uint8_t>(at[k])} << (8 * k);
    }
    return word;
  };
  auto first = [](std::uint64_t stop) {
    // A mark is the top bit of its byte: for byte 2 that is bit 23, and 23 / 8 gives 2.
    return static_cast<std::size_t>(std::countr_zero(stop)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t stop = stops(load(text.data() + i, 8));
    if (stop != 0) return i + first(stop);
  }
  // Also ends empty text. One to seven bytes remain after this, which keeps the shifts below under
  // 64 bits.
  if (i == text.size()) return i;
  if (text.size() >= 8) {
    // The rest: the text's last eight bytes, of which the first were found
    // plain already; marks there are false ones and are dropped.
    std::size_t back = 8 - (text.size() - i);
    // For 13 bytes, i is 8 and back is 3: the word holds bytes 5 to 12, and the marks of 5 to 7
    // are masked off.
    std::uint64_t stop =
        stops(load(text.data() + text.size() - 8, 8)) & (~std::uint64_t{0} << (8 * back));
    return stop == 0 ? text.size() : text.size() - 8 + first(stop);
  }
  // Fewer than eight bytes: the word's empty high bytes are no text.
  std::uint64_t stop =
      stops(load(text.data(), text.size())) & ((std::uint64_t{1} << (8 * text.size())) - 1);
  return stop == 0 ? text.size() : first(stop);
}

namespace {

// Only a comma, quote, line feed or carriage return calls for quotes; empty text and spaces do
// not.
bool CsvNeedsQuotes(std::string_view text) { return DbfPlainRun(text, kCsv) < text.size(); }

void PutDate(DbfSink& sink, const DbfDate& date) {
  // The right side of += is evaluated first, so Used is read after DbfSinkRoom, even if making
  // room flushed the buffer and reset it.
  sink.Used += DbfDateText(date, DbfSinkRoom(sink, 10));
}

void PutNumber(DbfSink& sink, const DbfDecimal& number) {
  char* at = DbfSinkRoom(sink, DbfDecimal::MaxDigits + 3);
  sink.Used += DbfDecimalText(number, at);
}

}  // namespace

// Quotes the field only when needed and doubles inner quotes: a"b becomes "a""b". Room is taken at
// two bytes per input byte, the worst case.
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

// Alternates between copying a plain run whole and escaping the one byte that ended it, which the
// loop's own ++i then steps over.
void DbfJsonString(DbfSink& sink, std::string_view text) {
  DbfSinkPut(sink, '"');
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 6);
    char* start = at;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      std::size_t plain = DbfPlainRun(piece.substr(i), DbfFormat::Jsonl);
      std::memcpy(at, piece.data() + i, plain);
      at += plain;
      i += plain;
      if (i == piece.size()) break;
      char c = piece[i];
      auto byte = static_cast<unsigned char>(c);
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

// PostgreSQL text cannot hold a zero byte, and DbfCopyText would pass one through unchanged, so
// DbfWriteRow asks here first and refuses such a value.
bool DbfCopyHoldsNul(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr;
}

// Escapes tab and line ends, which would otherwise end the column or row, and doubles backslashes.
// A text of \N thus comes out as \\N and is not taken for the null marker.
void DbfCopyText(DbfSink& sink, std::string_view text) {
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 2);
    char* start = at;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      std::size_t plain = DbfPlainRun(piece.substr(i), DbfFormat::Sql);
      std::memcpy(at, piece.data() + i, plain);
      at += plain;
      i += plain;
      if (i == piece.size()) break;
      char c = piece[i];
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

// Doubles quotes inside the name, so a"b becomes "a""b".
void DbfSqlIdentifier(DbfSink& sink, std::string_view name) {
  DbfSinkPut(sink, '"');
  for (char c : name) {
    DbfSinkPut(sink, c);
    if (c == '"') DbfSinkPut(sink, '"');
  }
  DbfSinkPut(sink, '"');
}

// Writes the value alone; separators and column names are left to the caller. Kinds without a
// value here leave the switch and are written as the format's null.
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
    // The family's kinds: only family/ reads them, never a dBase III table.
    case DbfValueKind::Integer:
      DbfSinkPut(sink, std::to_string(value.Integer));
      return;
    case DbfValueKind::Double:
      DbfSinkPut(sink, DbfDoubleText(value.Double));
      return;
    case DbfValueKind::Timestamp:
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      DbfSinkPut(sink, DbfTimestampText(value.Date, value.Milliseconds));
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      return;
    case DbfValueKind::Binary:
      // COPY takes bytes as hex. Base64 serves the other formats: its alphabet has no character
      // that CSV or JSON must escape, so JSON adds just the quotes.
      if (format == DbfFormat::Sql) {
        DbfCopyBytea(sink, value.Text);
        return;
      }
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      DbfBase64(sink, value.Text);
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      return;
    case DbfValueKind::Null:
    case DbfValueKind::Memo:
    case DbfValueKind::Invalid:
      break;
  }
  // CSV writes nothing for null, which gives the same empty field as empty text.
  if (format == DbfFormat::Jsonl) {
    DbfSinkPut(sink, "null");
  } else if (format == DbfFormat::Sql) {
    DbfSinkPut(sink, "\\N");
  }
}
