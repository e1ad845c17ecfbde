// Formats recognised by their contents rather than their extension.
#pragma once

namespace quenfix {

int content_load(const char* name);
int content_save(const char* name);

} // namespace quenfix
