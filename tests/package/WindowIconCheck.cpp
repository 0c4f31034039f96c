// Whether a window's icon is a drawing: reads the window's _NET_WM_ICON property, as
//   xprop -id WINDOW -f _NET_WM_ICON 32c ' $0+\n' _NET_WM_ICON
// prints it, from standard input, and compares each image it holds (width, height, then ARGB
// pixels) with the SVG rendered at that size.
//   window-icon-check SVG < property
// Exit 0 when an image is the drawing, 1 when none is (a generic icon, or none), 2 on bad input.
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Mean difference per channel (0-255) between the ARGB pixels and the drawing at size x size.
double difference(QSvgRenderer& svg, int size, const quint32* pixels)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&p, QRectF(0, 0, size, size));
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int y = 0; y < size; ++y) {
        const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) {
            const quint32 a = line[x], b = pixels[y * size + x];
            for (int shift = 0; shift < 32; shift += 8)
                sum += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
        }
    }
    return sum / (4.0 * size * size);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SVG < property\n", argv[0]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return 2;
    std::vector<quint32> values;
    for (QByteArray word : in.readAll().replace(',', ' ').simplified().split(' ')) {
        bool ok = false;
        const qulonglong v = word.toULongLong(&ok);
        if (ok && v <= 0xffffffffULL)
            values.push_back(quint32(v));
    }
    double best = 255;
    for (size_t i = 0; i + 2 <= values.size();) {
        const quint32 w = values[i], h = values[i + 1];
        if (w == 0 || h == 0 || w > 1024 || h > 1024 || values.size() - i - 2 < size_t(w) * h)
            break;
        if (w == h)
            best = std::min(best, difference(svg, int(w), values.data() + i + 2));
        i += 2 + size_t(w) * h;
    }
    std::printf("%.1f\n", best);
    // Rendered by the same library, the drawing differs by rounding only.
    return best < 4 ? 0 : 1;
}
