// Whole filter runs in-process on the built module: the host drives the
// phases band by band on mapped images, as a job hands them over, and the
// results are compared with independent references computed here.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "host/HostTypes.h"
#include "host/PluginLib.h"
#include "run/FilterRun.h"
#include "run/Interrupt.h"
#include "run/ResultText.h"
#include "TestSupport.h"
#include "waver/Script.h"
#include "waver/WaverFilter.h"

namespace {

// A smooth test pattern (neighbouring samples differ by a few levels), so
// that a curve that falls a hair short of its value, as the filter's
// arithmetic makes it, stays within one level of the exact shift, while a
// shift by a wrong column is off by several levels.
Image Pattern(int32_t width, int32_t height, int32_t channels) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize((size_t)width * height * channels);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                const int32_t t = (x * 5 + y * 3 + c * 40 + (x * x) % 7) % 510;
                image.Row(y)[x * channels + c] = (uint8_t)(t < 255 ? t : 510 - t);
            }
    return image;
}

enum Edge { kWrap, kRepeat };

// The source column of destination column x for a shift of `shift` pixels
// to the right, on a row of `width` pixels.
double SourceColumn(double x, double shift, int32_t width, Edge edge) {
    double s = x - shift;
    if (edge == kWrap) {
        s = fmod(s, (double)width);
        if (s < 0)
            s += width;
    }
    return s;
}

// Linear interpolation of plane c of a row of w pixels at a column, where
// columns outside the row wrap around or take the nearest edge pixel.
double SampleRow(const uint8_t *row, int32_t channels, int32_t w, int32_t c, double column,
                 Edge edge) {
    const double f = column - floor(column);
    int32_t a = (int32_t)floor(column), b = a + 1;
    if (edge == kWrap) {
        a = ((a % w) + w) % w;
        b = ((b % w) + w) % w;
    } else {
        a = std::min(std::max(a, 0), w - 1);
        b = std::min(std::max(b, 0), w - 1);
    }
    return row[a * channels + c] * (1 - f) + row[b * channels + c] * f;
}

// The expected image: every row of the area shifted by `shift` pixels
// within the area's columns.
Image Shifted(const Image &source, Rect16 area, double shift, Edge edge) {
    Image out = source;
    const int32_t w = RectWidth(area), n = source.channels;
    for (int32_t y = area.top; y < area.bottom; ++y) {
        const uint8_t *row = source.Row(y) + area.left * n;
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < n; ++c)
                out.Row(y)[(area.left + x) * n + c] =
                    (uint8_t)lround(SampleRow(row, n, w, c, SourceColumn(x, shift, w, edge), edge));
    }
    return out;
}

// Largest difference between two images of the same size, with the place of
// the first worst sample.
struct Difference {
    int worst = 0;
    int32_t x = 0, y = 0, c = 0;
};

Difference Compare(const Image &a, const Image &b) {
    Difference d;
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        d.worst = 1000;
        return d;
    }
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            for (int32_t c = 0; c < a.channels; ++c) {
                const int diff = abs(a.Row(y)[x * a.channels + c] - b.Row(y)[x * b.channels + c]);
                if (diff > d.worst)
                    d = Difference{diff, x, y, c};
            }
    return d;
}

std::ostream &operator<<(std::ostream &os, const Difference &d) {
    return os << "worst difference " << d.worst << " at x " << d.x << ", y " << d.y << ", plane " << d.c;
}

