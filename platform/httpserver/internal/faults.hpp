#pragma once

// Failures that tests make happen where the system cannot be made to fail on demand. Only
// tests arm them; a point that is not armed costs the server one relaxed atomic load.

namespace web::httpserver::faults {

enum class Point {
  kRegister,    // an accepted socket fails to register with the reactor, as with ENOSPC
  kEarlyFlush,  // the writer of a response's early bytes throws before it writes
  kIdleWake,    // the completion of a kept connection's idle read throws
  kCount,
};

// The next `n` passes through `p` fail (on any server of the process).
void Arm(Point p, int n);

// Whether this pass through `p` fails; the server asks.
bool Hit(Point p) noexcept;

}  // namespace web::httpserver::faults
