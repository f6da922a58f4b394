#include "core/dvrcore.h"

void dvrcore::WritePluginStatus() {}

void dvrcore::PublishDocument(dvrcore_xml::XmlDocument&, uint64_t) {}
