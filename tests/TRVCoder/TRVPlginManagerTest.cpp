/*
 * Exercises the H.264 encoder plugin registry singleton: registering a factory, replacing it with
 * a later one, and losing it when the singleton is destroyed and recreated.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"

#include <gtest/gtest.h>

namespace {

// Plugin stub whose overrides do nothing; kind records which registered factory built it.
class NullPlugin : public TRVEncoderPlginDelegate {
public:
    explicit NullPlugin(int kind) : kind(kind) {}
    void setDelegate(std::weak_ptr<TRVVideoEncoderPlginDelegate>) override {}
    int32_t setupVideoParaCtx(const std::shared_ptr<TRVVideoEncodeParam>&) override { return 0; }
    void encodeFrame(const std::shared_ptr<TRVI420Frame>&, uint64_t, bool) override {}
    void setVideoRate(uint32_t, uint32_t) override {}
    bool resetCompressionSession() override { return true; }
    void setVideoEncodeParam(const std::shared_ptr<TRVVideoEncodeParam>&) override {}
    int kind;
};

}  // namespace

TEST(TRVPlginManager, RegisterReplaceAndForget) {
    // Destroying first keeps a registration left by another test from leaking into this one.
    TRVPlginManager::destoryInstance();
    auto registry = TRVPlginManager::sharedManager();
    EXPECT_EQ(TRVPlginManager::sharedManager(), registry);
    EXPECT_FALSE(registry->getH264EncodePluginClass());

    registry->registerH264EncodePlgin([] { return std::make_shared<NullPlugin>(1); });
    registry->registerH264EncodePlgin([] { return std::make_shared<NullPlugin>(2); });
    auto pluginClass = TRVPlginManager::sharedManager()->getH264EncodePluginClass();
    ASSERT_TRUE(pluginClass);
    // Calling the stored factory builds a plugin, and the cast confirms it came from one of the
    // lambdas given here.
    auto instance = std::dynamic_pointer_cast<NullPlugin>(pluginClass());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->kind, 2);  // the later registration replaced the first

    TRVPlginManager::destoryInstance();
    auto fresh = TRVPlginManager::sharedManager();
    EXPECT_NE(fresh, registry);
    EXPECT_FALSE(fresh->getH264EncodePluginClass());
}
