// Building blocks of the processing graph: delivery order, weak targets, source table,
// orientation rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageOrientationUtil.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageProcessingOperation.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVSourceContainer.h"

namespace {

// Records "<name>:<index>" and passes the texture on.
class Recorder : public TRVImageProcessingOperation {
public:
    // `log` is borrowed, not owned: it must outlive the recorder, as the test's local vector does.
    Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    void newTextureAvailable(const TRVTexture& texture, int64_t index) override {
        // Logging before passing the texture on makes the log show depth-first order, with a
        // node's entry ahead of all its targets' entries.
        log_->push_back(name_ + ":" + std::to_string(index));
        updateTargetsWithTexture(texture);
    }
    // Called on this source when a target is attached with addTarget, with the target's index.
    // Logging it lets the test see which attachments happened.
    void transmitPreviousImage(const std::shared_ptr<TRVImageConsumer>&, int64_t index) override {
        log_->push_back(name_ + " offered " + std::to_string(index));
    }

private:
    std::string name_;
    std::vector<std::string>* log_;
};

TEST(ImageSource, DeliversDepthFirstInAttachmentOrderAndSkipsGoneTargets) {
    std::vector<std::string> log;
    Recorder source("S", &log);
    auto a = std::make_shared<Recorder>("A", &log);
    auto a2 = std::make_shared<Recorder>("A2", &log);
    auto b = std::make_shared<Recorder>("B", &log);
    source.addTarget(a, 0);
    source.addTarget(b, 1);
    source.addTarget(b, -1);  // attaches nothing, offers nothing
    a->addTarget(a2, 0);
    source.updateTargetsWithTexture(TRVTexture());
    // The three offers come from the three successful addTarget calls in call order. The texture
    // then reaches A, and A hands it to A2 before the source reaches B, so delivery is depth first
    // in attachment order.
    EXPECT_EQ(log, (std::vector<std::string>{"S offered 0", "S offered 1", "A offered 0", "A:0", "A2:0", "B:1"}));

    log.clear();
    // The source keeps B only weakly: once the last shared_ptr is gone, B receives nothing and its
    // slot is skipped.
    b.reset();
    source.updateTargetsWithTexture(TRVTexture());
    EXPECT_EQ(log, (std::vector<std::string>{"A:0", "A2:0"}));

    log.clear();
    source.removeAllTargets();
    source.updateTargetsWithTexture(TRVTexture());
    EXPECT_TRUE(log.empty());
}

TEST(SourceContainer, IndexesWithinMaximum) {
    TRVSourceContainer table;
    auto s = std::make_shared<TRVImageSource>();
    // A maximum of 0 refuses everything, and a maximum of 2 admits indices 0 and 1 only. Once the
    // table is full, both append and insert return -1.
    EXPECT_EQ(table.append(s, 0), -1);
    EXPECT_EQ(table.append(s, 2), 0);
    EXPECT_EQ(table.append(s, 2), 1);
    EXPECT_EQ(table.append(s, 2), -1);
    EXPECT_EQ(table.insert(s, 2, 2), -1);
    table.removeAtIndex(0);
    // Removing index 0 frees it, and the next append takes that lowest free index again.
    EXPECT_EQ(table.append(s, 2), 0);
}

TEST(ImageOrientation, RotationTableAndDimensionFlips) {
    // Rows are source orientations 0 to 3 and columns target orientations 0 to 4, and column 4
    // repeats column 0. For example, source 1 to target 0 needs 3.
    const int64_t expected[4][5] = {{0, 3, 1, 2, 0}, {3, 0, 2, 1, 3}, {2, 1, 0, 3, 2}, {1, 2, 3, 0, 1}};
    for (int64_t source = 0; source < 4; ++source) {
        for (int64_t target = 0; target < 5; ++target) {
            EXPECT_EQ(TRVImageOrientationUtil::rotationNeeded(source, target), expected[source][target])
                << source << "->" << target;
        }
    }
    // An out-of-range source orientation needs no rotation.
    EXPECT_EQ(TRVImageOrientationUtil::rotationNeeded(9, 1), 0);
    // Codes 1, 2, 6, 7 and 8 swap width and height, and the rest keep them.
    for (int64_t code : {1, 2, 6, 7, 8}) EXPECT_TRUE(TRVImageOrientationUtil::flipsDimensions(code)) << code;
    for (int64_t code : {0, 3, 4, 5}) EXPECT_FALSE(TRVImageOrientationUtil::flipsDimensions(code)) << code;
}

}  // namespace
