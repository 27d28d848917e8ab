// GoogleTest glue for logdw::Sandbox: start a sandbox or skip the test when
// this machine cannot give one.
//
//   LOGDW_START_OR_SKIP(sandbox, options, [&] { ...; return 0; });
//   const int status = sandbox->wait();
//   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#ifndef STACKTALLY_TOOLS_LOGDW_GTEST_H
#define STACKTALLY_TOOLS_LOGDW_GTEST_H

#include <gtest/gtest.h>

#include "logdw.h"

#define LOGDW_START_OR_SKIP(name, options, ...)                                         \
  auto name##_started = ::logdw::Sandbox::start((options), __VA_ARGS__);                 \
  if (name##_started.status == ::logdw::Sandbox::Status::kUnavailable) {                \
    GTEST_SKIP() << "no sandbox for a private /dev/socket/logdw: " << name##_started.error; \
  }                                                                                     \
  ASSERT_TRUE(name##_started.sandbox) << name##_started.error;                          \
  ::logdw::Sandbox& name = *name##_started.sandbox

#endif  // STACKTALLY_TOOLS_LOGDW_GTEST_H
