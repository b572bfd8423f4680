// Code pages: byte 29, the .cpg beside a table, the caller's choice, the
// order among them, transcoding both ways and creating a table in a page.
#include "test_support.h"
#include "value/value.h"

namespace pf = dbf::platform;

namespace {

// A table file of one C field holding the given bytes in record 1, with
// byte 29 set and, when cpg is given, a .cpg beside it.
std::string MakeTextTable(const TempDir& dir, std::uint8_t languageDriver, const Bytes& text,
                          const char* cpg = nullptr, const std::string& name = "t.dbf") {
  // Builds the file in the order it lies on disk: header, deletion flag, field bytes, end marker.
  // The field is exactly as long as the text, so no padding gets in unless a test puts it in the
  // bytes. The length goes through an 8-bit cast, so the text must stay within 255 bytes.
  Bytes file = MakeV3({{"TEXT", 'C', static_cast<std::uint8_t>(text.size())}}, 1);
  Patch(file, 29, languageDriver);
  // A blank deletion flag marks the record as not deleted; the field's bytes start one byte after
  // it.
  file.push_back(' ');
  file.insert(file.end(), text.begin(), text.end());
  // 0x1A is the end-of-file mark that dBase puts behind the last record.
  file.push_back(0x1A);
  std::string path = dir.File(name);
  WriteBytes(path, file);
  if (cpg != nullptr) {
    // Cuts the last four characters, so the name must end in a dot and three letters. The
    // extension is written in lower case whatever the table's name looks like; tests that need
    // .CPG write that file themselves.
    std::string cpgPath = path.substr(0, path.size() - 4) + ".cpg";
    WriteBytes(cpgPath, BytesOf(cpg));
  }
  return path;
}

// What one pass of ReadText saw: the page that was chosen, the value decoded with it and the error
// left by opening the page.
struct Read {
  DbfCodePage Page;
  DbfValue Value;
  std::int16_t OpenError = 0;
};

// Opens the table, settles the code page and decodes the field of record 1. A page that fails to
// open does not stop it: the value is still read, so a test can check both the refusal and what
// the text then gives.
Read ReadText(const std::string& path, std::string_view callerName = {}) {
  Read r;
  DbfTable table;
  OpenTable(table, path);
  DbfCodePageOpen(r.Page, table, callerName);
  // Saved at once, because the record read that follows sets DbfError and DbfOk anew. After an
  // unknown page name DbfOk is true again two lines further down.
  r.OpenError = DbfError;
  DbfReadRecord(table, 1);
  EXPECT_TRUE(DbfOk);
  DbfReadValue(table, r.Page, 0, r.Value);
  DbfClose(table);
  return r;
}

}  // namespace

TEST(CodePage, ByteTwentyNineNamesThePage) {
  struct Case {
    std::uint8_t Id;
    Bytes Text;
    std::string Utf8;
    std::string Name;
  };
  // The bytes are picked so that a mix-up of pages shows: 0x9B is a cent sign in CP437 but an o
  // with stroke in CP850, and 0x80 is the euro sign in CP1252 but a control character in Latin-1.
  const std::vector<Case> cases = {
      {0x01, {0x81, 0x9B}, "\u00FC\u00A2", "CP437"},               // ü ¢
      {0x02, {0x82, 0x9B, 0xA4}, "\u00E9\u00F8\u00F1", "CP850"},   // é ø ñ
      {0x03, {0xE9, 0x80}, "\u00E9\u20AC", "CP1252"},              // é €
      {0x26, {0x80, 0xAF, 0xE0}, "\u0410\u043F\u0440", "CP866"},   // А п р
      {0x57, {0xE9, 0x80}, "\u00E9\u20AC", "CP1252"},              // read as CP1252, not Latin-1
      {0xC8, {0x8A, 0xB9, 0xE8}, "\u0160\u0105\u010D", "CP1250"},  // Š ą č
      {0xC9, {0xC0, 0xE0, 0xFF}, "\u0410\u0430\u044F", "CP1251"},  // А а я
      {0x7B, {0x82, 0xA0, 0x41}, "\u3042A", "CP932"},              // あ A
      {0xF0, {0xC3, 0xA9}, "\u00E9", "UTF-8"},                     // as python3-dbf marks UTF-8
  };
  for (const Case& c : cases) {
    // A new folder for each case, so neither a table nor a .cpg from the case before can be found.
    TempDir dir;
    Read r = ReadText(MakeTextTable(dir, c.Id, c.Text));
    EXPECT_EQ(r.Page.LanguageDriver, c.Id);
    EXPECT_EQ(r.Page.Source, DbfCodePageSource::LanguageDriver);
    EXPECT_FALSE(r.Page.HasCpg);
    EXPECT_EQ(r.Page.Name, c.Name);
    // Of the pages listed here, CP932 and UTF-8 are the ones that can take more than one byte for
    // a character.
    EXPECT_EQ(r.Page.SingleByte, c.Name != "CP932" && c.Name != "UTF-8");
    ASSERT_EQ(r.Value.Kind, DbfValueKind::Text) << c.Name << ": " << r.Value.Reason;
    EXPECT_EQ(r.Value.Text, c.Utf8) << c.Name;
  }
}

