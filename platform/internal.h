// Steps the file layer and the write-back store share; not part of the
// platform's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dbf::platform::internal {

struct Part {
  const void* Data = nullptr;
  std::size_t Size = 0;
};

FileFault AskFault(FileStep step);

// Positioned steps on the file itself, past any store; each asks the fault
// seam as the step it is. A read stops only at the end of the file.
std::int16_t ReadAt(File& file, std::int64_t position, void* data, std::size_t count,
                    std::size_t& got);
std::int16_t WriteAt(File& file, std::int64_t position, const Part* parts, int partCount);
// throughStore: a file in a transaction is cut in its store instead.
std::int16_t CutAt(File& file, std::int64_t size, bool throughStore = false);
std::int16_t SizeOf(File& file, std::int64_t& size);
// The size and identity of the open file: one fstat, asked as a Size step.
std::int16_t StatOf(const File& file, std::int64_t& size, FileIdentity& identity);

// The store's side of a file's write, cut and read (file.Store is set).
// StoreWrite keeps the first `wanted` bytes of the parts at position.
std::int16_t StoreWrite(File& file, std::int64_t position, const Part* parts, int partCount,
                        std::size_t wanted);
std::int16_t StoreCut(File& file, std::int64_t size);
// Lays the kept pages over bytes read from the file at position: got grows
// to what the transaction's length holds within capacity.
void StoreOverlay(const File& file, std::int64_t position, std::uint8_t* data, std::size_t capacity,
                  std::size_t& got);
std::int64_t StoreLength(const File& file);
// Forgets a file that ends or closes while attached.
void StoreDetach(File& file);

}  // namespace dbf::platform::internal
