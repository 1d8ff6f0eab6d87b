// What the destination holds where the filter does not write.  It starts as
// a copy of the source (the front end writes it so), and the host writes
// into it only what the filter wrote: the planes of its full-size requests,
// never a sampled preview.  So every part of the area that the filter leaves
// alone must still come out as the source.  A scripted filter stands in for
// the module here, so that it can ask for exactly the requests of each case.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "run/FilterRun.h"
#include "run/TileDelivery.h"
#include "TestSupport.h"

namespace {

// One destination request of the scripted filter, in image pixels; it
// writes `value` into planes first .. last of the rectangle.
struct Request {
    Rect16 rect;           // in pixels sampled at `rate`
    int16_t first, last;
    int32_t rate = 1;      // a preview when above 1
};

const std::vector<Request> *gScript;
size_t gNext;

uint8_t ValueOf(size_t request) { return (uint8_t)(200 + request); }

void Ask(HostParamBlock *b) {
    const Rect16 none = {0, 0, 0, 0};
    b->inTileRect = none;
    b->outTileRect = gNext < gScript->size() ? (*gScript)[gNext].rect : none;
    if (gNext < gScript->size()) {
        b->outFirstPlane = (*gScript)[gNext].first;
        b->outLastPlane = (*gScript)[gNext].last;
        b->inSampleRate = (*gScript)[gNext].rate << 16;
    }
}

void PI_CALL ScriptedFilter(int16_t selector, void *block, intptr_t *, int16_t *result) {
    HostParamBlock *b = (HostParamBlock *)block;
    *result = 0;
    if (selector == kSelStart) {
        gNext = 0;
        Ask(b);
    } else if (selector == kSelContinue && b->outPixels) {
        const Request &r = (*gScript)[gNext];
        const int32_t planes = r.last - r.first + 1;
        for (int32_t y = 0; y < RectHeight(r.rect); ++y)
            memset(b->outPixels + y * b->outRowBytes, ValueOf(gNext),
                   (size_t)RectWidth(r.rect) * planes);
        ++gNext;
        Ask(b);
    }
}

// The source, then each full-size request's planes set to its value.
Image Expected(const Image &source, const std::vector<Request> &script) {
    Image out = source;
    for (size_t i = 0; i < script.size(); ++i) {
        const Request &r = script[i];
        if (r.rate != 1)
            continue;
        for (int32_t y = r.rect.top; y < r.rect.bottom; ++y)
            for (int32_t x = r.rect.left; x < r.rect.right; ++x)
                for (int32_t p = r.first; p <= r.last; ++p)
                    out.Row(y)[x * out.channels + p] = ValueOf(i);
    }
    return out;
}

struct AreaCase {
    const char *name;
    Rect16 selection;  // top, left, bottom, right
    std::vector<Request> script;
};

TEST(OutputArea, WhatTheFilterLeavesAloneIsTheSource) {
    const Rect16 area = {3, 4, 14, 19};
    const AreaCase cases[] = {
        {"whole area in one request", area, {{area, 0, 3}}},
        {"two bands, every plane", area, {{{3, 4, 9, 19}, 0, 3}, {{9, 4, 14, 19}, 0, 3}}},
        // The colour planes only: the transparency plane must stay the source's.
        {"some planes only", area, {{{3, 4, 9, 19}, 0, 3}, {{9, 4, 14, 19}, 0, 2}}},
        {"part of the area's columns", area, {{{3, 4, 14, 11}, 0, 3}}},
        {"rows never asked for", area, {{{3, 4, 6, 19}, 0, 3}, {{10, 4, 12, 19}, 0, 3}}},
        {"a row asked for twice, first in part", area,
         {{{5, 8, 7, 12}, 1, 1}, {{3, 4, 14, 19}, 0, 3}}},
        {"no request at all", area, {}},
        {"the whole image", {0, 0, 17, 23}, {{{0, 0, 8, 23}, 0, 3}}},
        // A preview, sampled at half size, then one band of the area.
        {"a sampled request", area, {{{1, 2, 7, 9}, 0, 3, 2}, {{3, 4, 5, 19}, 0, 3}}},
    };
    const Image source = MakeImage(23, 17, 4, 7);
    for (const AreaCase &c : cases) {
        SCOPED_TRACE(c.name);
        HostSession session;
        session.module.entry = ScriptedFilter;
        gScript = &c.script;
        RunRequest request;
        request.hasSelection = true;
        request.selection = c.selection;
        Image output;
        RunResult result;
        ASSERT_TRUE(RunOnImages(&session, request, source, nullptr, &output, &result))
            << result.message;
        const Image expected = Expected(source, c.script);
        for (int32_t y = 0; y < source.height; ++y)
            ASSERT_EQ(0, memcmp(output.Row(y), expected.Row(y), source.RowBytes())) << "row " << y;
        EndSession(&session);
    }
}

}  // namespace
