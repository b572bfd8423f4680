/*
 * Wraps the library's calls, which report through DbfError and DbfOk, in owning objects that
 * return a Status or Result carrying the file, record or field concerned. A Table, its
 * Transactions and its Reader share one TableState: Table and Reader hold it strongly, a
 * Transaction weakly. Open tries the dBase III opener first and falls back to a read-only family
 * opener, and later calls branch on which one succeeded. Data passes through one loaded record:
 * Read fills it, Get and the typed getters decode it, the setters change it, and Write or Append
 * stores it. A Reader instead delivers whole blocks from a scan, during which Read, Write, Append
 * and Close are refused.
 */
#include "cpp/dbf.h"

#include <string>
#include <utility>

#include "platform/platform.h"

namespace pf = dbf::platform;

namespace dbf {

// Everything a Table owns, on the heap so that its address survives moves
// of the Table: the library's records keep pointers into one another (a
// batch to its code page, a transaction's store to the files).
struct TableState {
  // Set once an opener has succeeded and cleared by Close, though a failed close can leave it set
  // so that the caller may try again.
  bool Open = false;
  // Tells which of Table and FamilyTable is in use. It is set only when the fallback opener in
  // Table::Open succeeds.
  bool IsFamily = false;
  std::string FileName;
  DbfTable Table;
  DbfFamilyTable FamilyTable;
  DbfMemoFile Memo;
  // True when the table calls for a memo file, even if that file could not be opened.
  // Memo.Available tells whether it can be used.
  bool MemoWanted = false;
  DbfCodePage Page;
  // A field's index here is the number that Get and the setters take, so hidden fields keep their
  // places in the list.
  std::vector<Field> Fields;
  // The one transaction the table may have open, and a number for each
  // Begin, so that a Transaction never acts on a later one.
  DbfTransaction Transaction;
  // The first Begin gives 1 and the next gives 2, so a Transaction left over from the first no
  // longer matches and counts as ended.
  std::uint64_t TransactionSerial = 0;
  std::int32_t Record = 0;  // the record last loaded, for messages
  // Shared by the typed getters, each of which overwrites it. They must therefore copy out what
  // they return.
  DbfValue Scratch;
  // Readers open over the table: the scan reads through its handle on a
  // thread of its own, so nothing else may read or write through it then.
  int Readers = 0;

  // Lets reading code serve both kinds of table, since a family table carries a DbfTable of its
  // own. Writers use Table directly, after refusing a family.
  DbfTable& Records() { return IsFamily ? FamilyTable.Table : Table; }
  const DbfTable& Records() const { return IsFamily ? FamilyTable.Table : Table; }
};

namespace {

// The pair as a destructor found it: what runs there must not change what
// the caller's last call reported.
class PairKeeper {
 public:
  PairKeeper() : error_(DbfError), ok_(DbfOk) {}
  ~PairKeeper() {
    DbfError = error_;
    DbfOk = ok_;
  }
  PairKeeper(const PairKeeper&) = delete;
  PairKeeper& operator=(const PairKeeper&) = delete;