// In a multi-byte page whose bytes below 0x80 are ASCII each, text of only
// those bytes is its own UTF-8 without the converter: the same text as the
// converter gives it in front of a multi-byte character. A page that reads
// 0x5C as the yen sign keeps its converter.
TEST(CodePage, AsciiTextInMultiBytePagesIsTheConvertersText) {
  struct Case {
    const char* Name;
    Bytes Wide;  // one multi-byte character
    bool AsciiSame;
  };
  const Case cases[] = {
      {"CP932", {0x82, 0xA0}, true},      {"CP936", {0xB0, 0xA1}, true},
      {"CP949", {0xB0, 0xA1}, true},      {"CP950", {0xA4, 0x40}, true},
      {"SHIFT_JIS", {0x82, 0xA0}, false},
  };
  // All of 0x01 to 0x7F, including 0x5C, the byte on which the last case differs; NUL is left out.
  std::string ascii;
  for (int b = 1; b < 0x80; ++b) ascii += static_cast<char>(b);
  TempDir dir;
  // The table serves only to open pages against. Its byte 29 is 0 and it has no .cpg, and the
  // caller's name would overrule both anyway.
  std::string path = MakeTextTable(dir, 0, BytesOf("x"));
  DbfTable table;
  OpenTable(table, path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DbfCodePage page;
    DbfCodePageOpen(page, table, c.Name);
    ASSERT_TRUE(DbfOk);
    EXPECT_FALSE(page.SingleByte);
    EXPECT_EQ(page.AsciiSame, c.AsciiSame);
    std::string alone;
    std::string wide;
    std::string both;
    // Decoding appends, so each of the three results needs its own empty string.
    DbfDecodeText(page, ascii, alone);
    ASSERT_TRUE(DbfOk);
    DbfDecodeText(page, std::string(c.Wide.begin(), c.Wide.end()), wide);
    ASSERT_TRUE(DbfOk);
    DbfDecodeText(page, ascii + std::string(c.Wide.begin(), c.Wide.end()), both);
    ASSERT_TRUE(DbfOk);
    // The wide character forces the whole text through the converter, while the ASCII alone may
    // skip it. Equal results show that the shortcut changes nothing.
    EXPECT_EQ(alone + wide, both);
    // For SHIFT_JIS the decoded text must differ from the input, since 0x5C comes out as the yen
    // sign; an AsciiSame wrongly set to true would lose that.
    EXPECT_EQ(alone == ascii, c.AsciiSame);
  }
  DbfClose(table);
}

