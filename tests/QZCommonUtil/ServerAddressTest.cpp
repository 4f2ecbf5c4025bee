/*
 * Checks that each QZServerAddress getter returns its built-in address unless the standard user
 * defaults hold a non-empty override under that getter's key. The defaults are read again on every
 * call. The endpoint table pairs each key with its getter, the scheme the built-in address must
 * start with, and the path it must end with. The shared instance stays the same until
 * destoryInstance drops it.
 */
#include <gtest/gtest.h>

#include "Fixture.h"
#include "QZMacro/QZServerAddress.h"

namespace {

// getter is a pointer to a const member function returning the address, called on the instance
// with .*.
struct Endpoint {
    const char* key;
    std::string (QZServerAddress::*getter)() const;
    const char* scheme;
    const char* pathAndQuery;  // "" for the host's root
};

const Endpoint kEndpoints[] = {
    {"gslb_preference", &QZServerAddress::qzGSLBStaticAddress, "https://", "/getpushurl"},
    {"gslbhz_preference", &QZServerAddress::qzHZGSLBStaticAddress, "https://", "/getpushurl"},
    {"ws_preference", &QZServerAddress::qzWangSuStaticAddress, "http://", ""},
    {"dl_preference", &QZServerAddress::qzDNIONStaticAddress, "https://", "/tavrikget"},
    {"tj_preference", &QZServerAddress::qzTXYSDStaticAddress, "https://", "/sdkstats/report/type=2?version=1"},
    {"hztj_preference", &QZServerAddress::qzSDStaticAddress, "https://", "/sdkstats/report/type=2?version=1"},
    {"send_preference", &QZServerAddress::qzHeartBeatStaticAddress, "https://", "/sdkstats/report/type=1?version=1"},
    {"close_preference", &QZServerAddress::qzHeartBeatCloseStaticAddress, "https://", "/closechannel?url="},
    {"upload_preference", &QZServerAddress::qzSDKLogUploadStaticAddress, "https://", "/sdklog/uploadsdklog"},
    {"networkDiagnoser_preference", &QZServerAddress::qzSDKNetworkDiagnoserStaticAddress, "https://",
     "/statistic/cmds"},
};

// Drops the singleton before resetting the defaults, so the next test starts with a new instance
// and a fresh defaults folder.
class ServerAddressTest : public DefaultsFixture {
protected:
    void TearDown() override {
        QZServerAddress::destoryInstance();
        DefaultsFixture::TearDown();
    }
};

TEST_F(ServerAddressTest, EveryGetterHonoursItsOverrideAtEveryCall) {
    auto book = QZServerAddress::shareInstance();
    for (const auto& e : kEndpoints) {
        SCOPED_TRACE(e.key);
        const std::string builtIn = ((*book).*e.getter)();
        EXPECT_EQ(builtIn.rfind(e.scheme, 0), 0u) << builtIn;
        std::string afterScheme = builtIn.substr(std::string(e.scheme).size());
        auto slash = afterScheme.find('/');
        // The host is whatever lies between the scheme and the first slash, and it must not be
        // empty.
        EXPECT_GT(slash == std::string::npos ? afterScheme.size() : slash, 0u) << "a host";
        // The path starts at the first slash; with no slash at all, as for ws_preference, the
        // expected path is "".
        EXPECT_EQ(slash == std::string::npos ? "" : afterScheme.substr(slash), e.pathAndQuery);

        defaults()->setString("", e.key);  // an empty text counts as absent
        EXPECT_EQ(((*book).*e.getter)(), builtIn);
        defaults()->setString("http://127.0.0.1:8081/one", e.key);
        EXPECT_EQ(((*book).*e.getter)(), "http://127.0.0.1:8081/one");
        defaults()->setString("http://127.0.0.1:8082/two", e.key);
        EXPECT_EQ(((*book).*e.getter)(), "http://127.0.0.1:8082/two");
        // A stored integer is answered in its text form.
        defaults()->setInteger(42, e.key);  // a stored number answers its text form
        EXPECT_EQ(((*book).*e.getter)(), "42");
        defaults()->removeObjectForKey(e.key);
        EXPECT_EQ(((*book).*e.getter)(), builtIn);
    }
    // One key changes one getter only.
    defaults()->setString("http://127.0.0.1:9/gslb", "gslb_preference");
    EXPECT_EQ(book->qzGSLBStaticAddress(), "http://127.0.0.1:9/gslb");
    EXPECT_NE(book->qzHZGSLBStaticAddress(), "http://127.0.0.1:9/gslb");
}

TEST_F(ServerAddressTest, VersionAndSingletonLifetime) {
    auto first = QZServerAddress::shareInstance();
    EXPECT_EQ(first->sdkVersion(), "V3.3.0-ios");
    // A second shareInstance returns the same instance. After destoryInstance, the next call
    // builds a new, non-null one.
    EXPECT_EQ(QZServerAddress::shareInstance(), first);
    QZServerAddress::destoryInstance();
    auto second = QZServerAddress::shareInstance();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
}

}  // namespace
