// A robot's own server with the hub that it connects to, as docs/examples has them.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/rttools/kxhost.hpp>
#include <kxcommon/kxproxy.hpp>
#include <kxproxies/kxmemoryproxy.hpp>

#include "listener.hpp"
#include "robotserver.hpp"

namespace KX {
namespace {

using testing::Listener;
using testing::NatsServer;
using testing::replaced;
using testing::TemporaryDirectory;
using testing::waitUntil;

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_SITE_PASSWORD", "site", 1);
    ::setenv("KX_VIEWER_PASSWORD", "viewer", 1);
    ::setenv("KX_HOST_PASSWORD", "host", 1);
    for (std::string const name : {"viewer", "host"}) mDirectory.write(name, name);
    startHub(readExample("hub"));
    ::setenv("KX_HUB", ("nats-leaf://r1-site:site@127.0.0.1:" + mHubPort).c_str(), 1);
    mSite = std::make_unique<NatsServer>(
        replaced(readExample("site"), "listen: \"127.0.0.1:4223\"\n", ""));
    awaitLeaf();
  }
  static std::string readExample(std::string const& name) {
    return testing::readFile(KX_SOURCE_DIR "/docs/examples/" + name + "-server.conf");
  }
  /// On ports of its own, which stay the same from then on.
  void startHub(std::string text) {
    text = replaced(text, "listen: \"0.0.0.0:4222\"\n", "");
    mHub = std::make_unique<NatsServer>(replaced(text, "0.0.0.0:7422", "127.0.0.1:-1"));
    std::string const begin = "leafnode connections on 127.0.0.1:";
    ASSERT_TRUE(waitUntil([&] { return mHub->logText().find(begin) != std::string::npos; }));
    std::string const log = mHub->logText();
    auto const at = log.find(begin) + begin.size();
    mHubPort = log.substr(at, log.find('\n', at) - at);
    mHub->setConfiguration(replaced(text, "0.0.0.0:7422", "127.0.0.1:" + mHubPort));
  }
  void awaitLeaf() {
    ++mLeaves;
    ASSERT_TRUE(waitUntil([&] {
      std::string const log = mSite->logText();
      int count = 0;
      for (auto at = log.find("Leafnode connection created"); at != std::string::npos;
           at = log.find("Leafnode connection created", at + 1))
        ++count;
      return count >= mLeaves;
    })) << mSite->logText();
  }
  KXBusOptions options(NatsServer const& server, std::string const& user) const {
    return {
        .url = server.url(), .robot = "r1", .user = user, .passwordFile = mDirectory.file(user)};
  }
  KXValue call(KXHost const& host, std::string const& method,
               std::vector<KXValue> const& arguments) {
    return host.getBroker()->getProxy("KXMemory", 0)->genericCall(method, KXValue(arguments));
  }

  /// The hub learns what the site listens to a moment after the two are connected.
  void awaitStore(KXHost const& viewer) {
    ASSERT_TRUE(waitUntil([&] {
      try {
        call(viewer, "getKeys", {""});
        return true;
      } catch (KXError const&) {
        return false;
      }
    }));
  }

  TemporaryDirectory mDirectory;
  std::unique_ptr<NatsServer> mHub;
  std::string mHubPort;
  std::unique_ptr<NatsServer> mSite;
  int mLeaves = 0;
};

TEST_F(Site, IsWatchedFromTheHubAndGoesOnWithoutIt) {
  KXHost robot({.bus = options(*mSite, "host"), .announced = KXHost::Announced::Everything});
  robot.announce();
  call(robot, "insertData", {"Arm/Angle", 1.5});
  call(robot, "declareEvent", {"Arm/Touched"});
  KXHost viewer({.withStore = false, .bus = options(*mHub, "viewer")});
  auto const listener = KXModule::createModule<Listener>(viewer.getBroker());
  awaitStore(viewer);
  KXMemoryProxy store(viewer.getBroker());
  store.subscribeToEvent("Arm/Touched", "Listener", "onEvent");

  EXPECT_EQ(store.getData("Arm/Angle"), KXValue(1.5));
  for (int i = 1; i <= 100; ++i) call(robot, "raiseEvent", {"Arm/Touched", i});
  EXPECT_EQ(listener->waitFor(100).size(), 100U);

  mHub->kill();
  // Who is at the site notices nothing.
  KXHost neighbour({.withStore = false, .bus = options(*mSite, "host")});
  EXPECT_EQ(call(neighbour, "getData", {"Arm/Angle"}), KXValue(1.5));
  for (int i = 101; i <= 200; ++i) call(neighbour, "raiseEvent", {"Arm/Touched", i});

  mHub->start();
  awaitLeaf();
  // What was raised meanwhile has waited; each comes once, in order.
  std::vector<int> const values = listener->waitFor(200);
  ASSERT_EQ(values.size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(store.getData("Arm/Angle"), KXValue(1.5));
}

TEST_F(Site, LetsNobodyAtTheHubChangeIt) {
  KXHost robot({.bus = options(*mSite, "host"), .announced = KXHost::Announced::Everything});
  robot.announce();
  call(robot, "insertData", {"Arm/Angle", 1.5});
  // A hub that allows everything.
  mHub->kill();
  std::string text = readExample("hub");
  auto const begin = text.find("permissions {");
  auto const end = text.find("allow_responses", begin);
  text.erase(begin, text.find('}', text.find('}', end) + 1) + 1 - begin);
  text = replaced(text, "listen: \"0.0.0.0:4222\"\n", "");
  mHub->setConfiguration(replaced(text, "0.0.0.0:7422", "127.0.0.1:" + mHubPort));
  mHub->start();
  awaitLeaf();
  KXHost viewer({.withStore = false, .bus = options(*mHub, "viewer")});
  awaitStore(viewer);
  EXPECT_EQ(call(viewer, "getData", {"Arm/Angle"}), KXValue(1.5));

  try {
    call(viewer, "insertData", {"Arm/Angle", 9});
    ADD_FAILURE() << "the hub changed a key of the site";
  } catch (KXError const& error) {
    EXPECT_EQ(error.getKind(), KXError::Kind::NotFound) << error.what();
  }
  EXPECT_EQ(call(robot, "getData", {"Arm/Angle"}), KXValue(1.5));
}

}  // namespace
}  // namespace KX
