// The program's version, fixed when it is built; "dev" for a build without one.
// It lives in version.cpp, outside the core library, so that a copy of the
// program with another version is one small file and a link away.
#pragma once

namespace qel {

const char* version();

}  // namespace qel