 private:
  std::int16_t error_;
  bool ok_;
};

// Joins "a.dbf" and "commit" into "a.dbf: commit". An empty context gives the text alone, with no
// stray separator.
std::string Join(std::string_view context, std::string_view text) {
  std::string message;
  pf::HeapGuard([&] {
    message.reserve(context.size() + 2 + text.size());
    message.append(context);
    if (!context.empty()) message.append(": ");
    message.append(text);
  });
  return message;
}

// For refusals decided here rather than in the library: the text comes from the code itself, so a
// message left by an earlier call cannot slip in.
Status Failure(std::int16_t code, std::string_view context) {
  return Status(code, Join(context, DbfStatusText(code)));
}

std::string FileContext(const TableState& state) { return Join({}, state.FileName); }

std::string RecordContext(const TableState& state, std::int32_t record) {
  std::string context = FileContext(state);
  pf::HeapGuard([&] { context += ": record " + std::to_string(record); });
  return context;
}

// Builds, for example, "a.dbf: record 7: field NAME". A field number out of range drops the last
// part instead of indexing past the list, so it can be called with the very number that was
// refused.
std::string FieldContext(const TableState& state, int field, bool withRecord) {
  std::string context = withRecord ? RecordContext(state, state.Record) : FileContext(state);
  if (field >= 0 && static_cast<std::size_t>(field) < state.Fields.size()) {
    pf::HeapGuard(
        [&] { context += ": field " + state.Fields[static_cast<std::size_t>(field)].Name; });
  }
  return context;
}

// An invalid value: its code, the library's text and the reason it gives.
Status InvalidValue(const DbfValue& value, std::string_view context) {
  // A zero code would make a Status that reads as success and drops its message, hence the
  // fallback.
  std::int16_t code = value.Code != 0 ? value.Code : ErrInvalidValue;
  std::string message = Join(context, DbfStatusText(code));
  if (!value.Reason.empty()) message = Join(message, value.Reason);
  return Status(code, message);
}

Status ReadOnly(const TableState& state) { return Failure(ErrFamilyReadOnly, FileContext(state)); }

// The state is null for a Table that was default constructed or moved from, and then there is no
// file name to give.
Status NotOpen(const TableState* state) {
  return Failure(pf::IoFileNotOpen, state == nullptr ? std::string() : FileContext(*state));
}

// A step through the table's handle while a Reader reads through it.
Status InUseByReader(const TableState& state) {
  return Status(pf::IoFileInUse,
                Join(FileContext(state), "a Reader reads the table: end it first"));
}

// A field number out of range answers false, so the caller goes on to the ordinary value call and
// reports what that call says.
bool IsMemoField(const TableState& state, int field) {
  return field >= 0 && static_cast<std::size_t>(field) < state.Table.Fields.size() &&
         state.Table.Fields[static_cast<std::size_t>(field)].Type == 'M';
}

// Fills the list once, at the end of opening. FindField, the messages and a Reader's default
// columns depend on it.
void LearnFields(TableState& state) {
  pf::HeapGuard([&] {
    state.Fields.clear();
    if (state.IsFamily) {
      for (const DbfFamilyField& field : state.FamilyTable.Fields) {
        state.Fields.push_back(Field{std::string(field.Name.View()), field.Type, field.Length,
                                     field.Decimals, field.Hidden});
      }
      return;
    }
    std::vector<std::string> names;
    DbfFamilyFieldNames(state.Table, names);
    for (std::size_t i = 0; i < state.Table.Fields.size(); ++i) {
      const DbfField& field = state.Table.Fields[i];
      // The header's own name stands in when the list of names is shorter than the list of fields.
      state.Fields.push_back(Field{i < names.size() ? names[i] : std::string(field.Name.View()),
                                   field.Type, field.Length, field.Decimals, false});
    }
  });
}

void OpenMemo(TableState& state) {
  state.MemoWanted = state.Table.HasMemo;
  // Either sign is enough: the table's own flag or a single field of type M.
  for (const DbfField& field : state.Table.Fields) {
    if (field.Type == 'M') state.MemoWanted = true;
  }
  // A missing memo file leaves the table readable; its memo reads say why.
  if (state.MemoWanted) DbfMemoOpen(state.Memo, state.Table);
}

// After a rollback the memo file's next free block and size are stale.
void ReopenMemo(TableState& state) {
  // Tests MemoWanted and not Memo.Available, so a memo file that failed to open earlier gets
  // another try.
  if (!state.MemoWanted) return;
  DbfMemoClose(state.Memo);
  DbfMemoOpen(state.Memo, state.Table);
}

std::shared_ptr<TableState> NewState(std::string_view fileName) {
  std::shared_ptr<TableState> state;
  pf::HeapGuard([&] {
    state = std::make_shared<TableState>();
    state->FileName = std::string(fileName);
  });
  return state;
}

// Both tests are needed: the serial rejects a Transaction from an earlier Begin, and a null Store
// means that the latest one has already ended.
bool TransactionOpen(const TableState& state, std::uint64_t serial) {
  return state.TransactionSerial == serial && state.Transaction.Store != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

Status::Status(std::int16_t code, std::string_view message) : code_(code) {
  // Success carries no message, so the common case allocates nothing.
  if (code == 0) return;
  pf::HeapGuard([&] { message_ = std::make_unique<const std::string>(message); });
}

// The message has a single owner, so a copy needs a string of its own.
Status::Status(const Status& other) : code_(other.code_) {
  if (other.message_) {
    pf::HeapGuard([&] { message_ = std::make_unique<const std::string>(*other.message_); });
  }
}

Status& Status::operator=(const Status& other) {
  // The copy is made in full before this object changes, and the temporary then goes to the move
  // assignment. Without a move assignment this line would call itself forever.
  if (this != &other) *this = Status(other);
  return *this;
}

// Must run before any further library call, which would replace the pair. On success the context
// is ignored.
Status StatusFromPair(std::string_view context) {
  if (DbfError == 0) return Status();
  return Status(DbfError, Join(context, DbfLastMessage()));
}

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

Table::Table() = default;

Table::Table(std::shared_ptr<TableState> state) : state_(std::move(state)) {}

Table::~Table() {
  // A Table that was moved from has no state and stops here, so only the last holder closes the
  // file.
  if (!IsOpen()) return;
  // Declared before the calls below, so that its destructor puts the pair back after both have
  // run.
  PairKeeper keep;
  if (state_->Transaction.Store != nullptr) {
    // An unfinished transaction is undone while the file is still open. The memo file need not be
    // reopened here, because the table is about to close.
    DbfRollback(state_->Table, state_->Transaction);
  }
  (void)Close();
}

Table::Table(Table&& other) noexcept : state_(std::move(other.state_)) {}

Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    // Takes over the old table, and its destructor rolls back and closes that table at the end of
    // this block. Plain assignment of the state would skip the close.
    Table closing(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Result<Table> Table::Open(std::string_view fileName, const OpenOptions& options) {
  std::shared_ptr<TableState> state = NewState(fileName);
  TableState& s = *state;
  // DbfOpen takes no name of its own, so the name must be in the table beforehand.
  s.Table.FileName = fileName;
  DbfOpen(s.Table);
  if (DbfError == ErrNotDbf || DbfError == ErrBadField) {
    // A version or size DbfOpen does not take: the family opener reads it.
    Status refused = StatusFromPair(FileContext(s));
    // A refused open may still hold the file, which is let go before the other opener takes the
    // same name.
    if (pf::FileIsOpen(s.Table.File)) DbfClose(s.Table);
    DbfFamilyOpen(s.FamilyTable, fileName);
    if (DbfError != 0) {
      // Its sentence names what it found in the header, which it read last.
      Status status = s.FamilyTable.Message.empty()
                          ? std::move(refused)
                          : Status(DbfError, Join(FileContext(s), s.FamilyTable.Message));
      // The status is already built, since this close sets the pair anew.
      if (pf::FileIsOpen(s.FamilyTable.Table.File)) DbfFamilyClose(s.FamilyTable);
      return status;
    }
    s.IsFamily = true;
    s.Open = true;
    DbfFamilyCodePageOpen(s.Page, s.FamilyTable, options.CodePage);
  } else if (DbfError != 0) {
    Status status = StatusFromPair(FileContext(s));
    if (pf::FileIsOpen(s.Table.File)) DbfClose(s.Table);
    return status;
  } else {
    s.Open = true;
    DbfCodePageOpen(s.Page, s.Table, options.CodePage);
  }
  // Checks the code page call of whichever branch ran. No other library call may come between, or
  // its result would be tested instead.
  if (DbfError != 0) {
    Status status = StatusFromPair(Join(FileContext(s), "code page " + options.CodePage));
    // Hands the state to a Table whose destructor closes the file. The status is built first
    // because s may not be used once the state has gone.
    Table closing(std::move(state));
    return status;
  }
  // A failure to open the memo file is not tested here, so Open still succeeds. Compare Create,
  // which insists on it.
  if (!s.IsFamily) OpenMemo(s);
  LearnFields(s);
  return Table(std::move(state));
}

Result<Table> Table::Create(std::string_view fileName, std::span<const DbfField> fields,
                            std::string_view codePage) {
  std::shared_ptr<TableState> state = NewState(fileName);
  TableState& s = *state;
  // Must come before the cast to 16 bits below: 65537 fields would turn into 1 and pass as a small
  // table.
  if (fields.size() > static_cast<std::size_t>(DbfMaxFields)) {
    return Failure(ErrBadField, FileContext(s));
  }
  std::vector<DbfField> copy;
  // The library gets a copy, so the caller's array stays as it was.
  pf::HeapGuard([&] { copy.assign(fields.begin(), fields.end()); });
  DbfCreateWithCodePage(s.Table, fileName, static_cast<std::int16_t>(copy.size()), copy.data(),
                        codePage);
  if (DbfError != 0) return StatusFromPair(FileContext(s));
  s.Open = true;
  DbfCodePageOpen(s.Page, s.Table, codePage);
  if (DbfError != 0) {
    Status status = StatusFromPair(FileContext(s));
    Table closing(std::move(state));
    return status;
  }
  OpenMemo(s);
  // A new table with memo fields is of no use without its memo file, so here the failure ends the
  // call, with the code that the memo open recorded.
  if (s.MemoWanted && !s.Memo.Available) {
    Status status = Failure(s.Memo.OpenError, Join(FileContext(s), "memo file"));
    Table closing(std::move(state));
    return status;
  }
  LearnFields(s);
  return Table(std::move(state));
}

bool Table::IsOpen() const { return state_ != nullptr && state_->Open; }
bool Table::IsFamily() const { return IsOpen() && state_->IsFamily; }

const std::string& Table::FileName() const {
  // A static empty string gives the returned reference something lasting to name when there is no
  // state.
  static const std::string kNone;
  return state_ == nullptr ? kNone : state_->FileName;
}

std::int32_t Table::RecordCount() const { return IsOpen() ? state_->Records().RecordCount : 0; }

const std::vector<Field>& Table::Fields() const {
  static const std::vector<Field> kNone;
  return IsOpen() ? state_->Fields : kNone;
}

// The view points into the shared state, so it must not outlive the table.
std::string_view Table::CodePage() const {
  return IsOpen() ? std::string_view(state_->Page.Name) : std::string_view();
}

// Returns the index in the full list. Names match without regard to the case of A to Z; other
// bytes must be equal.
Result<int> Table::FindField(std::string_view name) const {
  if (!IsOpen()) return NotOpen(state_.get());
  std::string context = FileContext(*state_);
  pf::HeapGuard([&] { context.append(": field ").append(name); });
  if (!state_->IsFamily) {
    int field = DbfFindField(state_->Table, name);
    if (field < 0) return StatusFromPair(context);
    return field;
  }
  // The family's names, compared as DbfFindField compares dBase III ones.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < state_->Fields.size(); ++i) {
    std::string_view candidate = state_->Fields[i].Name;
    // Hidden fields cannot be found by name but still count: with A, a hidden field and B, looking
    // for "b" gives 2.
    if (state_->Fields[i].Hidden || candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = lower(candidate[k]) == lower(name[k]);
    }
    if (same) return static_cast<int>(i);
  }
  return Failure(ErrNoSuchField, context);
}

// Loads record n for Get and IsDeleted to work on.
Status Table::Read(std::int32_t n) {
  if (!IsOpen()) return NotOpen(state_.get());
  if (state_->Readers > 0) return InUseByReader(*state_);
  DbfReadRecord(state_->Records(), n);
  if (DbfError != 0) return StatusFromPair(RecordContext(*state_, n));
  // Changed only after success, so later messages do not name a record that failed to load.
  state_->Record = n;
  return Status();
}

// Stores the loaded record under number n, which need not be the number it was read from. An open
// Reader is reported before a read-only family.
Status Table::Write(std::int32_t n) {
  if (!IsOpen()) return NotOpen(state_.get());
  if (state_->Readers > 0) return InUseByReader(*state_);
  if (state_->IsFamily) return ReadOnly(*state_);
  DbfWriteRecord(state_->Table, n);
  if (DbfError != 0) return StatusFromPair(RecordContext(*state_, n));
  state_->Record = n;
  return Status();
}

Status Table::Append() {
  if (!IsOpen()) return NotOpen(state_.get());
  if (state_->Readers > 0) return InUseByReader(*state_);
  if (state_->IsFamily) return ReadOnly(*state_);
  DbfAppendRecord(state_->Table);
  // The message names the number the new record would have had: with a count of 10 it says record
  // 11.
  if (DbfError != 0) return StatusFromPair(RecordContext(*state_, state_->Table.RecordCount + 1));
  // The count already includes the new record, so it is also that record's number.
  state_->Record = state_->Table.RecordCount;
  return Status();
}

// Takes off the deletion mark, then sets the fields to null one by one. The first failure ends the
// loop and leaves the earlier fields already cleared. Storing the result takes a Write or Append.
Status Table::ClearRecord() {
  if (!IsOpen()) return NotOpen(state_.get());
  if (state_->IsFamily) return ReadOnly(*state_);
  DbfMarkDeleted(state_->Table, false);
  if (DbfError != 0) return StatusFromPair(FileContext(*state_));
  for (std::size_t i = 0; i < state_->Table.Fields.size(); ++i) {
    DbfWriteNull(state_->Table, static_cast<int>(i));
    if (DbfError != 0) return StatusFromPair(FieldContext(*state_, static_cast<int>(i), false));
  }
  return Status();
}

Result<bool> Table::IsDeleted() const {
  if (!IsOpen()) return NotOpen(state_.get());
  bool deleted = DbfIsDeleted(state_->Records());
  // The answer above means something only if the pair reports no error, so it is checked before it
  // is returned.
  if (DbfError != 0) return StatusFromPair(RecordContext(*state_, state_->Record));
  return deleted;
}

Status Table::MarkDeleted(bool deleted) {
  if (!IsOpen()) return NotOpen(state_.get());
  if (state_->IsFamily) return ReadOnly(*state_);
  DbfMarkDeleted(state_->Table, deleted);
  return StatusFromPair(RecordContext(*state_, state_->Record));
}

// Picks one of three decoders by table and field kind. The caller's value is filled even on some
// failures, when it is marked Invalid and carries a reason.
Status Table::Get(int field, DbfValue& value) {
  if (!IsOpen()) return NotOpen(state_.get());
  TableState& s = *state_;
  if (s.IsFamily) {
    DbfReadFamilyValue(s.FamilyTable, s.Page, field, value);
  } else if (IsMemoField(s, field)) {
    DbfReadMemo(s.Table, s.Memo, s.Page, field, value);
  } else {
    DbfReadValue(s.Table, s.Page, field, value);
  }
  if (DbfError == 0) return Status();
  std::string context = FieldContext(s, field, true);
  // The value's own reason is used only when its code agrees with the pair. Otherwise the error
  // came from elsewhere, and the library's last message describes it.
  if (value.Kind == DbfValueKind::Invalid && value.Code == DbfError) {
    return InvalidValue(value, context);
  }
  return StatusFromPair(context);
}

namespace {

// For a value that was read well but is not of the kind asked for, so there is no library error to
// pass on.
Status WrongKind(const TableState& state, int field) {
  return Failure(ErrWrongType, FieldContext(state, field, true));
}

}  // namespace

// Keeps three outcomes apart: an error in the Result, an empty optional for null, and a string,
// possibly empty, for a value.
Result<std::optional<std::string>> Table::GetText(int field) {
  if (!IsOpen()) return NotOpen(state_.get());
  DbfValue& value = state_->Scratch;
  if (Status status = Get(field, value); !status.Ok()) return status;
  switch (value.Kind) {
    case DbfValueKind::Null:
      return std::optional<std::string>();
    case DbfValueKind::Text:
    case DbfValueKind::Binary: {
      std::optional<std::string> text;
      // Copied, because the next typed getter overwrites the scratch value.
      pf::HeapGuard([&] { text = value.Text; });
      return text;
    }
    default:
      return WrongKind(*state_, field);
  }
}

// Accepts the three numeric kinds. A text field holding digits is still the wrong kind, as nothing
// is parsed here.
Result<std::optional<std::string>> Table::GetDecimalText(int field) {
  if (!IsOpen()) return NotOpen(state_.get());
  DbfValue& value = state_->Scratch;
  if (Status status = Get(field, value); !status.Ok()) return status;
  std::optional<std::string> text;
  switch (value.Kind) {
    case DbfValueKind::Null:
      return text;
    case DbfValueKind::Number:
      pf::HeapGuard([&] { text = DbfDecimalText(value.Number); });
      return text;
    case DbfValueKind::Integer:
      pf::HeapGuard([&] { text = std::to_string(value.Integer); });
      return text;
    case DbfValueKind::Double:
      pf::HeapGuard([&] { text = DbfDoubleText(value.Double); });
      return text;
    default:
      return WrongKind(*state_, field);
  }
}

Result<std::optional<double>> Table::GetDouble(int field) {
  if (!IsOpen()) return NotOpen(state_.get());
  DbfValue& value = state_->Scratch;
  if (Status status = Get(field, value); !status.Ok()) return status;
  switch (value.Kind) {
    case DbfValueKind::Null:
      return std::optional<double>();
    case DbfValueKind::Number: {
      double x = 0;
      DbfDecimalToDouble(value.Number, x);
      // Turning a decimal into a double can fail even though the read succeeded, so the pair is
      // checked a second time.
      if (DbfError != 0) return StatusFromPair(FieldContext(*state_, field, true));
      return std::optional<double>(x);
    }
    case DbfValueKind::Integer:
      // A double holds whole numbers exactly up to 9007199254740992, which is 2 to the power 53.
      // Larger ones may be rounded.
      return std::optional<double>(static_cast<double>(value.Integer));
    case DbfValueKind::Double:
      return std::optional<double>(value.Double);
    default:
      return WrongKind(*state_, field);
  }
}

Result<std::optional<DbfDate>> Table::GetDate(int field) {
  if (!IsOpen()) return NotOpen(state_.get());
  DbfValue& value = state_->Scratch;
  if (Status status = Get(field, value); !status.Ok()) return status;
  if (value.Kind == DbfValueKind::Null) return std::optional<DbfDate>();
  // No conversion is tried: a date written as text gives an error, not a guess.
  if (value.Kind != DbfValueKind::Date) return WrongKind(*state_, field);
  return std::optional<DbfDate>(value.Date);
}

Result<std::optional<bool>> Table::GetLogical(int field) {
  if (!IsOpen()) return NotOpen(state_.get());
  DbfValue& value = state_->Scratch;
  if (Status status = Get(field, value); !status.Ok()) return status;
  if (value.Kind == DbfValueKind::Null) return std::optional<bool>();
  if (value.Kind != DbfValueKind::Logical) return WrongKind(*state_, field);
  return std::optional<bool>(value.Logical);
}

namespace {

// Runs one write of the value layer on a table that may be written.
template <typename Write>
Status SetField(TableState* state, int field, Write write) {
  // Takes a pointer so that the setters can pass an empty state straight on. This one test stands
  // in for the IsOpen check in each of them.
  if (state == nullptr || !state->Open) return NotOpen(state);
  if (state->IsFamily) return ReadOnly(*state);
  write(*state);
  // The callback has to leave its result in the pair. The context is built only on failure, and
  // without a record number, since the record being filled may not be stored yet.
  return StatusFromPair(DbfError == 0 ? std::string() : FieldContext(*state, field, false));
}

}  // namespace

Status Table::SetText(int field, std::string_view utf8, bool cut) {
  return SetField(state_.get(), field, [&](TableState& s) {
    // Memo text goes to the memo file, and the cut option has no effect on it.
    if (IsMemoField(s, field)) {
      DbfWriteMemo(s.Table, s.Memo, s.Page, field, utf8);
    } else {
      DbfWriteText(s.Table, s.Page, field, utf8, cut);
    }
  });
}

Status Table::SetDecimalText(int field, std::string_view text, bool round) {
  return SetField(state_.get(), field,
                  [&](TableState& s) { DbfWriteNumberText(s.Table, field, text, round); });
}

Status Table::SetInteger(int field, std::int64_t value) {
  return SetField(state_.get(), field,
                  [&](TableState& s) { DbfWriteInteger(s.Table, field, value); });
}

Status Table::SetDouble(int field, double value) {
  return SetField(state_.get(), field,
                  [&](TableState& s) { DbfWriteDouble(s.Table, field, value); });
}

Status Table::SetDate(int field, const DbfDate& value) {
  return SetField(state_.get(), field, [&](TableState& s) { DbfWriteDate(s.Table, field, value); });
}

Status Table::SetLogical(int field, bool value) {
  return SetField(state_.get(), field,
                  [&](TableState& s) { DbfWriteLogical(s.Table, field, value); });
}

Status Table::SetNull(int field) {
  return SetField(state_.get(), field, [&](TableState& s) { DbfWriteNull(s.Table, field); });
}

Status Table::Flush() {
  if (!IsOpen()) return NotOpen(state_.get());
  // Read-only tables report success, so callers can flush without asking what kind of table they
  // have.
  if (state_->IsFamily) return Status();  // nothing was written
  DbfFlush(state_->Table);
  return StatusFromPair(DbfError == 0 ? std::string() : FileContext(*state_));
}

Status Table::Close() {
  // Closing twice is not an error, which also lets the destructor follow an explicit Close.
  if (!IsOpen()) return Status();
  // The scan still reads through this handle, so the Reader must end first.
  if (state_->Readers > 0) return InUseByReader(*state_);
  TableState& s = *state_;
  if (s.IsFamily) {
    DbfFamilyClose(s.FamilyTable);
    // The status is taken before the flag changes, and the table counts as closed whatever the
    // library reported.
    Status status = StatusFromPair(DbfError == 0 ? std::string() : FileContext(s));
    s.Open = false;
    return status;
  }
  DbfClose(s.Table);
  Status status = StatusFromPair(DbfError == 0 ? std::string() : FileContext(s));
  // A failure a retry may mend leaves the file open; any other closed it.
  if (!pf::FileIsOpen(s.Table.File)) {
    DbfMemoClose(s.Memo);
    s.Open = false;
  }
  return status;
}

Result<Transaction> Table::Begin() {
  if (!IsOpen()) return NotOpen(state_.get());
  TableState& s = *state_;
  if (s.IsFamily) return ReadOnly(s);
  // The memo file joins the transaction when there is one, so that its blocks and the records are
  // covered together.
  DbfBegin(s.Table, s.Transaction, s.Memo.Available ? &s.Memo.File : nullptr);
  if (DbfError != 0) return StatusFromPair(FileContext(s));
  // Counted only after success: a refused Begin must not outdate the Transaction that is still
  // running.
  ++s.TransactionSerial;
  Transaction transaction;
  // Held weakly, so a forgotten Transaction does not keep the table and its files alive.
  transaction.state_ = state_;
  transaction.serial_ = s.TransactionSerial;
  return transaction;
}

// Gives direct access for library calls. The pointer leads into the shared state and must not be
// kept beyond the table's life.
DbfTable* Table::Records() { return IsOpen() ? &state_->Records() : nullptr; }
DbfFamilyTable* Table::Family() { return IsFamily() ? &state_->FamilyTable : nullptr; }

// ---------------------------------------------------------------------------
// Transaction
// ---------------------------------------------------------------------------

Transaction::~Transaction() {
  // Does nothing after a Commit or Rollback that ended the transaction, or once the table has
  // gone.
  if (!IsOpen()) return;
  PairKeeper keep;
  (void)Rollback();
}

Transaction::Transaction(Transaction&& other) noexcept
    : state_(std::move(other.state_)), serial_(other.serial_) {
  other.state_.reset();
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // Takes over the transaction this object held and rolls it back at the end of the block if it
    // is still open.
    Transaction ending(std::move(*this));
    state_ = std::move(other.state_);
    serial_ = other.serial_;
    other.state_.reset();
  }
  return *this;
}

bool Transaction::IsOpen() const {
  // The lock keeps the state alive for the length of the test.
  std::shared_ptr<TableState> state = state_.lock();
  return state != nullptr && TransactionOpen(*state, serial_);
}

Status Transaction::Commit() {
  std::shared_ptr<TableState> state = state_.lock();
  // One answer covers three cases: the table has gone, the transaction has ended, or a later Begin
  // has replaced it.
  if (state == nullptr || !TransactionOpen(*state, serial_)) {
    return Failure(ErrNoTransaction, state == nullptr ? std::string() : FileContext(*state));
  }
  DbfCommit(state->Table, state->Transaction);
  return StatusFromPair(DbfError == 0 ? std::string() : Join(FileContext(*state), "commit"));
}

Status Transaction::Rollback() {
  std::shared_ptr<TableState> state = state_.lock();
  if (state == nullptr || !TransactionOpen(*state, serial_)) {
    return Failure(ErrNoTransaction, state == nullptr ? std::string() : FileContext(*state));
  }
  DbfRollback(state->Table, state->Transaction);
  Status status =
      StatusFromPair(DbfError == 0 ? std::string() : Join(FileContext(*state), "rollback"));
  // Comes after the status is built, because reopening sets the pair again. A failed rollback
  // leaves the memo file as it was.
  if (status.Ok()) ReopenMemo(*state);
  return status;
}

// Gathers the parts first and passes them to the library in a single call. The parts hold raw
// pointers, and states keeps what they point to alive until the end.
Status CommitTogether(std::initializer_list<Transaction*> transactions) {
  std::vector<std::shared_ptr<TableState>> states;
  std::vector<DbfCommitPart> parts;
  pf::HeapGuard([&] {
    // Room for all is set aside here, so the appends in the loop below do not allocate.
    states.reserve(transactions.size());
    parts.reserve(transactions.size());
  });
  for (Transaction* transaction : transactions) {
    std::shared_ptr<TableState> state =
        transaction == nullptr ? nullptr : transaction->state_.lock();
    // One null or ended transaction refuses the whole group, and as no commit has started yet, the
    // others stay open.
    if (state == nullptr || !TransactionOpen(*state, transaction->serial_)) {
      return Failure(ErrNoTransaction, state == nullptr ? std::string() : FileContext(*state));
    }
    DbfCommitPart part;
    part.Table = &state->Table;
    part.Transaction = &state->Transaction;
    parts.push_back(part);
    states.push_back(std::move(state));
  }
  DbfCommitTogether(parts.data(), parts.size());
  std::string context;
  if (DbfError != 0) {
    context = "commit";
    // The last part marked as failed gives the message its file name: if parts 0 and 2 failed,
    // part 2 is named. With none marked, the context stays plain "commit".
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].Failed) context = Join(FileContext(*states[i]), "commit");
    }
  }
  Status status = StatusFromPair(context);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Not committed and without a Store means the part was rolled back, so its memo file is stale.
    // A part whose Store remains is still open and is left alone.
    if (!parts[i].Committed && parts[i].Transaction->Store == nullptr) ReopenMemo(*states[i]);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

