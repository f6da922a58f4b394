/*
 * The commands that the supervisor-link test plug-in (ipc_recorder.c) acts on,
 * shared with the tests that send them. Plain C, included from C and C++.
 */
#ifndef DVRCORE_TESTS_SUPERVISOR_LINK_PLUGINS_IPC_RECORDER_H
#define DVRCORE_TESTS_SUPERVISOR_LINK_PLUGINS_IPC_RECORDER_H

/* The recorder's plug-in index; the twin build shares it. */
#define RECORDER_INDEX 0x31u

/* Packet commands. Any other command is only logged. */
#define RECORDER_ECHO        100 /* reply with command 101, payload "echo:" + payload */
#define RECORDER_ECHO_REPLY  101
#define RECORDER_BURST       102 /* payload N (decimal): N replies of command 103, payloads "seq:0".. */
#define RECORDER_BURST_REPLY 103
#define RECORDER_BIG         104 /* payload N (decimal): one message of N bytes, byte i = i % 251 */
#define RECORDER_FAIL        106 /* IOCTL returns 0 and sets error 5 */
#define RECORDER_NOTE        107 /* one more line, "ipcrec <name> note <payload>", at level 25: printed and broadcast */

#endif /* DVRCORE_TESTS_SUPERVISOR_LINK_PLUGINS_IPC_RECORDER_H */
