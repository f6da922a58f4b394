// The helpers plug-in built as C++: the same source, so that every helper of
// the SDK headers compiles in both languages.
#include "helpers_plugin.c"
