// Printing a report: for people (PrintText) and for scripts (PrintJson, one
// JSON object). The inspector's one thread.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_OUTPUT_H
#define DVRCORE_TOOLS_PLUGIN_INFO_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace dvrtools::plugin_info {

void PrintText(const Report& report, const Verdict& verdict, std::FILE* out);
void PrintJson(const Report& report, const Verdict& verdict, std::FILE* out);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_OUTPUT_H
