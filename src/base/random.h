#pragma once
// Bytes from the kernel's cryptographic random source, for identifiers and tokens.
//
//   unsigned char b[8];
//   TRY(base::RandomBytes(b));

#include <span>
#include <string>

#include "base/error.h"

namespace base {

// Fills `out` completely from getrandom(2), going on after short reads and interruptions.
// Error: "getrandom: <reason>" (a SysError) when the source fails.
Error RandomBytes(std::span<unsigned char> out);

// As RandomBytes, drawn from the kernel a block at a time into a buffer of the calling thread, so
// that ids made by the thousand (event ids) cost no system call each. Bytes are handed out once;
// a forked child forgets what its parent had drawn. For identifiers only: secrets and tokens
// take RandomBytes.
Error BufferedRandomBytes(std::span<unsigned char> out);

// A random (version 4) UUID in its canonical lower-case 36-character form. Aborts when the
// random source fails: nothing can be named safely then.
std::string RandomUUID();

}  // namespace base
