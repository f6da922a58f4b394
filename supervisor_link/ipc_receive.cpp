#include "core/dvrcore.h"

void dvrcore::ReadIpc() {}

void dvrcore::OnIpcRead(const boost::system::error_code&, std::size_t) {}
