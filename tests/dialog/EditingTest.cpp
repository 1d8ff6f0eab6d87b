// The curve editing operations: the pixel conversions, picking a point,
// the drag limits, inserting, moving and deleting points, on grids of odd
// and even measures.
#include <gtest/gtest.h>

#include "GridCanvas.h"
#include "dialog/Drawing.h"
#include "dialog/Editing.h"

using namespace dialogtest;

namespace {

// Columns give whole grid units from -64; on an odd width the middle column
// is -1 and +64 lies one column beyond the client area.
TEST(Editing, ColumnsAndRowsConvertWithTruncation) {
    struct Case {
        int32_t W, H, x, units, y, time;
    } cases[] = {
        {141, 141, 0, -64, 0, 0},
        {141, 141, 70, -1, 140, 127},
        {141, 141, 140, 63, 141, 128},
        {140, 140, 70, 0, 70, 64},
        {140, 140, 140, 64, 1, 0},
        {141, 141, -1, -64, -1, 0},  // truncation toward zero
        {141, 141, -2, -65, -2, -1},
    };
    for (const Case &c : cases) {
        GridCanvas canvas(c.W, c.H);
        EXPECT_EQ(ValueOfColumn(c.x), c.units * 65536) << c.W << " column " << c.x;
        EXPECT_EQ(TimeOfRow(c.y), c.time) << c.H << " row " << c.y;
    }
    GridCanvas canvas(141, 141);
    EXPECT_EQ(RowOfTime(64), 70);
    EXPECT_EQ(RowOfTime(-1), -1);  // -141 / 128 truncates toward zero
    EXPECT_EQ(RowOfTime(128), 141);
}

TEST(Editing, UnpackedPositionsAreSigned16BitHalves) {
    POINT p;
    UnpackPosition((LPARAM)MAKELONG(12, 34), &p);
    EXPECT_EQ(p.x, 12);
    EXPECT_EQ(p.y, 34);
    UnpackPosition((LPARAM)MAKELONG(-5, -32768), &p);
    EXPECT_EQ(p.x, -5);
    EXPECT_EQ(p.y, -32768);
}

// A press picks a point whose time lies within 4 units of the row's, by
// its row alone; of two within reach, the lower index.
TEST(Editing, HitTestFindsThePointWithinReachOfTheRow) {
    GridCanvas canvas(141, 141);
    EditedCurve curve({{0, 0}, {10, 64}, {0, 128}});
    for (int32_t y = 60; y <= 80; ++y)
        EXPECT_EQ(HitTest(y), y >= 67 && y <= 76 ? 1 : -1) << "row " << y;
    EXPECT_EQ(HitTest(0), 0);
    EXPECT_EQ(HitTest(140), 2);  // time 127
    EditedCurve close({{0, 0}, {0, 3}, {0, 128}});
    EXPECT_EQ(HitTest(2), 0);  // time 2: both points within reach
    EXPECT_EQ(HitTest(6), 1);  // time 5
}

TEST(Editing, DragLimitsHoldThePointBetweenItsNeighbours) {
    GridCanvas canvas(141, 141);
    struct Case {
        std::initializer_list<Point> points;
        int16_t index;
        int32_t top, bottom;
    } cases[] = {
        {{{0, 0}, {5, 10}, {5, 25}, {5, 40}, {0, 128}}, 2, 16, 38},  // times 14 to 34
        {{{0, 0}, {5, 10}, {5, 15}, {5, 19}, {0, 128}}, 2, 16, 15},  // crossed: held on 16
        {{{0, 1}, {0, 128}}, 0, 0, 0},                                // the first point: row 0
        {{{0, 1}, {5, 50}, {0, 128}}, 2, 141, 141},                   // the last point: row H
    };
    for (const Case &c : cases) {
        EditedCurve curve(c.points);
        ComputeDragLimits(c.index);
        EXPECT_EQ(gDragLimit.top, c.top);
        EXPECT_EQ(gDragLimit.bottom, c.bottom);
    }
    EXPECT_EQ(TimeOfRow(16), 14);
    EXPECT_EQ(TimeOfRow(38), 34);
}

// Moving a point: held within its limits; x gives the value, within -64 ..
// +64.  Where the limits cross, the point keeps its time and moves sideways
// only: held on the top limit it would reach or pass its neighbour (the
// drag that left a curve the filter refused).
TEST(Editing, MovingAPointFollowsTheMouseWithinItsLimits) {
    GridCanvas canvas(141, 141);
    struct Case {
        std::initializer_list<Point> points;
        int16_t index;
        int16_t x, y;
        int32_t time;
        double value;
    } cases[] = {
        {{{0, 0}, {5, 10}, {5, 25}, {5, 40}, {0, 128}}, 2, 100, 30, 27, 26},
        {{{0, 0}, {5, 10}, {5, 25}, {5, 40}, {0, 128}}, 2, 100, 0, 14, 26},     // up to row 16
        {{{0, 0}, {5, 10}, {5, 25}, {5, 40}, {0, 128}}, 2, 100, 200, 34, 26},   // down to row 38
        {{{0, 0}, {5, 10}, {5, 15}, {5, 19}, {0, 128}}, 2, 0, 0, 15, -64},      // crossed: time kept
        {{{0, 0}, {5, 10}, {5, 15}, {5, 19}, {0, 128}}, 2, 140, 300, 15, 63},
        // Neighbours 2 rows away: the top limit's time (54) is the
        // neighbour's below.
        {{{0, 1}, {10, 50}, {-10, 52}, {10, 54}, {0, 128}}, 2, 69, 63, 52, -2},
        {{{0, 1}, {0, 128}}, 0, 35, 90, 0, -33},                                 // the first: time 0
        {{{0, 1}, {0, 128}}, 1, 105, 3, 128, 31},                                // the last: time 128
    };
    for (const Case &c : cases) {
        EditedCurve curve(c.points);
        gMousePoint = {c.x, c.y};
        ComputeDragLimits(c.index);
        EXPECT_EQ(MovePoint(c.index, canvas.dc), 0);
        EXPECT_EQ(curve.time(c.index), c.time) << c.x << "," << c.y;
        EXPECT_EQ(curve.value(c.index), c.value) << c.x << "," << c.y;
        // The new curve is in the table: it passes through the point (a
        // hair short of it, as the spline's constants leave it).
        EXPECT_NEAR(curve.d.curveTable[c.time] / 65536.0, c.value, 0.01);
    }
}

// Pulled out of the grid sideways, an interior point is deleted at once and
// the drag ends; an end point stays where it was and the drag ends too.
TEST(Editing, PullingAPointOutSidewaysDeletesItUnlessItIsAnEnd) {
    GridCanvas canvas(141, 141);
    for (int16_t x : {-1, 141}) {  // 2 x half = 140 is still inside
        EditedCurve curve({{0, 0}, {10, 30}, {-10, 60}, {0, 128}});
        gMousePoint = {x, 50};
        ComputeDragLimits(1);
        EXPECT_NE(MovePoint(1, canvas.dc), 0);
        EXPECT_EQ(curve.d.pointCount, 3);
        EXPECT_EQ(curve.d.endIndex, 2);
        EXPECT_EQ(curve.time(1), 60);
        EXPECT_EQ(curve.value(1), -10);
        EXPECT_EQ(curve.time(2), 128);
    }
    for (int16_t end : {0, 3}) {
        EditedCurve curve({{0, 0}, {10, 30}, {-10, 60}, {20, 128}});
        gMousePoint = {-40, 10};
        ComputeDragLimits(end);
        EXPECT_NE(MovePoint(end, canvas.dc), 0);
        EXPECT_EQ(curve.d.pointCount, 4);
        EXPECT_EQ(curve.time(end), end == 0 ? 0 : 128);
        EXPECT_EQ(curve.value(end), end == 0 ? 0 : 20);
    }
    EditedCurve curve({{0, 0}, {10, 30}, {0, 128}});
    gMousePoint = {140, 30};
    ComputeDragLimits(1);
    EXPECT_EQ(MovePoint(1, canvas.dc), 0);  // on column 140 of 141 the point stays
    EXPECT_EQ(curve.d.pointCount, 3);
}

// Inserting into the default curve at time 64 gives three points with the
// new one at index 1, and draws the new curve with its square.
TEST(Editing, InsertingPutsThePointBetweenItsNeighboursAndDrawsIt) {
    GridCanvas canvas(141, 141);
    EditedCurve curve({{0, 1}, {0, 128}});
    DrawCurve(canvas.dc, kDrawMode);
    gMousePoint = {105, 71};  // time 64, value +31
    InsertPoint(canvas.dc);
    EXPECT_EQ(curve.d.pointCount, 3);
    EXPECT_EQ(curve.d.startIndex, 0);
    EXPECT_EQ(curve.d.endIndex, 2);
    EXPECT_EQ(curve.time(1), 64);
    EXPECT_EQ(curve.value(1), 31);
    EXPECT_EQ(curve.time(2), 128);
    EXPECT_NEAR(curve.d.curveTable[64] / 65536.0, 31, 0.01);
    EXPECT_EQ(HitTest(71), 1);
    const RECT square = PointSquare(1);
    EXPECT_EQ(canvas.at(square.left + 2, square.top + 2), TextColour());
    // The old straight curve was erased: column 70 is clear near the middle.
    EXPECT_NE(canvas.at(70, 71), TextColour());
}

// Played-back curves the editor never makes: a press after the last point
// (whose time is below 128) appends; a press above the first point (more
// than 4 units below the top) inserts nothing.  The times keep increasing.
TEST(Editing, InsertingIntoPlayedBackCurvesKeepsTheTimesIncreasing) {
    GridCanvas canvas(141, 141);
    {
        EditedCurve curve({{0, 0}, {10, 50}, {0, 100}});
        gMousePoint = {70, 132};  // time 119
        InsertPoint(canvas.dc);
        EXPECT_EQ(curve.d.pointCount, 4);
        EXPECT_EQ(curve.d.endIndex, 3);
        EXPECT_EQ(curve.time(3), 119);
        EXPECT_EQ(curve.time(2), 100);
    }
    {
        EditedCurve curve({{0, 20}, {10, 50}, {0, 128}});
        gMousePoint = {70, 5};  // time 4
        InsertPoint(canvas.dc);
        EXPECT_EQ(curve.d.pointCount, 3);
        EXPECT_EQ(curve.time(0), 20);
        EXPECT_EQ(HitTest(5), -1);
    }
}

}  // namespace