TEST(CodePage, NoPageStatedGivesTheNoCodePageOutcomeUntilOneIsNamed) {
  TempDir dir;
  // 0x82 lies outside ASCII, so this text cannot be decoded without a page; in CP850 it is an e
  // with acute accent.
  std::string path = MakeTextTable(dir, 0, {'c', 'a', 'f', 0x82});
  Read r = ReadText(path);
  EXPECT_EQ(r.Page.Source, DbfCodePageSource::None);
  EXPECT_TRUE(r.Page.Name.empty());
  EXPECT_EQ(r.Value.Kind, DbfValueKind::Invalid);
  EXPECT_EQ(r.Value.Code, ErrNoCodePage);

  // The same file becomes readable once the caller names a page. The name is given in lower case
  // and reported in its normal spelling.
  Read named = ReadText(path, "cp850");
  EXPECT_EQ(named.OpenError, 0);
  EXPECT_EQ(named.Page.Source, DbfCodePageSource::Caller);
  EXPECT_EQ(named.Page.Name, "CP850");
  EXPECT_EQ(named.Value.Text, "caf\u00E9");

  // ASCII needs no page.
  EXPECT_EQ(ReadText(MakeTextTable(dir, 0, {'a', 'b'}, nullptr, "a.dbf")).Value.Text, "ab");
}

TEST(CodePage, TheCpgOverrulesByteTwentyNineAndABogusOneDoesNot) {
  struct Case {
    const char* Cpg;
    Bytes Text;
    std::string Utf8;
    DbfCodePageSource Source;
    std::string Name;
  };
  using S = DbfCodePageSource;
  // Byte 29 says CP437 throughout.
  const std::vector<Case> cases = {
      {"UTF-8", {0xC3, 0xA9}, "\u00E9", S::Cpg, "UTF-8"},
      {"utf8\r\n", {0xC3, 0xA9}, "\u00E9", S::Cpg, "UTF-8"},
      {"ANSI 1251", {0xC0}, "\u0410", S::Cpg, "CP1251"},
      {"CP850", {0x9B}, "\u00F8", S::Cpg, "CP850"},
      {"850", {0x9B}, "\u00F8", S::Cpg, "CP850"},
      {"1252", {0x80}, "\u20AC", S::Cpg, "CP1252"},
      {"ISO-8859-1", {0xE9, 0x80}, "\u00E9\u0080", S::Cpg, "ISO-8859-1"},
      {"ISO88591", {0xE9}, "\u00E9", S::Cpg, "ISO-8859-1"},
      {"88591", {0xE9}, "\u00E9", S::Cpg, "ISO-8859-1"},
      {"885915", {0xA4}, "\u20AC", S::Cpg, "ISO-8859-15"},
      {"\xEF\xBB\xBF"
       "CP866",
       {0x80},
       "\u0410",
       S::Cpg,
       "CP866"},
      {"OEM", {0x9B}, "\u00A2", S::LanguageDriver, "CP437"},
      {"KLINGON 42", {0x9B}, "\u00A2", S::LanguageDriver, "CP437"},
      {"", {0x9B}, "\u00A2", S::LanguageDriver, "CP437"},
      {"UTF-16", {0x9B}, "\u00A2", S::LanguageDriver, "CP437"},  // cannot pad with spaces
      {"CP850//TRANSLIT", {0x9B}, "\u00A2", S::LanguageDriver, "CP437"},
  };
  // Where the .cpg is of no use, the expected text is what CP437 gives: 0x9B as the cent sign. The
  // same byte under a .cpg of CP850 gives an o with stroke, so the text itself shows which source
  // won.
  for (const Case& c : cases) {
    TempDir dir;
    Read r = ReadText(MakeTextTable(dir, 0x01, c.Text, c.Cpg));
    // HasCpg tells that the file exists, not that it was used: it is true even for an empty or
    // unknown .cpg, where Source stays LanguageDriver.
    EXPECT_TRUE(r.Page.HasCpg) << c.Cpg;
    EXPECT_EQ(r.Page.Source, c.Source) << c.Cpg;
    EXPECT_EQ(r.Page.Name, c.Name) << c.Cpg;
    EXPECT_EQ(r.Page.LanguageDriver, 0x01);
    EXPECT_EQ(r.Value.Text, c.Utf8) << c.Cpg << ": " << r.Value.Reason;
  }
  TempDir dir;
  Read trimmed = ReadText(MakeTextTable(dir, 0, {'a'}, "  ANSI 1251 \n"));
  // Cpg keeps the file's own wording, less the white space around it; Name holds the normal
  // spelling, which would be CP1251 here.
  EXPECT_EQ(trimmed.Page.Cpg, "ANSI 1251");
}

