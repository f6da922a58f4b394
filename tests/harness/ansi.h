// Removal of ANSI terminal escape sequences (the colours of console log
// lines), so that tests can match the plain text of a line. Any thread.
#ifndef DVRCORE_TESTS_HARNESS_ANSI_H
#define DVRCORE_TESTS_HARNESS_ANSI_H

#include <string>
#include <string_view>

namespace dvrtest {

// Drops every "ESC [ parameters final-byte" sequence; other bytes stay.
std::string StripAnsi(std::string_view text);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_ANSI_H
