/*
 * Exercises the device-information, address-literal, name-resolution and socket-connection helpers
 * against the machine the tests run on. The CPU test primes both usage readings, burns process CPU
 * time and reads again, then checks that the second read came back quickly and is in range. The
 * identity test checks that the device ID is stable and that the memory figures agree with each
 * other. The parsing and connection tests run RTMP URLs through TRVSocketConnect, covering a
 * refused connect to a closed loopback port and the error chain for a name that does not resolve.
 * A last test starts the shared TRVDTR and reads its version back.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "TRVBasicModuleFramework/TRVDTR.h"
#include "TRVBasicModuleFramework/TRVDeviceManager.h"
#include "TRVBasicModuleFramework/TRVNetAddress.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "tests/support/rtmp/LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;

using Listener = trv::test::LoopbackListener;

TEST(TRVDeviceManagerTest, CpuUsageIsADeltaAndNeverWaits) {
    // The test treats usage as a delta between calls, so these first calls only set the starting
    // point and their results are dropped.
    TRVDeviceManager::getAppCpuUsage();
    TRVDeviceManager::getDeviceCpuUsage();
    // Burn 60 ms of the process's own CPU time (not of the wall clock, which a loaded machine may
    // spend elsewhere) so the next delta has something to show.
    volatile uint64_t sink = 0;
    // Multiplying before dividing keeps the tick count exact: with CLOCKS_PER_SEC at 1000000 this
    // is 60000 ticks past now.
    const std::clock_t until = std::clock() + 60 * CLOCKS_PER_SEC / 1000;
    while (std::clock() < until) sink = sink + 1;

    auto start = Clock::now();
    double app = TRVDeviceManager::getAppCpuUsage();
    double device = TRVDeviceManager::getDeviceCpuUsage();
    // A generous bound: a call that samples by sleeping would take a visible share of a second.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    // The app figure is allowed up to 100 per CPU, so 400 on four cores, plus 1 for rounding. The
    // device-wide figure stays within 0 to 100.
    EXPECT_GT(app, 0.0);
    EXPECT_LE(app, 100.0 * TRVDeviceManager::getCpuNumber() + 1);
    EXPECT_GE(device, 0.0);
    EXPECT_LE(device, 100.0);
}

TEST(TRVDeviceManagerTest, IdentityAndMemoryFigures) {
    std::string id = TRVDeviceManager::getDeviceID();
    // The ID is 32 characters long and must be the same on every call.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id, TRVDeviceManager::getDeviceID());
    EXPECT_FALSE(TRVDeviceManager::getDeviceMode().empty());
    // The test expects no operator name on this machine.
    EXPECT_TRUE(TRVDeviceManager::getOperators().empty());
    EXPECT_GE(TRVDeviceManager::getCpuNumber(), 1);
    int type = TRVDeviceManager::getNetworkIntType();
    std::string text = TRVDeviceManager::getNetworkType();
    // The text form must agree with the numeric type: WiFi gives "WIFI", Ethernet gives
    // "ETHERNET", and any other value gives "NONE".
    EXPECT_EQ(text, type == TRVNetworkTypeWiFi ? "WIFI" : type == TRVNetworkTypeEthernet ? "ETHERNET" : "NONE");

    int64_t physical = TRVDeviceManager::getDevicePhysicalMemory();
    EXPECT_GT(physical, 0);
    EXPECT_GT(TRVDeviceManager::getAppResidentMemory(), 0);
    // The cast to uint64_t keeps physical's value because it was just checked to be positive.
    EXPECT_LE(TRVDeviceManager::getDeviceAvailableMemory(), static_cast<uint64_t>(physical));
}

TEST(TRVDeviceManagerTest, RecognisesAddressLiterals) {
    // Only numeric literals count. Host names, three-part dotted forms, bracketed IPv6 and an
    // octet of 256 are all rejected, and so is the empty string.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true}, {"::1", true},          {"fe80::1", true}, {"2001:db8::8a2e:370:7334", true},
        {"localhost", false}, {"1.2.3", false},      {"", false},       {"[::1]", false},
        {"256.1.1.1", false}, {"example.com", false},
    };
    // Streaming the text into the assertion names the failing case in the report.
    for (const auto& [text, expected] : cases) EXPECT_EQ(TRVDeviceManager::isIPAddress(text), expected) << text;
}

TEST(TRVNetAddressTest, ResolvesLiteralsAndLocalhost) {
    // A literal resolves to itself alone, and localhost may yield IPv4, IPv6 or both. An empty
    // name and a name under the reserved .invalid domain give an empty list rather than an error.
    EXPECT_EQ(TRVNetAddress::getDNSsWithDormain("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
    auto local = TRVNetAddress::getDNSsWithDormain("localhost");
    ASSERT_FALSE(local.empty());
    for (const auto& a : local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
    EXPECT_TRUE(TRVNetAddress::getDNSsWithDormain("").empty());
    EXPECT_TRUE(TRVNetAddress::getDNSsWithDormain("no-such-host.invalid").empty());
}

TEST(TRVSocketConnectTest, ParsesRtmpAddresses) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        uint16_t port;
    };
    // Port 1935 is filled in when the URL has none. The scheme is matched without regard to case,
    // and user info before '@' is dropped. An IPv6 host must be bracketed, and the brackets are
    // stripped. A query may follow the host directly. A port over 65535, an empty port or host,
    // another scheme or a missing scheme all fail.
    const std::vector<Case> cases = {
        {"rtmp://example.com/live/stream", true, "example.com", 1935},
        {"rtmp://example.com:1936/live/s?k=v", true, "example.com", 1936},
        {"RTMP://user:pw@10.0.0.1:80/app", true, "10.0.0.1", 80},
        {"rtmp://[::1]:19350/live", true, "::1", 19350},
        {"rtmp://[2001:db8::1]/live", true, "2001:db8::1", 1935},
        {"rtmp://host?x=1", true, "host", 1935},
        {"rtmp://::1/live", false, "", 0},
        {"rtmp://host:99999/live", false, "", 0},
        {"rtmp://host:/live", false, "", 0},
        {"rtmp:///live", false, "", 0},
        {"http://host/live", false, "", 0},
        {"host/live", false, "", 0},
    };
    for (const auto& c : cases) {
        auto endpoint = TRVSocketConnect::parseServerAddress(c.url);
        // ASSERT ends the test at the first case whose success differs, so the reported case is
        // the first wrong one.
        ASSERT_EQ(endpoint.has_value(), c.ok) << c.url;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
    }
}

TEST(TRVSocketConnectTest, ConnectsToAListenerAndFailsFastOnAClosedPort) {
    Listener listener;
    TRVSocketConnect connect;
    // The listener binds to loopback on a port of its own choosing, which port() reports.
    EXPECT_TRUE(connect.connectToServer("rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/s"));

    uint16_t port = listener.port();
    // With the listener closed nothing accepts on that port, so the connect is refused straight
    // away instead of waiting.
    listener.close();
    auto start = Clock::now();
    EXPECT_FALSE(connect.connectToServer("rtmp://127.0.0.1:" + std::to_string(port) + "/live/s"));
    // Finishing under kDefaultTimeout tells an immediate refusal apart from a connect that waited
    // for the timeout.
    EXPECT_LT(Clock::now() - start, TRVSocketConnect::kDefaultTimeout);  // refused, not timed out
    ASSERT_NE(connect.lastError(), nullptr);
    EXPECT_EQ(connect.lastError()->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(connect.lastError()->code, ECONNREFUSED);
    // A refusal carries no underlying error, unlike the resolver failure in the next test.
    EXPECT_EQ(connect.lastError()->underlyingError, nullptr);
    // The same object is reused after a failure, and a string with no rtmp scheme fails as well.
    EXPECT_FALSE(connect.connectToServer("not an address"));
}

TEST(TRVSocketConnectTest, ANameThatDoesNotResolveCarriesTheResolverCause) {
    TRVSocketConnect connect;
    // A name that cannot resolve is reported as EHOSTUNREACH in the POSIX domain. The resolver's
    // own non-zero code sits underneath it in TRVNetDBErrorDomain.
    EXPECT_FALSE(connect.connectToServer("rtmp://no-such-host.invalid/live/s"));
    const auto error = connect.lastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(error->code, EHOSTUNREACH);
    ASSERT_NE(error->underlyingError, nullptr);
    EXPECT_EQ(error->underlyingError->domain, TRVNetDBErrorDomain);
    EXPECT_NE(error->underlyingError->code, 0);
}

TEST(TRVDTRTest, RemembersTheVersion) {
    // sharedDTR returns one object for the whole process, so its started state and version outlive
    // this test.
    TRVDTR::sharedDTR()->start(std::nullopt, "V3.3.0-ios");
    EXPECT_TRUE(TRVDTR::sharedDTR()->isStarted());
    EXPECT_EQ(TRVDTR::sharedDTR()->version(), "V3.3.0-ios");
}

}  // namespace
