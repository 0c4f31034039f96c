/*
 * Checks the row layout in which one selected row is taller than the rest, from row rectangles
 * through cell frames to hit testing, and the mapping from toolkit version to minor version. The
 * layout cases share a 20-point row height and 30 extra points for the selected row.
 */
#include "OSVersionInfo.h"
#include "RowGeometry.h"

#include <gtest/gtest.h>

namespace {
constexpr qreal H = 20;
const QRectF kBounds(0, 0, 300, 1000);
} // namespace

TEST(RowGeometryTest, RowsStackWithOnlyTheSelectedRowTaller)
{
    // A selected row of -1 means no row gets the extra height.
    const RowGeometry none(H, 30, -1, 5);
    EXPECT_EQ(none.rectOfRow(2, kBounds), QRectF(0, 2 * H, 300, H));

    const RowGeometry sel(H, 30, 1, 5);
    EXPECT_EQ(sel.rectOfRow(0, kBounds), QRectF(0, 0, 300, H));
    EXPECT_EQ(sel.rectOfRow(1, kBounds), QRectF(0, H, 300, H + 30));
    // Rows below the selected one move down by the extra height: 2 * 20 + 30 = 70.
    EXPECT_EQ(sel.rectOfRow(2, kBounds), QRectF(0, 2 * H + 30, 300, H));
    // No upper bound: a row past the end lies below the last one.
    EXPECT_EQ(sel.rectOfRow(7, kBounds), QRectF(0, 7 * H + 30, 300, H));
    EXPECT_TRUE(sel.rectOfRow(-1, kBounds).isNull());
}

TEST(RowGeometryTest, CellFramesKeepThePlatformHeight)
{
    const RowGeometry sel(H, 30, 1, 3);
    // The y of 999 matches no row, which shows that the frame's y comes from the row while x,
    // width and height are kept.
    const QRectF platform(40, 999, 80, H - 1);
    EXPECT_EQ(sel.frameOfCell(2, 1, platform), QRectF(40, H, 80, H - 1));
    EXPECT_EQ(sel.frameOfCell(2, 2, platform), QRectF(40, 2 * H + 30, 80, H - 1));
    // Row 3 is past the three rows and gives an empty frame; column -1 below returns the platform
    // frame unchanged.
    EXPECT_EQ(sel.frameOfCell(0, 3, platform), QRectF(0, 0, 0, 0));
    EXPECT_EQ(sel.frameOfCell(-1, 1, platform), platform);
}

TEST(RowGeometryTest, HitTestingAndRowRanges)
{
    const RowGeometry sel(H, 30, 1, 4); // rows: [0,20] [20,70] [70,90] [90,110]
    // A border belongs to the row above it: 20 hits row 0, 20.5 hits row 1.
    const std::pair<qreal, int> points[] = {
        {0, 0}, {H, 0}, {H + 0.5, 1}, {70, 1}, {70.5, 2}, {110, 3}, {110.5, -1}, {-1, -1},
    };
    for (const auto& [y, row] : points)
        EXPECT_EQ(sel.rowAtPoint(y), row) << y;

    struct Case {
        qreal y, h;
        RowGeometry::Range range;
    };
    // Ranges are first row and count: 25 to 75 touches rows 1 and 2, hence {1, 2}.
    const Case cases[] = {
        {0, 10, {0, 1}},   {15, 10, {0, 2}}, {25, 50, {1, 2}},
        {75, 100, {2, 2}}, // runs past the last row: to the end
        {500, 20, {0, 4}}, // entirely below the rows: every row
        {20, 0, {1, 0}},   // empty rectangle on a border
    };
    for (const Case& c : cases)
        EXPECT_EQ(sel.rowsInRect(c.y, c.h), c.range) << c.y << "+" << c.h;
}

TEST(OSVersionInfoTest, MinorVersionFollowsTheToolkitThresholds)
{
    // Thresholds are inclusive: 577.9 still gives 0, 578 gives 1.
    const std::pair<double, int> cases[] = {
        {500, 0}, {577.9, 0}, {578, 1}, {620.5, 1}, {663, 2}, {743.0, 3},
        {824.9, 4}, {825.0, 5}, {kAppKitVersionOfThisBuild, 5},
    };
    for (const auto& [version, minor] : cases)
        EXPECT_EQ(minorVersionForAppKit(version), minor) << version;
}
