/*
 * Measures how a table view lays out and paints its rows once one of them is selected, and
 * compares the text attributes of a set of font helpers with a table of expected values. The
 * fixture hands a one-column model of four empty rows to the view; its tests select rows through
 * the selection model, then ask for rectangles or render the viewport into an image and sample
 * pixels. Painted colours are compared with a small tolerance. The font test needs neither model
 * nor view.
 */
#include "QNFontAttr.h"
#include "QNRowResizableTableView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>

namespace {

// A plain row is H pixels high and the selected one H + E = 60, so with row 1 selected row 2
// starts at 2 * 20 + 40 = 80.
constexpr int H = 20;
constexpr int E = 40;

class TableViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        model.setColumnCount(1);
        // Empty texts leave no glyphs over the pixels sampled at x = 150.
        for (int i = 0; i < 4; ++i)
            model.appendRow(new QStandardItem(QString()));
        view.setModel(&model);
        view.setHeaderHidden(true);
        view.setFrameShape(QFrame::NoFrame);
        view.setUniformRowHeight(H);
        view.setExpandHeight(E);
        // The rows need at most 4 * 20 + 40 = 120 pixels, so nothing scrolls and row positions
        // equal viewport positions.
        view.resize(200, 300);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    }

    QImage render()
    {
        view.show();
        // Lays the items out at once instead of waiting for the event loop, so the image and later
        // visualRect calls use the current heights.
        view.doItemsLayout();
        QImage image(view.viewport()->size(), QImage::Format_ARGB32);
        // A new QImage holds undefined pixels until it is filled.
        image.fill(Qt::white);
        view.viewport()->render(&image);
        return image;
    }

    void select(int row, QItemSelectionModel::SelectionFlags flags)
    {
        // Moves the current index together with the selection: ClearAndSelect drops the rows
        // selected before, Select keeps them.
        view.selectionModel()->setCurrentIndex(model.index(row, 0), flags | QItemSelectionModel::Rows);
    }

    // Declared before the view, so the model is destroyed after it.
    QStandardItemModel model;
    QNRowResizableTableView view;
};

// Allows each channel to differ by 2 of 255, so 204 matches 206 but not 207; alpha is not
// compared.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

// The band colour as composed over a white background.
QColor overWhite(QColor c)
{
    // With alpha 0.25 a black channel becomes 0 * 0.25 + 0.75 = 0.75.
    const float a = c.alphaF();
    return QColor::fromRgbF(c.redF() * a + (1 - a), c.greenF() * a + (1 - a), c.blueF() * a + (1 - a));
}

} // namespace

TEST_F(TableViewTest, SelectedRowIsTallerAndTheLayoutFollows)
{
    EXPECT_EQ(view.rectOfRow(2), QRectF(0, 2 * H, view.viewport()->width(), H));
    select(1, QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(view.selectedRow(), 1);
    EXPECT_EQ(view.rectOfRow(1).height(), H + E);
    EXPECT_EQ(view.rectOfRow(2).top(), 2 * H + E);
    render();
    // Qt's own layout has to agree with rectOfRow, which is why render() comes first.
    EXPECT_EQ(view.visualRect(model.index(2, 0)).top(), 2 * H + E);
    EXPECT_EQ(view.indexAt(QPoint(5, 2 * H + E + 1)).row(), 2);
    // The shared edge y = 20 counts as row 0; y = 121 is below the last row, which ends at 120.
    EXPECT_EQ(view.rowAtPoint(QPointF(5, H)), 0);
    EXPECT_EQ(view.rowAtPoint(QPointF(5, 4 * H + E + 1)), -1);
}

TEST_F(TableViewTest, SelectedRowsDrawTheGradientOthersAGreyLine)
{
    select(1, QItemSelectionModel::ClearAndSelect);
    select(3, QItemSelectionModel::Select);
    // Both rows are selected, but only the later one is the tall row.
    ASSERT_EQ(view.selectedRow(), 3);
    const QImage image = render();

    // Row 3 (the selected row) is H + E high and banded; row 1 is selected too but H high.
    const int top3 = 3 * H;
    // Row 3 has 60 / 20 = 3 pixels per band, so band 19 starts at 60 + 57 = 117 and is sampled at
    // 118.
    const qreal band = (H + E) / 20.0;
    EXPECT_TRUE(near(image.pixelColor(150, top3 + 1), overWhite(QNRowResizableTableView::bandColor(0))))
        << image.pixelColor(150, top3 + 1).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(150, top3 + static_cast<int>(19 * band) + 1),
                     overWhite(QNRowResizableTableView::bandColor(19))))
        << image.pixelColor(150, top3 + static_cast<int>(19 * band) + 1).name().toStdString();
    // At 20 pixels each band is one pixel high, so band 19 is the row's last line, y = 39.
    EXPECT_TRUE(near(image.pixelColor(150, H + H - 1), overWhite(QNRowResizableTableView::bandColor(19))));
    EXPECT_EQ(view.rectOfRow(1).height(), H);

    // Unselected rows 0 and 2 end in the grey 0.8 line; above it the row is plain.
    EXPECT_TRUE(near(image.pixelColor(150, H - 1), QNRowResizableTableView::separatorColor()));
    EXPECT_TRUE(near(image.pixelColor(150, 2 * H + H - 1), QNRowResizableTableView::separatorColor()));
    EXPECT_FALSE(near(image.pixelColor(150, H - 3), QNRowResizableTableView::separatorColor()));

    // The far ends of the gradient, by the formula.
    EXPECT_TRUE(near(QNRowResizableTableView::bandColor(0), QColor::fromRgbF(1, 1, 1)));
    EXPECT_TRUE(near(QNRowResizableTableView::bandColor(19), QColor::fromRgbF(0.717f, 0.821f, 0.821f)));
}

