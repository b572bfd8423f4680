// Character-set conversion through the system's converter (iconv): the one
// place the library reaches it, so that the layers above include no system
// header for it.
#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace dbf::platform {
namespace {

iconv_t HandleOf(const Converter& converter) { return static_cast<iconv_t>(converter.Handle); }

}  // namespace

Converter::Converter(Converter&& other) noexcept : Handle(other.Handle) { other.Handle = nullptr; }

Converter& Converter::operator=(Converter&& other) noexcept {
  if (this != &other) {
    ConverterClose(*this);
    Handle = other.Handle;
    other.Handle = nullptr;
  }
  return *this;
}

Converter::~Converter() { ConverterClose(*this); }

bool ConverterOpen(Converter& converter, const std::string& to, const std::string& from) {
  ConverterClose(converter);
  iconv_t handle = iconv_open(to.c_str(), from.c_str());
  // iconv_open reports a failure as the all-ones handle.
  if (handle == reinterpret_cast<iconv_t>(-1)) return false;  // NOLINT(performance-no-int-to-ptr)
  converter.Handle = handle;
  return true;
}

void ConverterClose(Converter& converter) {
  if (converter.Handle != nullptr) iconv_close(HandleOf(converter));
  converter.Handle = nullptr;
}

Conversion ConverterRun(Converter& converter, std::string_view in, std::string& out) {
  iconv_t handle = HandleOf(converter);
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  std::size_t start = out.size();
  // Four output bytes per input byte hold any of the pages accepted above.
  HeapGuard([&] { out.resize(start + in.size() * 4 + 8); });
  char* inPtr = const_cast<char*>(in.data());
  std::size_t inLeft = in.size();
  char* outPtr = out.data() + start;
  std::size_t outLeft = out.size() - start;
  std::size_t result = iconv(handle, &inPtr, &inLeft, &outPtr, &outLeft);
  Conversion outcome = Conversion::Done;
  if (result == static_cast<std::size_t>(-1)) {
    outcome = errno == EINVAL ? Conversion::Incomplete : Conversion::Invalid;
  } else if (result != 0 ||  // a count of irreversible conversions: a substitution
             iconv(handle, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    outcome = Conversion::Invalid;
  }
  out.resize(outcome == Conversion::Done ? static_cast<std::size_t>(outPtr - out.data()) : start);
  return outcome;
}

}  // namespace dbf::platform
