// What the stress plug-ins (stress_plugin.cpp) and the stress test agree on:
// the roles, their IDs and subscriptions, the payloads, the supervisor
// packets and the summary files. Plain data only; shared by the plug-in and
// the test.
//
// Roles, chosen by the plug-in's file name (its stem):
//   producer1..producer3  a worker thread raises numbered events (class 0x4,
//                         type 0x1 for odd numbers, 0x2 for even ones) until
//                         the core refuses one, and along the way requests
//                         (which start request threads in the reader), their
//                         cancellations, progress packets for the supervisor
//                         and (producer1) settings updates. Answers every
//                         supervisor ping with a pong.
//   sink                  takes every producer and reader event through
//                         Write and checks order, completeness and content.
//   keeper                takes the odd-numbered producer events, retains
//                         every payload and releases them later (from its
//                         worker thread and from inside Write), except the
//                         first kKeeperHeld, which it keeps for good: those
//                         are exactly what the core's leak report must name.
//   reader                a reader thread that waits for Close, and a Read on
//                         a request thread per request: it raises numbered
//                         events (class 0x10, type 0x4) carrying the request handle
//                         until the core refuses one.
// Each plug-in writes <stem>.summary into the working directory at Unload:
// "key value" lines (see the test for the keys).
#ifndef DVRCORE_TESTS_RELIABILITY_PLUGINS_STRESS_PROTOCOL_H
#define DVRCORE_TESTS_RELIABILITY_PLUGINS_STRESS_PROTOCOL_H

#include <cstdint>

namespace dvrtest::stress {

inline constexpr uint64_t kProducerIds[3] = {0x110000, 0x120000, 0x130000};
inline constexpr uint64_t kSinkId = 0x210000;
inline constexpr uint64_t kKeeperId = 0x220000;
inline constexpr uint64_t kReaderId = 0x310000;

inline constexpr uint64_t kProducerClass = 0x4;
inline constexpr uint64_t kRequestClass = 0x8;
inline constexpr uint64_t kReaderClass = 0x10;
inline constexpr uint64_t kOddType = 0x1;     // odd-numbered producer events
inline constexpr uint64_t kEvenType = 0x2;    // even-numbered ones
inline constexpr uint64_t kReaderType = 0x4;  // reader events (a type of 0 would match every mask)

inline constexpr int kKeeperHeld = 3;
// A producer stops on its own after this many events even without a stop.
inline constexpr uint64_t kMaxProducerEvents = 200000;
// One request thread raises at most this many events.
inline constexpr uint64_t kMaxRequestEvents = 400;
// A request every this many events of a producer; the previous one is
// cancelled at the same moment.
inline constexpr uint64_t kRequestEvery = 64;
// A progress packet for the supervisor every this many events.
inline constexpr uint64_t kProgressEvery = 256;
// producer1: a settings update every this many events.
inline constexpr uint64_t kUpdateEvery = 1000;

// Supervisor packet commands.
inline constexpr uint32_t kPingCommand = 100;      // test -> producer, aux = ping number
inline constexpr uint32_t kPongCommand = 200;      // producer -> test, aux = ping number
inline constexpr uint32_t kProgressCommand = 201;  // producer -> test, aux = events raised

// Head of every producer and reader payload; filler bytes follow up to the
// event's length, byte i being (number * 31 + i) & 0xFF, and checksum is their sum.
struct PayloadHead {
  uint64_t origin;  // producer ID, or the request handle for reader events
  uint64_t number;  // 0, 1, 2, ... per origin
  uint32_t length;  // the event's length
  uint32_t checksum;
};

// The request handles of a producer: its index in the high half, a count below.
inline uint64_t RequestHandle(unsigned producer, uint64_t n) { return (uint64_t{producer + 1} << 32) | (n + 1); }

}  // namespace dvrtest::stress

#endif  // DVRCORE_TESTS_RELIABILITY_PLUGINS_STRESS_PROTOCOL_H
