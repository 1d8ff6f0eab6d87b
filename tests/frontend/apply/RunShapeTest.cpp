// The path a run takes and its counts, chosen from the plan alone.
#include <gtest/gtest.h>

#include "apply/RunShape.h"

namespace {

TEST(RunShapeTest, PathsTable) {
    const struct {
        const char *what;
        size_t inputs;
        bool batch, dialogOption, showsDialog;
        unsigned cores;
        RunPath path;
        int decoders, hosts;
    } cases[] = {
        {"one file", 1, false, false, false, 15, kStreamOne, 1, 1},
        {"one file with --dialog", 1, false, true, true, 15, kWholeWithDialog, 1, 1},
        {"one file, a script shows the dialog", 1, false, false, true, 15, kWholeWithDialog, 1, 1},
        {"a batch of two", 2, true, false, false, 15, kStreamEach, 1, 2},
        {"a batch of two on 2 cores", 2, true, false, false, 2, kBatchStages, 1, 1},
        {"a batch of twenty", 20, true, false, false, 15, kBatchStages, 7, 5},
        {"a batch of two with --dialog", 2, true, true, true, 15, kBatchStages, 1, 5},
        {"a batch of twenty with --dialog", 20, true, true, true, 15, kBatchStages, 1, 5},
        // A script that shows the dialog opens it on the first file given,
        // as --dialog does: a single decoder takes the inputs in order
        // (several decoders once let it open on whichever came first).
        {"a batch of twenty, a script shows the dialog", 20, true, false, true, 15, kBatchStages,
         1, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunPlan plan;
        plan.batch = c.batch;
        plan.o.inputs.assign(c.inputs, "in.png");
        plan.o.dialog = c.dialogOption;
        plan.showsDialog = c.showsDialog;
        const RunShape shape = ChooseRunShape(plan, c.cores, 15);
        EXPECT_EQ(shape.path, c.path);
        EXPECT_EQ(shape.n.decoders, c.decoders);
        EXPECT_EQ(shape.n.hosts, c.hosts);
    }
}

// The test build's override of a batch's host count (FixedHosts.cpp) puts
// a batch of two on 2 cores on the path a larger machine takes, and one
// larger than its hosts still on the batch's stages.
TEST(RunShapeTest, AGivenHostCountChoosesTheStreamedBatchOnAnyMachine) {
    RunPlan plan;
    plan.batch = true;
    gRunShapeOverride.batchHosts = 2;
    plan.o.inputs.assign(2, "in.png");
    const RunShape two = ChooseRunShape(plan, 2, 2);
    plan.o.inputs.assign(3, "in.png");
    const RunShape three = ChooseRunShape(plan, 2, 2);
    gRunShapeOverride.batchHosts = 0;
    EXPECT_EQ(two.path, kStreamEach);
    EXPECT_EQ(two.n.hosts, 2);
    EXPECT_EQ(two.n.hostThreads, 1);
    EXPECT_EQ(three.path, kBatchStages);
    EXPECT_EQ(three.n.hosts, 2);
}

}  // namespace
