#pragma once

// A test fixture that runs a Server on 127.0.0.1 at an ephemeral port, on a thread of its
// own, and stops it after the test, checking that Run ended without an error.

#include "platform/httpserver/httpserver.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace web::httpserver {

class ServerTest : public testing::Test {
 protected:
  // Two I/O threads unless `options` names a number.
  void Start(Handler handler, Options options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    if (options.ioThreads == 0) options.ioThreads = 2;
    auto [server, listenErr] = Server::Listen(options, std::move(handler));
    ASSERT_FALSE(listenErr) << listenErr.Text();
    server_ = std::move(server);
    thread_ = std::thread([this] { runErr_ = server_->Run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    EXPECT_FALSE(runErr_) << runErr_.Text();
  }
  std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error runErr_;
};

}  // namespace web::httpserver