namespace {

// A script's start and end items can make the spline cover part of the list
// only; the points outside it are never read and may hold any time.  An edit
// keeps the indices on the same points of the spline: an insertion lands in
// the spline and lengthens it, a deletion before it moves both indices down.
TEST(Editing, ASplineOverPartOfTheListKeepsItsPoints) {
    GridCanvas canvas(141, 141);
    {
        EditedCurve curve({{0, 300}, {10, 20}, {-10, 80}, {0, -7}});
        curve.d.startIndex = 1;
        curve.d.endIndex = 2;
        gMousePoint = {70, 55};  // time 49
        InsertPoint(canvas.dc);
        EXPECT_EQ(curve.d.pointCount, 5);
        EXPECT_EQ(curve.d.startIndex, 1);
        EXPECT_EQ(curve.d.endIndex, 3);
        EXPECT_EQ(curve.time(2), 49);
        EXPECT_EQ(curve.time(3), 80);
        EXPECT_EQ(curve.time(4), -7);
        gMousePoint = {70, 120};  // time 108, beyond the spline's last point
        InsertPoint(canvas.dc);
        EXPECT_EQ(curve.d.endIndex, 4);
        EXPECT_EQ(curve.time(4), 108);
        EXPECT_EQ(curve.time(5), -7);
    }
    {
        EditedCurve curve({{0, 0}, {5, 300}, {10, 20}, {-10, 80}, {0, 128}});
        curve.d.startIndex = 2;
        gMousePoint = {-1, 10};
        ComputeDragLimits(1);
        EXPECT_NE(MovePoint(1, canvas.dc), 0);
        EXPECT_EQ(curve.d.pointCount, 4);
        EXPECT_EQ(curve.d.startIndex, 1);
        EXPECT_EQ(curve.d.endIndex, 3);
        EXPECT_EQ(curve.time(1), 20);
    }
    {
        // The spline's first point, whose neighbour above is unused: held
        // at time 0 or later whatever that neighbour's time.
        EditedCurve curve({{0, -200}, {10, 20}, {-10, 80}, {0, 128}});
        curve.d.startIndex = 1;
        gMousePoint = {70, -100};
        ComputeDragLimits(1);
        EXPECT_EQ(MovePoint(1, canvas.dc), 0);
        EXPECT_EQ(curve.time(1), 20);
    }
}

}  // namespace
