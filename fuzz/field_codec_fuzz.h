#pragma once
// The common part of the field-wise codec fuzz targets: read arbitrary bytes
// into a record that holds other values, then check
// - what is left in the vector is the unread tail of the input;
// - a refused input changes neither the record nor the vector;
// - an accepted input is exactly one encoding: the fixed fields and as many
//   container elements as the count at its offset claims;
// - writing the record back gives the bytes read, with flags as 0 or 1
//   (`expectWritten` may adjust the expectation, e.g. for merged containers).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace kiv_fuzz {

struct FieldLayout {
  size_t countOffset;  // where the u32 element count sits
  size_t fixedSize;    // bytes of the encoding without elements
  size_t elementSize;  // bytes per container element
  std::vector<size_t> flags;  // offsets of bool bytes
};

template <typename Codec, typename Record, typename ExpectWritten>
void FuzzFieldCodec(const uint8_t* data, size_t size, Record record, const FieldLayout& layout,
                    ExpectWritten expectWritten) {
  std::vector<unsigned char> before;
  Codec(record).Serialize(&before);

  std::vector<unsigned char> bytes(data, data + size);
  const bool ok = Codec(record).Deserialize(&bytes);
  const size_t consumed = Consumed(data, size, bytes);
  std::vector<unsigned char> after;
  Codec(record).Serialize(&after);
  Check(after.size() == Codec(record).GetDataSize());

  if (!ok) {
    Check(consumed == 0);
    Check(after == before);
    return;
  }
  Check(size >= layout.countOffset + 4);
  const uint64_t count = U32At(data + layout.countOffset);
  Check(consumed == layout.fixedSize + layout.elementSize * count);

  std::vector<unsigned char> expected(data, data + consumed);
  for (size_t at : layout.flags) expected[at] = expected[at] != 0 ? 1 : 0;
  expectWritten(expected, record);
  Check(after == expected);
}

}  // namespace kiv_fuzz