// Compares a run's output with the exact shift of the area.  In wrap mode a
// source position between the row's last column and its end (the seam)
// should blend the last and the first column, but the resampler, which does
// not know the edge mode, cannot: the filter gives that column the nearer of
// the two samples.  So at the one seam column of a row the last or the first
// column's sample is accepted too; everywhere else only the exact shift is.
Difference CompareShift(const Image &out, const Image &source, Rect16 area, double shift, Edge edge) {
    const Image exact = Shifted(source, area, shift, edge);
    Difference d = Compare(out, exact);
    if (edge != kWrap || d.worst <= 1 || d.worst == 1000)
        return d;
    d = Difference();
    const int32_t w = RectWidth(area), n = source.channels;
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x) {
            const double col = SourceColumn(x - area.left, shift, w, edge);
            const bool seam = x >= area.left && x < area.right && y >= area.top &&
                              y < area.bottom && (col > w - 1 || col < 1e-9);
            for (int32_t c = 0; c < n; ++c) {
                const int got = out.Row(y)[x * n + c];
                int diff = abs(got - exact.Row(y)[x * n + c]);
                if (seam)
                    diff = std::min({diff, abs(got - source.Row(y)[(area.right - 1) * n + c]),
                                     abs(got - source.Row(y)[area.left * n + c])});
                if (diff > d.worst)
                    d = Difference{diff, x, y, c};
            }
        }
    return d;
}

// A played-back curve with every point at `value` grid units.
Script ConstantCurve(double value, Edge edge) {
    Script s;
    std::string error;
    std::ostringstream points;
    points << value << ",1 " << value << ",64 " << value << ",128";
    EXPECT_TRUE(ScriptFromPoints(points.str(), edge == kWrap ? "wrap" : "repeat", FourCC("Wvr "), &s,
                                 &error))
        << error;
    return s;
}

class FilterRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
    }
    void TearDown() override { EndSession(&session); }

    // Runs the filter; fails the test on an unexpected result.
    Image Run(const Image &source, const Script *script, const Rect16 *selection = nullptr,
              const Image *mask = nullptr, Descriptor *record = nullptr) {
        RunRequest request;
        request.playback = script ? &script->items : nullptr;
        if (selection) {
            request.hasSelection = true;
            request.selection = *selection;
        }
        request.record = record;
        Image output;
        RunResult result;
        EXPECT_TRUE(RunOnImages(&session, request, source, mask, &output, &result))
            << result.message;
        return output;
    }

    HostSession session;
};

struct ShiftCase {
    int32_t width, height;
    double shift;  // pixels to the right
};

TEST_F(FilterRunTest, WholePixelShiftRollsOrClampsTheRows) {
    // Heights below 128 take the grid path of the row offsets, 128 and more
    // the per-row path; 200 and 300 take two bands.
    const ShiftCase cases[] = {
        {40, 7, 1}, {97, 50, -2}, {13, 64, 3}, {64, 100, 5}, {33, 127, -4},
        {1, 64, 2}, {13, 64, 20},  // shifts of the whole row and beyond it
        {61, 128, 3}, {97, 200, -5}, {40, 256, 8}, {160, 300, 6},
    };
    for (const ShiftCase &c : cases) {
        for (Edge edge : {kWrap, kRepeat}) {
            SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", shift " << c.shift
                                              << (edge == kWrap ? ", wrap" : ", repeat"));
            const Image source = Pattern(c.width, c.height, 3);
            const Script curve = ConstantCurve(c.shift * 128.0 / c.height, edge);
            const Image out = Run(source, &curve);
            const Rect16 all = {0, 0, (int16_t)c.height, (int16_t)c.width};
            const Difference d = CompareShift(out, source, all, c.shift, edge);
            EXPECT_LE(d.worst, 1) << d;
        }
    }
}

TEST_F(FilterRunTest, FractionalShiftInterpolatesLinearly) {
    const ShiftCase cases[] = {{50, 64, 2.5}, {77, 100, -3.25}, {90, 256, 1.75}};
    for (const ShiftCase &c : cases) {
        for (Edge edge : {kWrap, kRepeat}) {
            SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", shift " << c.shift);
            const Image source = Pattern(c.width, c.height, 1);
            const Script curve = ConstantCurve(c.shift * 128.0 / c.height, edge);
            const Rect16 all = {0, 0, (int16_t)c.height, (int16_t)c.width};
            const Difference d = CompareShift(Run(source, &curve), source, all, c.shift, edge);
            EXPECT_LE(d.worst, 1) << d;
        }
    }
}

