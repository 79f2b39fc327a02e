// The o200k_base vocabulary blob, linked in at build time (TW_O200K_BLOB names the file made
// by tw_tokencount_vocabgen, relative to the build folder; configure refuses a tree without the
// npm package it comes from).

#include "platform/tokencount/vocab_blob.h"

__asm__(
    ".section .rodata.tw_o200k_blob,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl tw_o200k_blob_start\n"
    ".hidden tw_o200k_blob_start\n"
    "tw_o200k_blob_start:\n"
    ".incbin \"" TW_O200K_BLOB
    "\"\n"
    ".globl tw_o200k_blob_end\n"
    ".hidden tw_o200k_blob_end\n"
    "tw_o200k_blob_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char tw_o200k_blob_start[];
extern "C" const char tw_o200k_blob_end[];

namespace platform::tokencount {

std::string_view EmbeddedVocabulary() {
  return std::string_view(tw_o200k_blob_start, static_cast<size_t>(tw_o200k_blob_end - tw_o200k_blob_start));
}

}  // namespace platform::tokencount
