/*
 * docs_recorder: a test plug-in that writes every configuration document it is
 * offered (IOCTL_UPDATE_CONFIG) as one line, in arrival order, to
 * docs_recorder.log in the core's working directory. Its ID has bit 31 set
 * (index 3) and its Open reports -3, so the status document shows both.
 * Called by the core on the main thread only.
 */
#include <stdio.h>

#include "dvrcore_plugin.h"

#define DOCS_RECORDER_ID 0x80030000ULL

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  (void)in;
  out->id = DOCS_RECORDER_ID;
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  return -3;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
  if (in->code != IOCTL_UPDATE_CONFIG) return 0;
  FILE *log = fopen("docs_recorder.log", "ab");
  if (log == NULL) return 1;
  fwrite(in->data.pointer, 1, in->data.length, log);
  fputc('\n', log);
  fclose(log);
  return 0;
}
