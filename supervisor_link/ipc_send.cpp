#include <cstdlib>

#include "core/dvrcore.h"

void dvrcore::QueueIpc(void* data, std::size_t) { free(data); }

void dvrcore::SendIpc() {}

void dvrcore::FreeUnsentIpc() {}
