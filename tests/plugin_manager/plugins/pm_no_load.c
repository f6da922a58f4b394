/* A shared object that looks like a plug-in but exports no Load: the core must
 * refuse it after opening it, and call nothing in it. */
#include "dvrcore_plugin.h"

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}
