// Any bytes as a whole table file, given to the header parser alone, with
// both openers' acceptance and the reads they make (DbfOpen's one block, the
// family opener's fixed part and then the header). Must never crash or read
// outside the bytes; a refusal names what it found, and an accepted header
// holds fields that lie within the record and descriptors within the header.
#include <algorithm>
#include <cstdint>

#include "dbf/header.h"
#include "fuzz_support.h"

namespace {

namespace hd = dbf::header;

void CheckAccepted(const hd::Header& h, bool table) {
  FUZZ_CHECK(h.Reached == hd::Step::Done && h.Message.empty() && h.Layout != nullptr);
  FUZZ_CHECK(h.RecordCount <= 0x7FFFFFFFu);
  FUZZ_CHECK(h.TerminatorAt + (h.Terminator < 0 ? 0 : 1) <= h.HeaderLength);
  std::uint64_t end = 1;
  for (const hd::Field& f : h.Fields) {
    FUZZ_CHECK(f.Offset == end && f.Name.size() <= h.Layout->NameSize);
    end += f.Length;
  }
  FUZZ_CHECK(end <= h.RecordLength);
  if (table) {
    FUZZ_CHECK(h.Layout->TableOpens && h.Terminator == dbf::format::Terminator);
    FUZZ_CHECK(h.Fields.size() <= dbf::format::MaxFields && h.HeaderLength < 32768);
  }
}

void CheckOutcome(const hd::Header& h, bool table) {
  if (h.Refused == hd::Refusal::None) {
    CheckAccepted(h, table);
  } else {
    FUZZ_CHECK(!h.Message.empty() && h.Reached != hd::Step::Done);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fileSize = static_cast<std::int64_t>(size);
  hd::Header header;
  hd::Parse(data, std::min(size, dbf::format::MaxHeaderLength), fileSize, hd::Acceptance::Table,
            header);
  CheckOutcome(header, true);

  hd::Header family;
  hd::Parse(data, std::min<std::size_t>(size, 68), fileSize, hd::Acceptance::Family, family);
  if (family.Refused == hd::Refusal::None && family.Wanted != 0) {
    FUZZ_CHECK(family.Wanted <= size && family.Reached == hd::Step::Counted);
    hd::Parse(data, family.Wanted, fileSize, hd::Acceptance::Family, family);
    FUZZ_CHECK(family.Wanted == 0);
  }
  CheckOutcome(family, false);
  // Whatever DbfOpen's acceptance takes, the family's takes with the same fields.
  if (header.Refused == hd::Refusal::None && family.Refused == hd::Refusal::None) {
    FUZZ_CHECK(family.RecordLength == header.RecordLength);
  }
  return 0;
}
