// The daemon's parts in the test's process: the hosted system (driver on the real-time executor,
// simulated chips) and the control socket, with the event loop on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <future>
#include <memory>
#include <thread>

#include "daemon/child_process.h"
#include "vortcomd/config.h"
#include "vortcomd/control_server.h"
#include "vortcomd/hosted_system.h"

namespace daemon_test {

class HostedTest : public testing::Test {
 protected:
  // Starts the system with `config` and, when `control` is set, the control socket.
  void Boot(vortcomd::DaemonConfig config = vortcomd::DaemonConfig::Default(), bool control = true) {
    ASSERT_FALSE(dir_.path().empty());
    hosted_ = std::make_unique<vortcomd::HostedSystem>(config, io_, dir_.path());
    std::string error;
    ASSERT_TRUE(hosted_->Start(&error)) << error;
    if (control) {
      server_ = std::make_unique<vortcomd::ControlServer>(io_, *hosted_, dir_.path() + "/control");
      ASSERT_TRUE(server_->Start(&error)) << error;
    }
    loop_ = std::thread([this] { io_.run(); });
  }

  // Runs `f` on the event loop and waits for it.
  template <typename F>
  void OnLoop(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void TearDown() override {
    if (loop_.joinable()) {
      if (server_) OnLoop([this] { server_->Stop(); });
      work_.reset();
      io_.stop();
      loop_.join();
    }
    server_.reset();
    if (hosted_) {
      EXPECT_EQ(hosted_->Stop(), 0u) << "verifier reports (see the log)";
    }
    hosted_.reset();
  }

  std::string socket_path() const { return dir_.path() + "/control"; }

  TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<vortcomd::HostedSystem> hosted_;
  std::unique_ptr<vortcomd::ControlServer> server_;
  std::thread loop_;
};

}  // namespace daemon_test