TEST(CodePage, TheCpgIsFoundInEitherCase) {
  TempDir dir;
  // Byte 29 is 0 in both tables, so 0xC0 can become a Cyrillic A only if the .cpg was found and
  // read.
  std::string upper = MakeTextTable(dir, 0, {0xC0}, nullptr, "T.DBF");
  WriteBytes(dir.File("T.CPG"), BytesOf("1251"));
  EXPECT_EQ(ReadText(upper).Value.Text, "\u0410");
  // Another base name, so that T.CPG cannot be taken for this table's file even where file names
  // ignore case.
  std::string lower = MakeTextTable(dir, 0, {0xC0}, nullptr, "u.dbf");
  WriteBytes(dir.File("u.CPG"), BytesOf("1251"));
  EXPECT_EQ(ReadText(lower).Value.Text, "\u0410");
}

TEST(CodePage, TheCallerOverrulesAllAndAnUnknownNameIsRefused) {
  TempDir dir;
  std::string path = MakeTextTable(dir, 0x01, {0x9B}, "CP850");
  // All three sources disagree on 0x9B: CP437 from byte 29 gives a cent sign, CP850 from the .cpg
  // an o with stroke, and the caller's CP1252 a single closing quote, U+203A.
  EXPECT_EQ(ReadText(path, "1252").Value.Text, "\u203A");
  // A bad name from the caller is an error and does not fall back to the .cpg or byte 29, unlike a
  // bad .cpg, which is passed over. The page stays empty, so the non-ASCII byte then reads as
  // ErrNoCodePage.
  Read unknown = ReadText(path, "KLINGON");
  EXPECT_EQ(unknown.OpenError, ErrUnknownCodePage);
  EXPECT_EQ(unknown.Page.Source, DbfCodePageSource::None);
  EXPECT_TRUE(unknown.Page.Name.empty());
  // Byte 29 and the .cpg are still reported.
  EXPECT_EQ(unknown.Page.LanguageDriver, 0x01);
  EXPECT_EQ(unknown.Page.Cpg, "CP850");
  EXPECT_EQ(unknown.Value.Code, ErrNoCodePage);
}

TEST(CodePage, DbaseTwoHasNoLanguageDriverByte) {
  TempDir dir;
  Bytes file = MakeV2({{"TEXT", 'C', 1}}, 1);
  Patch(file, 29, 0x02);  // inside a dBase II descriptor: not a language driver
  file.push_back(' ');
  file.push_back(0x82);
  WriteBytes(dir.File("t.dbf"), file);
  Read r = ReadText(dir.File("t.dbf"));
  // Were this byte taken for a language driver, 0x02 would mean CP850 and 0x82 would decode;
  // instead no page is found and the text is refused.
  EXPECT_EQ(r.Page.LanguageDriver, 0);
  EXPECT_EQ(r.Value.Code, ErrNoCodePage);
}

