#include "tests/harness/ansi.h"

namespace dvrtest {

std::string StripAnsi(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      // Parameter and intermediate bytes are 0x20-0x3F; the final byte ends it.
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x3F) ++j;
      if (j < text.size()) {
        i = j;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

}  // namespace dvrtest
