// Names for the bits and words of the plug-in interface, as the inspector
// prints them. Pure functions; any thread.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_NAMES_H
#define DVRCORE_TOOLS_PLUGIN_INFO_NAMES_H

#include <cstdint>
#include <string>

namespace dvrtools::plugin_info {

// One of the nine subscribable class bits, in subscription-mask order.
struct ClassBit {
  uint64_t bit;
  const char* name;     // the header's constant
  const char* meaning;  // what the core sends with it; empty when plug-ins choose
};
extern const ClassBit kClassBits[9];

// "EVENT_TO_SUPERVISOR", "EVENT_CLASS_LOG", "EVENT_CLASS_1|EVENT_CLASS_CONFIG", ...
std::string DescribeClassWord(uint64_t eventClass, uint64_t source);

// "0x0000000002000002"
std::string Hex64(uint64_t value);
// "0x00200000": at least eight digits, as the core prints IDs.
std::string HexId(uint64_t value);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_NAMES_H