struct Reader::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The scan's threads end before the table may be used again.
  ~State() {
    // Must come before the count drops, since a count of zero lets Read and Write use the handle
    // again.
    DbfScanClose(Scan);
    if (Counted) --Table->Readers;
  }
  // Declared first and so destroyed last: the table's state outlives the scan and the model built
  // on it.
  std::shared_ptr<TableState> Table;
  bool Counted = false;  // counted in Table->Readers
  // Holds the column layout that the scan is opened with. Its columns stand in the same order as
  // Fields.
  DbfBatch Model;
  DbfScan Scan;
  std::vector<int> Fields;  // the field of each column
  Status Stop;              // a stopping value, given at the Next after its block
  bool Stopped = false;
};

Reader::Reader() = default;
Reader::~Reader() = default;
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;

Result<Reader> Reader::Open(Table& table, const ReaderOptions& options) {
  if (!table.IsOpen()) return NotOpen(table.state_.get());
  // One Reader at a time, because a second scan would share the same handle.
  if (table.state_->Readers > 0) return InUseByReader(*table.state_);
  std::unique_ptr<State> state;
  pf::HeapGuard([&] { state = std::make_unique<State>(); });
  state->Table = table.state_;
  // Counted before the steps that can fail. Any early return below destroys the State, which takes
  // the count back.
  ++state->Table->Readers;
  state->Counted = true;
  TableState& s = *state->Table;
  // With no columns named, the Reader gives the fields that are not hidden, in table order.
  if (options.Columns.empty()) {
    for (std::size_t i = 0; i < s.Fields.size(); ++i) {
      if (!s.Fields[i].Hidden) pf::HeapGuard([&] { state->Fields.push_back(static_cast<int>(i)); });
    }
  } else {
    for (const std::string& name : options.Columns) {
      // Columns follow the order of the names given, and a name given twice makes two columns.
      Result<int> field = table.FindField(name);
      if (!field.Ok()) return std::move(field).status();
      pf::HeapGuard([&] { state->Fields.push_back(*field); });
    }
  }
  // Column k of the model is the field at Fields[k], which Next relies on to name a stopping
  // field.
  for (int field : state->Fields) DbfBatchAddColumn(state->Model, field, options.Outputs);
  DbfScanOptions scan;
  scan.First = options.First;
  scan.Count = options.Count;
  scan.Threads = options.Threads;
  scan.BlockRecords = options.BlockRecords;
  scan.StopAtInvalid = options.StopAtInvalid;
  if (s.IsFamily) {
    DbfFamilyBatchPrepare(state->Model, s.FamilyTable, s.Page);
    if (DbfError != 0) return StatusFromPair(FileContext(s));
    if (options.MemoText) DbfFamilyUseInBatch(state->Model, s.FamilyTable);
    DbfScanOpenFamily(state->Scan, s.FamilyTable, state->Model, scan);
  } else {
    DbfBatchPrepare(state->Model, s.Table, s.Page);
    if (DbfError != 0) return StatusFromPair(FileContext(s));
    // Without an opened memo file the scan goes ahead and simply gets no memo.
    bool memo = options.MemoText && s.Memo.Available;
    if (memo) DbfMemoUseInBatch(state->Model, s.Memo);
    DbfScanOpen(state->Scan, s.Table, state->Model, scan, memo ? &s.Memo : nullptr);
  }
  if (DbfError != 0) return StatusFromPair(FileContext(s));
  Reader reader;
  reader.state_ = std::move(state);
  return reader;
}