TEST_F(FilterRunTest, AlphaMovesWithTheColour) {
    for (int32_t channels : {2, 4}) {
        SCOPED_TRACE(channels);
        const Image source = Pattern(45, 150, channels);
        const Script curve = ConstantCurve(4 * 128.0 / 150, kWrap);
        const Rect16 all = {0, 0, 150, 45};
        const Difference d = CompareShift(Run(source, &curve), source, all, 4, kWrap);
        EXPECT_LE(d.worst, 1) << d;
    }
}

TEST_F(FilterRunTest, SelectionLeavesEverythingOutsideUntouched) {
    const Image source = Pattern(80, 200, 3);
    const Rect16 area = {30, 10, 170, 50};  // 40 x 140: the shift scales with 140 rows
    const Script curve = ConstantCurve(3 * 128.0 / 140, kRepeat);
    const Image out = Run(source, &curve, &area);
    for (int32_t y = 0; y < source.height; ++y)
        for (int32_t x = 0; x < source.width; ++x) {
            const bool inside = y >= area.top && y < area.bottom && x >= area.left && x < area.right;
            if (!inside) {
                ASSERT_EQ(0, memcmp(out.Row(y) + x * 3, source.Row(y) + x * 3, 3)) << x << ", " << y;
            }
        }
    const Difference d = CompareShift(out, source, area, 3, kRepeat);
    EXPECT_LE(d.worst, 1) << d;
}

TEST_F(FilterRunTest, MaskBlendsTheFilteredPixels) {
    const Image source = Pattern(60, 90, 3);
    Image mask;
    mask.width = 60;
    mask.height = 90;
    mask.channels = 1;
    mask.pixels.resize(60 * 90);
    for (int32_t y = 0; y < 90; ++y)
        for (int32_t x = 0; x < 60; ++x)
            mask.Row(y)[x] = (uint8_t)(x < 20 ? 0 : x < 40 ? 128 : 255);
    const Script curve = ConstantCurve(5 * 128.0 / 90, kRepeat);
    const Image out = Run(source, &curve, nullptr, &mask);
    const Image full = Shifted(source, Rect16{0, 0, 90, 60}, 5, kRepeat);
    int worst = 0;
    for (int32_t y = 0; y < 90; ++y)
        for (int32_t i = 0; i < 60 * 3; ++i) {
            const double k = mask.Row(y)[i / 3] / 255.0;
            const double expected = source.Row(y)[i] * (1 - k) + full.Row(y)[i] * k;
            worst = std::max(worst, (int)fabs(out.Row(y)[i] - expected));
            if (k == 0) {
                ASSERT_EQ(out.Row(y)[i], source.Row(y)[i])
                    << "unselected pixel changed at " << i / 3 << ", " << y;
            }
        }
    EXPECT_LE(worst, 1);
}

TEST_F(FilterRunTest, RecordThenReplayGivesTheSameImageAndSettings) {
    const Image source = Pattern(70, 140, 3);
    Script original;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1 20.5,40 -12,90 3,128", "repeat", FourCC("Wvr "), &original, &error))
        << error;
    Descriptor recorded;
    const Image first = Run(source, &original, nullptr, nullptr, &recorded);
    std::vector<uint8_t> settingsFirst;
    ASSERT_TRUE(GetSessionSettings(session, &settingsFirst));

    // Through the script file's text form, into a fresh session.
    Script saved;
    saved.event = FourCC("Wvr ");
    saved.items = recorded;
    Script replay;
    ASSERT_TRUE(ParseScript(FormatScript(saved), "recorded", &replay, &error)) << error;
    EndSession(&session);
    ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
    const Image second = Run(source, &replay);
    EXPECT_EQ(second.pixels, first.pixels);
    std::vector<uint8_t> settingsSecond;
    ASSERT_TRUE(GetSessionSettings(session, &settingsSecond));
    // The fields in use: edge mode, count, indices, then 4 values and 4 times.
    ASSERT_EQ(settingsFirst.size(), 408u);
    EXPECT_EQ(0, memcmp(settingsFirst.data(), settingsSecond.data(), 8 + 4 * 4));
    EXPECT_EQ(0, memcmp(settingsFirst.data() + 208, settingsSecond.data() + 208, 4 * 4));
    EXPECT_EQ(settingsFirst[2], 4);  // pointCount
    EXPECT_EQ(settingsFirst[0], 1);  // edgeMode: repeat
}

