/*
 * dvrcore_log.h - logging from a plug-in. Part of the plug-in SDK, installed
 * beside dvrcore_plugin.h.
 *
 * A plug-in has no log function of its own to call: it logs by raising a log
 * record through the event callback it received in Load. This header wraps
 * that in two small functions, usable from C and C++ and from any thread:
 *
 *   dvrcore_log_level(cb, id)          asks the core which level is in force
 *                                      for the plug-in's index (-1: none set)
 *   dvrcore_log(cb, id, level, ...)    printf-style; skips the formatting when
 *                                      the core would drop the line anyway
 *
 * The core prints a text that passes its level gate on its console, then hands
 * the record to every plug-in that subscribes to log records (filelog, for
 * instance). A level-0 text from an index without a configured level is
 * printed but not handed on, so a logging plug-in never sees those.
 *
 * Header-only: include it after (or instead of) dvrcore_plugin.h.
 */
#ifndef DVRCORE_LOG_H
#define DVRCORE_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include "dvrcore_plugin.h"

/* Longest text carried, without its terminating zero byte. Longer texts are
 * cut, as the core cuts its own above level 0. */
#define DVRCORE_LOG_MAX_TEXT 511

/* The level in force for the plug-in's index: -1 when none is configured,
 * otherwise 0-100. A level query is answered at once and never queued. */
static inline int32_t dvrcore_log_level(PluginEventCallbackFn callback, uint64_t source) {
  _EventParmsIn in;
  _EventParmsOut out;
  InitEventParmsIn(&in);
  in.source = source;
  in.eventClass = EVENT_CLASS_LOG;
  in.eventType = EVENT_TYPE_QUERY_LEVEL;
  InitEventParmsOut(&out);
  out.result = -1; /* stays -1 if nobody answers (e.g. no core at all) */
  callback(&in, &out);
  return out.result;
}

/* Raises one log text at `level` (0-100, higher is more severe). */
#if defined(__GNUC__)
__attribute__((format(printf, 4, 5)))
#endif
static inline void
dvrcore_log(PluginEventCallbackFn callback, uint64_t source, int32_t level, const char *format, ...) {
  char text[DVRCORE_LOG_MAX_TEXT + 1];
  _EventParmsIn in;
  _EventParmsOut out;
  va_list args;
  int32_t inForce;
  int n;

  if (callback == NULL) return;
  /* Same rule as the core's gate: with a level set, lower texts are dropped. */
  inForce = dvrcore_log_level(callback, source);
  if (inForce != -1 && level < inForce) return;

  va_start(args, format);
  n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  if (n > DVRCORE_LOG_MAX_TEXT) n = DVRCORE_LOG_MAX_TEXT; /* vsnprintf cut it */

  InitEventParmsIn(&in);
  in.length = n + 1; /* the terminating zero byte travels with the text */
  in.data = text;    /* the core copies it before the callback returns */
  in.source = source;
  in.eventClass = EVENT_CLASS_LOG;
  /* The same type word as the core's own texts, so that every log subscriber
   * that matches the core's lines matches ours as well. */
  in.eventType = EVENT_TYPE_HOST_LOG_TEXT;
  SetEventLevel(&in, (uint64_t)(uint32_t)level);
  InitEventParmsOut(&out);
  callback(&in, &out);
}

#endif /* DVRCORE_LOG_H */