// True means a block is ready in Batch, false means the end of the scan, and an error is final.
Result<bool> Reader::Next() {
  if (state_ == nullptr) return NotOpen(nullptr);
  State& r = *state_;
  // After a stop each further call repeats the same error and does not touch the scan.
  if (r.Stopped) return r.Stop;
  if (DbfScanNext(r.Scan)) {
    const DbfScanBlock& block = r.Scan.Block;
    // A negative row means nothing stopped the block. Otherwise the block is still handed out with
    // true, and the error waits for the next call.
    if (block.Stop.Row >= 0) {
      TableState& s = *r.Table;
      // The row counts from the block's first record: a block starting at 101 with row 4 means
      // record 105. It is set before FieldContext, which takes the number from here.
      s.Record = block.First + block.Stop.Row;
      int field = r.Fields[static_cast<std::size_t>(block.Stop.Column)];
      r.Stop = InvalidValue(block.StopValue, FieldContext(s, field, true));
      r.Stopped = true;
    }
    return true;
  }
  // The scan returns false both at its end and on failure, and only the pair tells them apart.
  if (DbfError == 0) return false;
  r.Stop = StatusFromPair(RecordContext(*r.Table, r.Scan.FailedRecord));
  r.Stopped = true;
  return r.Stop;
}

const DbfBatch& Reader::Batch() const {
  // A reference cannot report an error, so calling this without a block in hand ends the program.
  // Call it after Next has returned true.
  if (state_ == nullptr || state_->Scan.Block.Batch == nullptr) std::abort();
  return *state_->Scan.Block.Batch;
}

std::int32_t Reader::FirstRecord() const {
  // Gives 0 for a Reader without a state. Otherwise it belongs to the current block and changes
  // with Next.
  return state_ == nullptr ? 0 : state_->Scan.Block.First;
}

int Reader::Threads() const { return state_ == nullptr ? 0 : DbfScanThreads(state_->Scan); }

}  // namespace dbf
