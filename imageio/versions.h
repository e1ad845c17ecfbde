// The libraries the program and its format modules use, with the versions
// it runs with: the lines of the version text.
#pragma once

#include <string>

namespace quenfix {

std::string library_versions();

} // namespace quenfix
