/*
 * Turns class words, masks and IDs into the text that both output formats and the verdict's notes
 * print. DescribeClassWord walks the kClassBits table and falls back on Hex64 for bits that have
 * no name.
 */
#include "names.h"

#include <cstdio>

#include "dvrcore_plugin.h"

namespace dvrtools::plugin_info {

// The order is part of the contract: callers index this table and a plug-in's subscription masks
// with the same number.
const ClassBit kClassBits[9] = {
    {EVENT_CLASS_1, "EVENT_CLASS_1", "video records, with type bit 24"},
    {EVENT_CLASS_2, "EVENT_CLASS_2", ""},
    {EVENT_CLASS_4, "EVENT_CLASS_4", "the core's memory status document"},
    {EVENT_CLASS_8, "EVENT_CLASS_8", ""},
    {EVENT_CLASS_10, "EVENT_CLASS_10", ""},
    {EVENT_CLASS_20, "EVENT_CLASS_20", "also the close-order key"},
    {EVENT_CLASS_LOG, "EVENT_CLASS_LOG", "log records"},
    {EVENT_CLASS_80, "EVENT_CLASS_80", ""},
    {EVENT_CLASS_400, "EVENT_CLASS_400", ""},
};

std::string DescribeClassWord(uint64_t eventClass, uint64_t source) {
  // The special kinds count only when the whole word is equal.
  if (eventClass == EVENT_RELEASE) return "EVENT_RELEASE";
  if (eventClass == EVENT_TO_SUPERVISOR) return "EVENT_TO_SUPERVISOR";
  // With a nonzero source the same word is not special and is spelled out bit by bit below.
  if (eventClass == EVENT_CANCEL && source == 0) return "EVENT_CANCEL";
  std::string text;
  auto add = [&](const std::string& name) { text += (text.empty() ? "" : "|") + name; };
  // Each named bit is struck from the rest, so what remains is unknown bits, appended as one
  // hexadecimal number.
  uint64_t rest = eventClass;
  for (const ClassBit& bit : kClassBits) {
    if ((eventClass & bit.bit) != 0) add(bit.name);
    rest &= ~bit.bit;
  }
  if ((eventClass & EVENT_CLASS_CONFIG) != 0) add("EVENT_CLASS_CONFIG");
  rest &= ~EVENT_CLASS_CONFIG;
  if (rest != 0) add(Hex64(rest));
  if (text.empty()) text = "0 (reaches no plug-in)";
  if (source == 0) text += " (a request)";
  return text;
}

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Eight is a minimum width: 0x200000 gives "0x00200000", while a value above 32 bits prints all
// its digits.
std::string HexId(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace dvrtools::plugin_info