TEST(QNFontAttrTest, AttributeTable)
{
    struct Case {
        const char* name;
        QNTextAttributes attrs;
        bool bold;
        qreal size;
        // Empty means that the attributes set no colour, which differs from setting black.
        std::optional<QColor> colour;
        bool truncates;
        bool underline;
    };
    const QColor grey = QNFontAttr::grey299();
    const Case cases[] = {
        {"blank", QNFontAttr::blankFontAttributes(), false, 12, std::nullopt, false, false},
        {"boldHighlight", QNFontAttr::boldFontAttributesHighlight(), true, 11, QColor(Qt::black), false, false},
        {"bold", QNFontAttr::boldFontAttributes(), true, 11, grey, false, false},
        {"boldDisabled", QNFontAttr::boldFontAttributesDisabled(), true, 11, QNFontAttr::systemGrey(), false, false},
        {"normalHighlight", QNFontAttr::normalFontAttributesHighlight(), false, 11, QColor(Qt::black), false, false},
        {"normal", QNFontAttr::normalFontAttributes(), false, 11, grey, false, false},
        {"normalDisabled", QNFontAttr::normalFontAttributesDisabled(), false, 11, QNFontAttr::systemGrey(), false, false},
        {"isodev", QNFontAttr::isodevFontAttributes(), false, 11, QColor::fromRgbF(1, 0.32f, 0), false, false},
        {"enabledJob", QNFontAttr::enabledJobFontAttribute(), false, 11, QNFontAttr::systemBlack(), true, false},
        {"link", QNFontAttr::enabledJobFontAttributeWithLink(QStringLiteral("url"), true), true, 11, std::nullopt, true, false},
        {"blueUnderline", QNFontAttr::enabledJobBlueColorAndUnderlineFontAttribute(false), false, 11,
         QNFontAttr::systemBlue(), true, true},
        {"blueBold", QNFontAttr::enabledJobBlueColorFontAttribute(true), true, 11, QNFontAttr::systemBlue(), true, false},
        {"disabledJob", QNFontAttr::disabledJobFontAttribute(), false, 11, QNFontAttr::disabledControlText(), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.attrs.font.family(), "Helvetica") << c.name;
        EXPECT_EQ(c.attrs.font.bold(), c.bold) << c.name;
        EXPECT_EQ(c.attrs.font.pointSizeF(), c.size) << c.name;
        EXPECT_EQ(c.attrs.foregroundColor, c.colour) << c.name;
        EXPECT_EQ(c.attrs.truncatesTail, c.truncates) << c.name;
        EXPECT_EQ(c.attrs.underline, c.underline) << c.name;
    }
    EXPECT_EQ(QNFontAttr::enabledJobFontAttributeWithLink(QStringLiteral("url"), false).link, QVariant("url"));
    EXPECT_FALSE(QNFontAttr::enabledJobFontAttributeWithLink(QStringLiteral("url"), false).font.bold());
    EXPECT_EQ(QNFontAttr::lineBreakByTruncatingTailStyle(), Qt::ElideRight);
    EXPECT_TRUE(near(grey, QColor::fromRgbF(0.299f, 0.299f, 0.299f)));
}
