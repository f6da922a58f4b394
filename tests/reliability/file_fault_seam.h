/*
 * A test-only seam for failing file operations on purpose, without LD_PRELOAD:
 * the executable that links file_fault_seam.c defines rename(), remove() and
 * fsync() itself, and the XML layer linked statically into the same executable
 * calls these definitions. They forward to the C library's functions unless a
 * fault plan is armed: then they count every call (from 1) and make the calls
 * whose numbers are in the plan fail with the plan's errno, without doing
 * anything.
 *
 * One test thread arms, runs the code under test and disarms; the seam has no
 * lock.
 */
#ifndef DVRCORE_TESTS_RELIABILITY_FILE_FAULT_SEAM_H
#define DVRCORE_TESTS_RELIABILITY_FILE_FAULT_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_FAULT_MAX_FAILURES 4
#define FILE_FAULT_MAX_TRACE    16

/* Starts counting; calls numbered failing[0..count-1] fail with errorNumber. */
void FileFaultArm(const int* failing, int count, int errorNumber);
/* Stops counting and failing; returns the number of calls counted. */
int FileFaultDisarm(void);
/* The calls counted since the last arm, e.g. "rename(core.xml,core.xml.bak)=fail",
 * one per line (paths without their directories). */
const char* FileFaultTrace(void);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_TESTS_RELIABILITY_FILE_FAULT_SEAM_H */
