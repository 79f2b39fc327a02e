// The Profile package reader over arbitrary bytes: it never crashes or reads outside its
// input, every entry read stays within its bound, and whatever it accepts is exactly the
// archive the writer makes for the package it returned.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "domain/profiles/public/package/package.h"
#include "domain/profiles/package/zip.h"

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace package = domain::profiles::package;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The ZIP layer alone, with a small limit.
  constexpr uint64_t kLimit = 1 << 16;
  base::Result<package::zip::Reader> reader = package::zip::Reader::Open(input);
  if (reader.ok()) {
    for (const package::zip::Entry& entry : reader->entries()) {
      base::Result<package::zip::EntryData> opened = reader->OpenEntry(entry);
      if (!opened.ok()) continue;
      FUZZ_CHECK(opened->compressed.data() >= input.data() &&
                 opened->compressed.data() + opened->compressed.size() <= input.data() + input.size());
      base::Result<std::string> bytes = reader->ReadEntry(*opened, kLimit);
      if (bytes.ok()) FUZZ_CHECK(bytes->size() <= std::min<uint64_t>(entry.uncompressed_size, kLimit) + 1);
    }
  }

  base::Result<package::Package> pkg = package::DecodePackageArchive(input);
  if (!pkg.ok()) {
    FUZZ_CHECK(base::Is(pkg.error(), package::kErrInvalidPackage) ||
               base::Is(pkg.error(), package::kErrPackageNeedsUpdate));
    return 0;
  }
  base::Result<std::string> again = package::EncodePackageArchive(*pkg);
  FUZZ_CHECK(again.ok() && *again == input);
  return 0;
}
