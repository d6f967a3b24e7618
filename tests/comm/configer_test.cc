// The development configuration service (tolva-configer) as the service
// meets it: the reply envelope, the values file read on every request, the
// environment winning over the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "comm/nats.h"
#include "comm/nats_config.h"
#include "support/peers.h"

namespace tolva::comm {
namespace {

using namespace std::chrono_literals;
using testing::Peers;

std::shared_ptr<NatsBus> Connect(const std::string& url) {
  auto bus = NewNatsBus(url, 5, 1, {});
  if (!bus) throw std::runtime_error(bus.error().message());
  return *bus;
}

TEST(Configer, AnswersWithTheEnvelope) {
  Peers& peers = Peers::Shared();
  peers.SetConfig("h2-quoted", "va\"lue");
  auto bus = Connect(peers.NatsUrl());
  for (auto subject : {kConfigSubject, kConfigDevSubject}) {
    SCOPED_TRACE(subject);
    NatsResponse known;
    ASSERT_TRUE(bus->Request(subject, ReqConfiger{"h2-quoted"}, 5s, &known).ok());
    EXPECT_EQ(known.ErrorNo, 200);
    EXPECT_EQ(known.ErrorDesc, "");
    EXPECT_EQ(known.Result, R"("va\"lue")");

    NatsResponse unknown;
    ASSERT_TRUE(bus->Request(subject, ReqConfiger{"h2-unknown"}, 5s, &unknown).ok());
    EXPECT_EQ(unknown.ErrorNo, 404);
    EXPECT_NE(unknown.ErrorDesc.find("h2-unknown"), std::string::npos);

    NatsResponse bad;
    ASSERT_TRUE(bus->Request(subject, std::string_view("not a request"), 5s, &bad).ok());
    EXPECT_NE(bad.ErrorNo, 200);
    EXPECT_FALSE(bad.ErrorDesc.empty());
  }
  peers.RemoveConfig("h2-quoted");
}

TEST(Configer, ReadsTheValuesFileOnEveryRequest) {
  Peers& peers = Peers::Shared();
  auto bus = Connect(peers.NatsUrl());
  peers.SetConfig("h2-live", "one");
  EXPECT_EQ(bus->RequestConfigDev("h2-live").value(), "one");
  peers.SetConfig("h2-live", "two");
  EXPECT_EQ(bus->RequestConfigDev("h2-live").value(), "two");
  peers.RemoveConfig("h2-live");
  EXPECT_FALSE(bus->RequestConfigDev("h2-live").ok());
}

TEST(Configer, TheEnvironmentWins) {
  // The variable must be in the configuration service's environment, so
  // this test starts a set of its own.
  setenv("CONFIGER_H2_ENV_KEY_X", "from the environment", 1);
  Peers own(Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = true});
  unsetenv("CONFIGER_H2_ENV_KEY_X");
  own.SetConfig("h2-env.key-x", "from the file");
  own.SetConfig("h2-file-only", "from the file");
  auto bus = Connect(own.NatsUrl());
  EXPECT_EQ(bus->RequestConfigDev("h2-env.key-x").value(), "from the environment");
  EXPECT_EQ(bus->RequestConfig("h2-env.key-x").value(), "from the environment");
  EXPECT_EQ(bus->RequestConfigDev("h2-file-only").value(), "from the file");
}

// The tool joins the bus through a server list like the service does.
TEST(Configer, TakesAServerList) {
  Peers own(Peers::Options{.nats = true, .mongo = false, .redis = false, .configer = false});
  testing::TempDir dir;
  const std::string values = dir.WriteFile("values.yaml", "h2-listed: yes\n");
  const std::string list =
      "nats://127.0.0.1:" + std::to_string(testing::FreePort()) + "," + own.NatsUrl();
  testing::Process tool({testing::ConfigerBinary(), "-nats", list, "-file", values}, {},
                        dir.Join("out"), dir.Join("err"));
  ASSERT_TRUE(tool.WaitForOutput("tolva-configer listening on " + list, 10s))
      << tool.Stdout() << tool.Stderr();
  auto bus = Connect(own.NatsUrl());
  auto value = bus->RequestConfigDev("h2-listed");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, "yes");
}

// Its command line: help on standard output with status 0; a wrong line
// says what is wrong, then the usage, on standard error with status 2.
TEST(Configer, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } cases[] = {
      {{"--help"}, 0, "usage: tolva-configer -nats", ""},
      {{"-h"}, 0, "usage: tolva-configer -nats", ""},
      {{"-help", "-nats", "nats://127.0.0.1:1"}, 0, "-file   the values file", ""},
      {{"-nats"}, 2, "", "flag needs an argument: -nats\nusage: tolva-configer"},
      {{"-nats", "nats://127.0.0.1:1"}, 2, "", "-file is missing\nusage: tolva-configer"},
      {{"-verbose", "1"}, 2, "", "flag provided but not defined: -verbose\nusage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{testing::ConfigerBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RunResult run = testing::Run(argv, {}, 10s);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Help goes to standard output alone, a refusal to standard error alone.
    EXPECT_EQ(c.status == 0 ? run.err : run.out, "");
  }
}

}  // namespace
}  // namespace tolva::comm
