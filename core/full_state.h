// Telling a full settings state from a change request without parsing it.
//
// Every document the core publishes (the core settings and plug-in status
// documents) is a full state: its root starts `<Qorv Delta="0"`, after the
// declaration the printer writes. A settings update applies only a root whose
// Delta attribute reads 1, and the parser keeps a root's attributes as far as
// it has read them whatever follows (a repeated attribute or an error later
// on leaves the first Delta standing). So a text that starts exactly like that
// is one the update would parse only to find Delta 0: the broadcast loop need
// not hand it over at all. Anything else, however it is spelled, is parsed.
//
// Pure function, any thread.
#ifndef DVRCORE_CORE_FULL_STATE_H
#define DVRCORE_CORE_FULL_STATE_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace dvr {

inline bool IsPublishedFullState(const char* text, std::size_t length) {
  std::string_view rest(text, length);
  constexpr std::string_view kDeclaration = "<?xml ?>";
  constexpr std::string_view kRoot = "<Qorv Delta=\"0\"";
  if (rest.substr(0, kDeclaration.size()) == kDeclaration) rest.remove_prefix(kDeclaration.size());
  if (rest.size() <= kRoot.size() || rest.substr(0, kRoot.size()) != kRoot) return false;
  const char next = rest[kRoot.size()];
  return next == ' ' || next == '>' || next == '/';
}

}  // namespace dvr

#endif  // DVRCORE_CORE_FULL_STATE_H