TEST(CodePage, BytesWithoutACharacterAndCharactersCutOff) {
  struct Case {
    std::uint8_t Id;
    const char* Cpg;
    Bytes Text;
    std::string Reason;
  };
  // A sequence that ends too early is told apart from one that is wrong. In CP932 0x82 opens a
  // two-byte character, and a padding blank behind it counts as cut off too. In UTF-8 0xC3 at the
  // end is cut off, but 0xC3 followed by a letter is no character. F4 90 80 80 would be U+110000,
  // one past the last code point.
  const std::vector<Case> cases = {
      {0x03, nullptr, {'a', 0x81}, "no such character in code page CP1252"},
      {0x7B, nullptr, {'a', 0x82}, "character cut off at the end of the field"},
      {0x7B, nullptr, {0x82, 0x20}, "character cut off at the end of the field"},
      {0, "UTF-8", {'a', 0xC3}, "character cut off at the end of the field"},
      {0, "UTF-8", {0xC3, 'a'}, "no such character in code page UTF-8"},
      {0, "UTF-8", {0xC0, 0x80}, "no such character in code page UTF-8"},        // overlong
      {0, "UTF-8", {0xED, 0xA0, 0x80}, "no such character in code page UTF-8"},  // surrogate
      {0, "UTF-8", {0xF4, 0x90, 0x80, 0x80}, "no such character in code page UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Read r = ReadText(MakeTextTable(dir, c.Id, c.Text, c.Cpg));
    EXPECT_EQ(r.Value.Kind, DbfValueKind::Invalid);
    EXPECT_EQ(r.Value.Code, ErrNoCharacter);
    EXPECT_EQ(r.Value.Reason, c.Reason);
    // The valid letter in front of the bad byte must not be left behind as a partial result.
    EXPECT_TRUE(r.Value.Text.empty());
  }
}

TEST(CodePage, WritingTextTranscodesOrRefuses) {
  struct Case {
    const char* Page;
    std::uint8_t Length;
    std::string Utf8;
    bool Cut;
    std::int16_t Code;
    Bytes Stored;
  };
  // A cut falls between characters, never inside one. The UTF-8 text with the euro sign takes 1 +
  // 2 + 3 = 6 bytes: a field of 3 holds the first two characters exactly, and a field of 4 has one
  // byte over, which is filled with a blank and not with the first byte of the euro sign.
  const std::vector<Case> cases = {
      {"CP850", 5, "\u00F1and\u00FA", false, 0, {0xA4, 'a', 'n', 'd', 0xA3}},
      {"CP1252", 5, "\u00F1and\u00FA", false, 0, {0xF1, 'a', 'n', 'd', 0xFA}},
      {"CP1252", 3, "\u20AC", false, 0, {0x80, ' ', ' '}},
      {"CP850", 3, "\u20AC", false, ErrNoCharacter, {}},
      {"CP850", 3, "  a", false, 0, {' ', ' ', 'a'}},
      {"CP850", 3, "abcd", false, ErrValueTooLarge, {}},
      {"CP850", 3, "abcd", true, 0, {'a', 'b', 'c'}},
      {"CP850", 3, "abc\u20AC", false, ErrNoCharacter, {}},  // not hidden by the length
      {"UTF-8", 3, "a\u00E9\u20AC", true, 0, {'a', 0xC3, 0xA9}},
      {"UTF-8", 4, "a\u00E9\u20AC", true, 0, {'a', 0xC3, 0xA9, ' '}},
      {"UTF-8", 4, "a\u00E9\u20AC", false, ErrValueTooLarge, {}},
      {"CP932", 3, "\u3042\u3044", true, 0, {0x82, 0xA0, ' '}},
      {"CP932", 4, "\u3042\u3044", false, 0, {0x82, 0xA0, 0x82, 0xA2}},
      {"CP932", 4, "\u00E9", false, ErrNoCharacter, {}},
      {"CP932", 4, "\u00A5", false, ErrNoCharacter, {}},  // the converter's look-alike, 0x5C
      {"CP850", 3, "\xC3", false, ErrInvalidValue, {}},
      {"", 3, "\u00E9", false, ErrNoCodePage, {}},
      {"", 3, "abc", false, 0, {'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The field starts out full of '#', so padding that was not written would show up as leftover
    // marks.
    std::string path = MakeTextTable(dir, 0, Bytes(c.Length, '#'));
    DbfTable table;
    OpenTable(table, path);
    DbfCodePage page;
    DbfCodePageOpen(page, table, c.Page);
    ASSERT_TRUE(DbfOk) << c.Page;
    DbfReadRecord(table, 1);
    Bytes before = table.RecordBuffer;
    DbfWriteText(table, page, 0, c.Utf8, c.Cut);
    EXPECT_EQ(DbfError, c.Code) << c.Page << " " << c.Utf8;
    // A refused text must leave the record as it was, so the expected bytes change only on
    // success. The + 1 steps over the deletion flag, which must stay untouched in either case.
    Bytes expected = before;
    if (c.Code == 0) std::copy(c.Stored.begin(), c.Stored.end(), expected.begin() + 1);
    EXPECT_EQ(table.RecordBuffer, expected) << c.Page << " " << c.Utf8;
    if (c.Code == 0) {
      // What was stored reads back as the text, cut where it was cut.
      DbfValue value;
      DbfReadValue(table, page, 0, value);
      std::string back = value.Text;
      // Compares only as much of the text as came back, since a cut value is shorter: "abcd"
      // stored in 3 bytes returns "abc". The padding must be gone on reading, or the euro sign in
      // its field of 3 would not match.
      EXPECT_EQ(c.Utf8.substr(0, back.size()), back);
    }
    DbfClose(table);
  }
}

TEST(CodePage, DecodeAndEncodeTextAppendOrLeaveTheOutputAlone) {
  TempDir dir;
  DbfTable table;
  OpenTable(table, MakeTextTable(dir, 0x02, {' '}));
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  // Starting with a character already in the string tells appending from replacing. The string
  // then takes decoded UTF-8 and encoded CP850 bytes in turn, which is fine for checking but is
  // not text in either page.
  std::string out = "x";
  DbfDecodeText(page, "\x82", out);
  EXPECT_EQ(out, "x\u00E9");
  DbfEncodeText(page, "\u00E9!", out);
  EXPECT_EQ(out, "x\u00E9\x82!");
  DbfEncodeText(page, "\u20AC", out);
  EXPECT_EQ(DbfError, ErrNoCharacter);
  EXPECT_EQ(out, "x\u00E9\x82!");
  // A page that was never opened behaves like a table that states none: non-ASCII bytes are
  // refused and the output is kept.
  DbfCodePage none;
  DbfDecodeText(none, "\x82", out);
  EXPECT_EQ(DbfError, ErrNoCodePage);
  EXPECT_EQ(out, "x\u00E9\x82!");

  // Memo text runs far beyond a field: every length across the pieces the
  // decoder works in, ASCII runs and accented letters mixed.
  for (std::size_t length : {255u, 256u, 257u, 263u, 1000u, 70000u}) {
    std::string bytes;
    std::string utf8;
    for (std::size_t i = 0; i < length; ++i) {
      // Gives single accented letters at every eleventh place and whole blocks of 64 in every
      // third block: bytes 0 to 63 are all accented, 64 to 191 mostly ASCII. Each accented letter
      // is one byte in CP850 but two in UTF-8, so input and output positions drift apart.
      bool accented = i % 11 == 0 || (i / 64) % 3 == 0;
      bytes += accented ? '\x82' : static_cast<char>('a' + i % 26);
      utf8 += accented ? std::string("\u00E9") : std::string(1, static_cast<char>('a' + i % 26));
    }
    std::string decoded;
    DbfDecodeText(page, bytes, decoded);
    ASSERT_TRUE(DbfOk) << length;
    EXPECT_EQ(decoded, utf8) << length;
    std::string encoded;
    DbfEncodeText(page, utf8, encoded);
    EXPECT_EQ(encoded, bytes) << length;
    // A byte without a character at the very end still refuses the whole.
    std::string refused = "keep";
    DbfCodePage cp1252;
    DbfCodePageOpen(cp1252, table, "CP1252");
    // The bytes before the last are all valid in CP1252, where 0x82 is a low quotation mark; only
    // 0x81 has no character. At 70000 bytes much has been decoded by then, yet none of it may
    // reach the output.
    DbfDecodeText(cp1252, bytes + "\x81", refused);
    EXPECT_EQ(DbfError, ErrNoCharacter);
    EXPECT_EQ(refused, "keep");
  }
  DbfClose(table);
}

TEST(CodePage, LanguageDriverTable) {
  EXPECT_EQ(DbfLanguageDriverCodePage(0x02), "CP850");
  EXPECT_EQ(DbfLanguageDriverCodePage(0x57), "CP1252");
  EXPECT_EQ(DbfLanguageDriverCodePage(0x00), "");
  EXPECT_EQ(DbfLanguageDriverCodePage(0xFF), "");
  EXPECT_EQ(DbfCodePageLanguageDriver("cp850"), 0x02);
  EXPECT_EQ(DbfCodePageLanguageDriver("ANSI 1252"), 0x03);  // the first ID of the page
  EXPECT_EQ(DbfCodePageLanguageDriver("CP1251"), 0xC9);
  // Not the reverse of reading: a byte 29 of 0xF0 is read as UTF-8, but no ID is offered for
  // writing it. That 0 is what goes into byte 29 when a UTF-8 table is created, with the page
  // named in a .cpg instead.
  EXPECT_EQ(DbfCodePageLanguageDriver("UTF-8"), 0);
  EXPECT_EQ(DbfCodePageLanguageDriver("ISO-8859-1"), 0);
  // Every ID's page is one the system converts, except Mac Greek, which
  // this system's converter lacks: such a byte 29 counts as no page.
  for (int id = 1; id < 256; ++id) {
    // The counter is an int because an 8-bit one would wrap to 0 and never reach 256.
    std::string name(DbfLanguageDriverCodePage(static_cast<std::uint8_t>(id)));
    if (name.empty()) continue;
    TempDir dir;
    Read r = ReadText(MakeTextTable(dir, static_cast<std::uint8_t>(id), {'a'}));
    EXPECT_EQ(r.Page.Source,
              name == "MAC-GREEK" ? DbfCodePageSource::None : DbfCodePageSource::LanguageDriver)
        << name;
  }
}

TEST(CreateWithCodePage, WritesByteTwentyNineOrACpg) {
  struct Case {
    std::string Name;
    const char* Page;
    std::uint8_t Id;
    const char* Cpg;  // nullptr: none written
    std::string CpgName;
  };
  const std::vector<Case> cases = {
      {"t.dbf", "CP850", 0x02, nullptr, "t.cpg"},
      {"t.dbf", "ANSI 1251", 0xC9, nullptr, "t.cpg"},
      {"t.dbf", "utf-8", 0, "UTF-8", "t.cpg"},
      {"T.DBF", "UTF-8", 0, "UTF-8", "T.CPG"},
      {"t.dbf", "ISO-8859-1", 0, "ISO-8859-1", "t.cpg"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    DbfTable table;
    DbfField field{"TEXT", 'C', 4, 0, 0};
    DbfCreateWithCodePage(table, dir.File(c.Name), 1, &field, c.Page);
    ASSERT_TRUE(DbfOk) << c.Page;
    // The header kept in memory must agree with the file, whose byte 29 is checked after closing.
    EXPECT_EQ(table.HeaderImage[29], c.Id);
    DbfClose(table);
    Bytes file = ReadBytes(dir.File(c.Name));
    EXPECT_EQ(file[29], c.Id) << c.Page;
    bool hasCpg = std::filesystem::exists(dir.File(c.CpgName));
    EXPECT_EQ(hasCpg, c.Cpg != nullptr) << c.Page;
    if (hasCpg && c.Cpg != nullptr) {
      EXPECT_EQ(ReadBytes(dir.File(c.CpgName)), BytesOf(c.Cpg));
    }
    DbfTable back;
    OpenTable(back, dir.File(c.Name));
    DbfCodePage page;
    DbfCodePageOpen(page, back);
    // With an ID the page's name comes from the ID, without one from the .cpg. In the cases where
    // Cpg is null the ID has a page, so the null pointer is never used as a name.
    EXPECT_EQ(page.Name,
              DbfLanguageDriverCodePage(c.Id).empty() ? c.Cpg : DbfLanguageDriverCodePage(c.Id));
    DbfClose(back);
  }
}

TEST(CreateWithCodePage, NoPageCreatesExactlyWhatDbfCreateDoes) {
  TempDir dir;
  // The header stores the date of the last update; a fixed date keeps the two files equal even if
  // midnight passes between them.
  ScopedDate date(2026, 3, 4);
  DbfField fields[] = {{"A", 'C', 3, 0, 0}, {"B", 'N', 5, 2, 0}};
  DbfTable plain;
  DbfCreate(plain, dir.File("plain.dbf"), 2, fields);
  DbfClose(plain);
  DbfTable paged;
  DbfCreateWithCodePage(paged, dir.File("paged.dbf"), 2, fields, "");
  ASSERT_TRUE(DbfOk);
  DbfClose(paged);
  EXPECT_EQ(ReadBytes(dir.File("paged.dbf")), ReadBytes(dir.File("plain.dbf")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("paged.cpg")));
}

TEST(CreateWithCodePage, AnUnknownPageCreatesNothing) {
  TempDir dir;
  DbfTable table;
  DbfField field{"TEXT", 'C', 4, 0, 0};
  DbfCreateWithCodePage(table, dir.File("t.dbf"), 1, &field, "KLINGON");
  EXPECT_EQ(DbfError, ErrUnknownCodePage);
  EXPECT_FALSE(DbfOk);
  EXPECT_FALSE(std::filesystem::exists(dir.File("t.dbf")));
  // Besides leaving no file on disk, the refusal must leave no open handle in the table.
  EXPECT_FALSE(pf::FileIsOpen(table.File));
}

TEST(CreateWithCodePage, AStaleCpgIsMadeToAgreeWithByteTwentyNine) {
  TempDir dir;
  WriteBytes(dir.File("t.cpg"), BytesOf("UTF-8"));
  DbfTable table;
  DbfField field{"TEXT", 'C', 4, 0, 0};
  DbfCreateWithCodePage(table, dir.File("t.dbf"), 1, &field, "CP850");
  ASSERT_TRUE(DbfOk);
  DbfClose(table);
  // A .cpg overrules byte 29, so the old UTF-8 file would have made the new CP850 table read
  // wrongly. It is rewritten here, although creating a CP850 table with no .cpg beside it does not
  // add one.
  EXPECT_EQ(ReadBytes(dir.File("t.cpg")), BytesOf("CP850"));
}

TEST(CreateWithCodePage, AFailedPageWriteGivesTheFileBack) {
  // The last two steps of the creation are the seek and the byte 29 write.
  long steps = 0;
  {
    TempDir dir;
    DbfTable table;
    DbfField field{"TEXT", 'C', 4, 0, 0};
    // The fault is set at a step far beyond any that is reached, so this run fails nowhere and
    // only counts the steps.
    ScopedFault count(1L << 30);
    DbfCreateWithCodePage(table, dir.File("t.dbf"), 1, &field, "CP850");
    // Read before DbfClose, whose own file operations would otherwise be counted and shift the
    // last two steps.
    steps = count.Steps;
    DbfClose(table);
  }
  // Fails each of the two steps in turn: if the count were 12, the runs would fail at step 11 and
  // then at step 12.
  for (long step = steps - 1; step <= steps; ++step) {
    TempDir dir;
    DbfTable table;
    DbfField field{"TEXT", 'C', 4, 0, 0};
    {
      ScopedFault fault(step, pf::IoDiskFull);
      DbfCreateWithCodePage(table, dir.File("t.dbf"), 1, &field, "CP850");
      // Shows that the chosen step was reached; otherwise the checks below would be about a
      // creation that met no fault.
      EXPECT_TRUE(fault.Injected);
    }
    // The caller must see the error of the failed step, not the outcome of the clean-up after it,
    // and the table must be back in its closed state with no handle or record buffer.
    EXPECT_EQ(DbfError, pf::IoDiskFull) << step;
    EXPECT_FALSE(pf::FileIsOpen(table.File));
    EXPECT_TRUE(table.RecordBuffer.empty());
    EXPECT_EQ(table.State, Closed);
  }
}
