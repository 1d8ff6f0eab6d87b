// Grid and curve drawing on a grid of 141 x 141 pixels (and others where the
// measures matter), checked pixel by pixel.
#include <gtest/gtest.h>

#include "GridCanvas.h"
#include "dialog/Drawing.h"

using namespace dialogtest;

namespace {

const COLORREF kGrey = RGB(127, 127, 127);

// The squares of points at the grid's edges and middle are cut at the edges:
// the top lies three grid rows above the point's row, the sides two pixels
// either side of its column.
TEST(Drawing, PointSquaresAreCutAtTheGridsEdges) {
    GridCanvas canvas(141, 141);
    struct Case {
        Point point;
        RECT square;  // left, top, right, bottom (exclusive)
    } cases[] = {
        {{0, 1}, {68, 0, 73, 3}},        // (1 - 3) x 141 / 128 truncates to -2: height 3
        {{0, 0}, {68, 0, 73, 2}},        // -3 x 141 / 128 = -3: height 2
        {{0, 128}, {68, 137, 73, 141}},  // from row 137, height 4
        {{-64, 64}, {0, 67, 3, 72}},     // column 0 - 2: width 3
        {{64, 64}, {139, 67, 141, 72}},  // column 141 - 2 = 139: width 2
        {{-0.5, 64}, {67, 67, 72, 72}},  // a negative fraction rounds down: like -1
        // Played back far out: the square is cut to nothing.
        {{200, 64}, {288, 67, 141, 72}},
    };
    for (const Case &c : cases) {
        EditedCurve curve({c.point, {0, 128}});
        const RECT got = PointSquare(0);
        EXPECT_EQ(got.left, c.square.left) << c.point.value << "," << c.point.time;
        EXPECT_EQ(got.top, c.square.top) << c.point.value << "," << c.point.time;
        EXPECT_EQ(got.right, c.square.right) << c.point.value << "," << c.point.time;
        EXPECT_EQ(got.bottom, c.square.bottom) << c.point.value << "," << c.point.time;
    }
}

TEST(Drawing, ValuesAndEntriesMapOntoColumnsAndRows) {
    EXPECT_EQ(ColumnOfValue(-64 << 16, 141), 0);
    EXPECT_EQ(ColumnOfValue(64 << 16, 141), 141);
    EXPECT_EQ(ColumnOfValue(0, 141), 70);
    EXPECT_EQ(ColumnOfValue(-0x8000, 141), ColumnOfValue(-1 << 16, 141));
    EXPECT_EQ(RowOfEntry(128, 141), 141);
    EXPECT_EQ(RowOfEntry(1, 141), 1);
    EXPECT_EQ(RowOfEntry(64, 100), 50);
}

// The grid: dotted grey lines at the truncated quarter steps (35, 70 and
// 105 on 141 pixels), horizontal ones across the whole width, and a black
// one-pixel frame on the outermost pixels.
TEST(Drawing, GridHasDottedQuarterLinesInABlackFrame) {
    GridCanvas canvas(141, 101);
    EditedCurve curve({{0, 1}, {0, 128}});
    DrawGrid(canvas.dc);
    for (int32_t x = 0; x < 141; ++x) {
        EXPECT_EQ(canvas.at(x, 0), RGB(0, 0, 0)) << x;
        EXPECT_EQ(canvas.at(x, 100), RGB(0, 0, 0)) << x;
    }
    for (int32_t y = 0; y < 101; ++y) {
        EXPECT_EQ(canvas.at(0, y), RGB(0, 0, 0)) << y;
        EXPECT_EQ(canvas.at(140, y), RGB(0, 0, 0)) << y;
    }
    // Grey pixels of a column off the horizontal lines, and of a row off the
    // vertical ones.
    auto greyInColumn = [&](int32_t x) {
        int32_t n = 0;
        for (int32_t y = 1; y < 100; ++y)
            n += y != 25 && y != 50 && y != 75 && canvas.at(x, y) == kGrey;
        return n;
    };
    auto greyInRow = [&](int32_t y) {
        int32_t n = 0;
        for (int32_t x = 1; x < 140; ++x)
            n += x != 35 && x != 70 && x != 105 && canvas.at(x, y) == kGrey;
        return n;
    };
    for (int32_t x : {35, 70, 105}) {
        EXPECT_GT(greyInColumn(x), 20) << x;  // dotted: some pixels, not all
        EXPECT_LT(greyInColumn(x), 99) << x;
    }
    for (int32_t y : {25, 50, 75}) EXPECT_GT(greyInRow(y), 20) << y;  // 101 / 4 = 25
    for (int32_t x : {34, 36, 69, 71, 104, 106}) EXPECT_EQ(greyInColumn(x), 0) << x;
    for (int32_t y : {24, 26, 49, 51, 74, 76}) EXPECT_EQ(greyInRow(y), 0) << y;
}

// The default curve is a vertical line on column 70; with the points'
// squares it is all that draw mode paints, and the frame is left alone.
TEST(Drawing, DefaultCurveIsTheMiddleColumn) {
    GridCanvas canvas(141, 141);
    EditedCurve curve({{0, 1}, {0, 128}});
    DrawCurve(canvas.dc, kDrawMode);
    for (int32_t y = 2; y < 140; ++y) EXPECT_EQ(canvas.at(70, y), TextColour()) << y;
    for (int32_t y = 5; y < 136; ++y) {  // clear of the squares
        EXPECT_NE(canvas.at(69, y), TextColour()) << y;
        EXPECT_NE(canvas.at(71, y), TextColour()) << y;
    }
    // Squares: rows 0 to 2 and 137 to 140, cut by the clip region to 1 to 2
    // and 137 to 139.
    for (int32_t x = 68; x <= 72; ++x) {
        EXPECT_EQ(canvas.at(x, 1), TextColour()) << x;
        EXPECT_EQ(canvas.at(x, 139), TextColour()) << x;
        EXPECT_EQ(canvas.at(x, 0), FaceColour()) << x;
        EXPECT_EQ(canvas.at(x, 140), FaceColour()) << x;
    }
}

// Squares at the edges are cut by the clip region before the frame, and
// erasing puts back exactly the grid that was there before the curve.
TEST(Drawing, EraseModeRestoresTheGridAndNeverTouchesTheFrame) {
    GridCanvas canvas(141, 141);
    EditedCurve curve({{-64, 0}, {40, 30}, {-30, 90}, {64, 128}});
    DrawGrid(canvas.dc);
    std::vector<COLORREF> before;
    for (int32_t y = 0; y < 141; ++y)
        for (int32_t x = 0; x < 141; ++x) before.push_back(canvas.at(x, y));

    DrawCurve(canvas.dc, kDrawMode);
    EXPECT_GT(canvas.count(TextColour()), 200);  // the curve and four squares
    for (int32_t i = 0; i < 141; ++i) {
        EXPECT_EQ(canvas.at(i, 0), RGB(0, 0, 0)) << i;
        EXPECT_EQ(canvas.at(0, i), RGB(0, 0, 0)) << i;
        EXPECT_EQ(canvas.at(140, i), RGB(0, 0, 0)) << i;
        EXPECT_EQ(canvas.at(i, 140), RGB(0, 0, 0)) << i;
    }
    DrawCurve(canvas.dc, kEraseMode);
    size_t differing = 0;
    for (int32_t y = 0; y < 141; ++y)
        for (int32_t x = 0; x < 141; ++x) differing += canvas.at(x, y) != before[y * 141 + x];
    EXPECT_EQ(differing, 0u);
}

// Only the window's client rectangle is painted: a 12 x 7 window on a
// 20 x 10 canvas.
TEST(Drawing, FillWindowPaintsTheClientArea) {
    GridCanvas canvas(20, 10);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WaverFillWindowTest";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 12, 7, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr) << GetLastError();
    FillWindow(window, canvas.dc, RGB(10, 200, 30));
    DestroyWindow(window);
    EXPECT_EQ(canvas.count(RGB(10, 200, 30)), 12 * 7);
    EXPECT_EQ(canvas.at(11, 6), RGB(10, 200, 30));
    EXPECT_EQ(canvas.at(12, 6), FaceColour());
    EXPECT_EQ(canvas.at(11, 7), FaceColour());
    EXPECT_EQ(GetBkColor(canvas.dc), RGB(10, 200, 30));
}

}  // namespace
