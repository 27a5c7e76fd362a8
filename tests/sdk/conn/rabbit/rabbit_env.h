#pragma once
// One rabbitmq-server for the whole test binary: it takes seconds to start.
#include "sdk/support/support.h"

#include <gtest/gtest.h>

class RabbitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server = std::make_unique<testsupport::RabbitServer>(); }
  void TearDown() override { server.reset(); }
  static inline std::unique_ptr<testsupport::RabbitServer> server;
};