TEST_F(FilterRunTest, TheNextRunReusesTheLastSettings) {
    const Image source = Pattern(50, 60, 1);
    const Script curve = ConstantCurve(6 * 128.0 / 60, kWrap);
    const Image first = Run(source, &curve);
    const Image second = Run(source, nullptr);
    EXPECT_EQ(second.pixels, first.pixels);
    EXPECT_NE(first.pixels, source.pixels);
}

TEST_F(FilterRunTest, RefusedCurveIsReportedAndTheSettingsSurvive) {
    const Image source = Pattern(20, 30, 1);
    const Script good = ConstantCurve(2, kWrap);
    const Image first = Run(source, &good);
    std::vector<uint8_t> before;
    ASSERT_TRUE(GetSessionSettings(session, &before));
    // Times that do not increase: the host's script check is bypassed, the
    // filter itself must refuse the curve.
    Descriptor broken;
    broken.items.push_back(PointListItem(FourCC("WvrP"), {0, 0, 0}, {1, 100, 50}));
    broken.items.push_back(IntegerItem(FourCC("WvrE"), 2));
    RunRequest request;
    request.playback = &broken;
    Image output;
    RunResult result;
    EXPECT_FALSE(RunOnImages(&session, request, source, nullptr, &output, &result));
    EXPECT_EQ(result.code, kResultParamError);
    EXPECT_NE(result.message.find("refused its settings"), std::string::npos) << result.message;
    std::vector<uint8_t> after;
    ASSERT_TRUE(GetSessionSettings(session, &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(Run(source, nullptr).pixels, first.pixels);
}

TEST_F(FilterRunTest, AbortAfterTheFirstBandStopsTheRun) {
    const Image source = Pattern(30, 400, 3);  // three bands of 180 rows at most
    const Script curve = ConstantCurve(3, kWrap);
    RunRequest request;
    request.playback = &curve.items;
    request.abortAfterBands = 1;
    Image output;
    RunResult result;
    EXPECT_FALSE(RunOnImages(&session, request, source, nullptr, &output, &result));
    EXPECT_EQ(result.code, kResultStop);
    EXPECT_EQ(result.bands, 1);
    EXPECT_NE(result.message.find("stopped"), std::string::npos) << result.message;
}

// An interruption from another thread (the front end's abort, Ctrl-C) stops
// the run before its next band, with the Ctrl-C message; the request goes
// with that run, and the next one filters.
TEST_F(FilterRunTest, InterruptionStopsTheRunAndGoesWithIt) {
    const Image source = Pattern(30, 400, 1);
    const Script curve = ConstantCurve(3, kWrap);
    RunRequest request;
    request.playback = &curve.items;
    InterruptRun();
    Image output;
    RunResult result;
    EXPECT_FALSE(RunOnImages(&session, request, source, nullptr, &output, &result));
    EXPECT_EQ(result.code, kResultStop);
    EXPECT_EQ(result.bands, 0);
    EXPECT_EQ(result.message, "stopped at the user's request (Ctrl-C)");
    EXPECT_EQ(output.pixels, source.pixels);
    EXPECT_TRUE(RunOnImages(&session, request, source, nullptr, &output, &result)) << result.message;
    EXPECT_EQ(result.bands, 3);
}

// Views at file offsets beyond 4 GB, and sides at the filter's limit.  The
// large image is a mapping of zeros with a patterned selection at its
// bottom, where every view lies past 4 GB: only the selection's rows are
// ever written, and the run maps bands, never the image, which is twice
// the host's address space.
struct LimitCase {
    const char *what;
    int32_t width, height, channels;
    Rect16 area;  // what is patterned and filtered
};

TEST_F(FilterRunTest, ImagesAtTheSizeLimits) {
    const LimitCase cases[] = {
        {"wide", 32767, 8, 3, {0, 0, 8, 32767}},
        {"tall", 8, 32767, 2, {0, 0, 32767, 8}},
        {"bottom of a 4 GB image", 32767, 32767, 4, {32700, 100, 32767, 200}},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t rows = RectHeight(c.area);
        const double shift = 3;
        const Script curve = ConstantCurve(shift * 128.0 / rows, kWrap);
        TestMapping in(c.width, c.height, c.channels, false), out(c.width, c.height, c.channels, true);
        const Image original = Pattern(c.width, rows, c.channels);
        in.WriteRows(c.area.top, original);
        out.WriteRows(c.area.top, original);
        RunRequest request;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        request.playback = &curve.items;
        request.hasSelection = true;
        request.selection = c.area;
        RunResult result;
        ASSERT_TRUE(RunFilter(&session, request, &result)) << result.message;
        EXPECT_GE(result.bands, rows / 180);
        const Rect16 inRows = {0, c.area.left, (int16_t)rows, c.area.right};
        const Difference d = CompareShift(out.ReadRows(c.area.top, c.area.bottom), original, inRows,
                                          shift, kWrap);
        EXPECT_LE(d.worst, 1) << d;
        // The row above the area is still zero in the destination.
        if (c.area.top > 0) {
            const Image above = out.ReadRows(c.area.top - 1, c.area.top);
            EXPECT_EQ(above.pixels, std::vector<uint8_t>(above.pixels.size(), 0));
        }
    }
}

// A run whose files fit the address space together maps each of them once,
// whatever the number of bands (72 MB each here, which windows of the
// default size would take two views of); files beyond that share go through
// windows that move down the image (1398 rows of 48000 bytes each here, so
// about nine per file).
struct ViewsCase {
    const char *what;
    int32_t width, height;
    bool mask;
    int32_t fewest, most;  // views of all files together
};

TEST_F(FilterRunTest, EachFileIsMappedOnceWhenTheFilesFitTogether) {
    const ViewsCase cases[] = {
        {"source and destination", 6000, 4000, false, 2, 2},
        {"with a mask", 6000, 4000, true, 3, 3},
        {"files beyond the share", 16000, 12000, false, 16, 24},
    };
    const Script curve = ConstantCurve(3, kWrap);
    for (const ViewsCase &c : cases) {
        SCOPED_TRACE(c.what);
        TestMapping in(c.width, c.height, 3, false), out(c.width, c.height, 3, true);
        TestMapping grey(c.width, c.height, 1, false);
        RunRequest request;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        request.mask = c.mask ? &grey.Mapped() : nullptr;
        request.playback = &curve.items;
        // A narrow area keeps the large case's pages few.
        request.hasSelection = true;
        request.selection = Rect16{0, 0, (int16_t)c.height, 8};
        RunResult result;
        ASSERT_TRUE(RunFilter(&session, request, &result)) << result.message;
        EXPECT_GT(result.bands, 4);
        EXPECT_GE(result.views, c.fewest);
        EXPECT_LE(result.views, c.most);
    }
}

TEST(FilterRunMemory, EveryAllocationFailureGivesOutOfMemory) {
    const Image source = Pattern(40, 150, 3);
    const Script curve = ConstantCurve(3, kWrap);
    int failures = 0;
    bool succeeded = false;
    for (int32_t nth = 1; nth <= 40 && !succeeded; ++nth) {
        SCOPED_TRACE(nth);
        // A fresh session each time, so the filter's data and settings
        // blocks are allocated again.
        HostSession session;
        std::string error;
        ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
        TestMapping in(source, false), out(source, true);
        RunRequest request;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        request.playback = &curve.items;
        RunResult result;
        PITestFailAllocation(nth);
        succeeded = RunFilter(&session, request, &result);
        PITestFailAllocation(0);
        if (!succeeded) {
            ++failures;
            EXPECT_EQ(result.code, kResultNoMemory);
            EXPECT_EQ(result.message, "the filter ran out of memory (-108)");
        }
        EndSession(&session);
    }
    EXPECT_TRUE(succeeded);
    // PluginData, the settings block, the row offset table and the source map.
    EXPECT_GE(failures, 4);
}

}  // namespace
