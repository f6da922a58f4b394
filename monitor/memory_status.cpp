// The memory status document: tells the plug-ins whether video is throttled.
// Runs on the I/O service thread (the monitor tick and SetMemoryLow).
#include <tinyxml.h>

#include <cstdint>

#include "core/dvrcore.h"
#include "core/monitor_seams.h"
#include "xml_store/xml_document.h"

void dvrcore::PublishMemoryStatus() {
  dvr::xml::XmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  document.LinkEndChild(root);
  auto* memory = new TiXmlElement("Memory");
  root->LinkEndChild(memory);
  // Integers are written as signed 32-bit numbers: the core's ID reads -2147483648.
  memory->SetAttribute("ID", static_cast<int32_t>(CORE_SOURCE_ID));
  memory->SetAttribute("Throttling", throttled.load() ? 1 : 0);
  memory->SetAttribute("Time", static_cast<int32_t>(monitorSeams.wallSeconds()));
  PublishDocument(document, EVENT_CLASS_4);
}
