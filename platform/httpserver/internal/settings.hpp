#pragma once

// What every connection of one server reads. Not part of the layer's public interface.

#include "platform/base/result.hpp"
#include "platform/httpserver/httpserver.hpp"
#include "platform/httpserver/internal/faults.hpp"

#include <chrono>
#include <memory>

namespace web::httpserver::internal {

// Outlives the server's connections.
struct ConnectionSettings {
  Handler handler;
  std::chrono::milliseconds readTimeout;
  std::chrono::milliseconds writeTimeout;
  std::shared_ptr<FaultPlan> faults;  // none in production
};

// Fails when a read or write window is not positive: such a window would end every wait at once.
Error CheckWindows(const Options& options);

}  // namespace web::httpserver::internal
