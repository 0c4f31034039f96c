// Whether a window's icon is a menu entry's icon: reads the window's _NET_WM_ICON property, as
//   xprop -id WINDOW -f _NET_WM_ICON 32c ' $0+\n' _NET_WM_ICON
// prints it, from standard input, and compares each image it holds (width, height, then ARGB
// pixels) with the icon the build rendered at that size (ICONS/<size>x<size>/NAME.png).
//   window-icon-check ICONS NAME < property
// Exit 0 when an image is the icon, 1 when none is (a generic icon, or none), 2 on bad input.
#include <QByteArray>
#include <QFile>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Mean difference per channel (0-255) between the ARGB pixels and the image of their size.
double difference(const QImage& rendered, const quint32* pixels)
{
    const QImage image = rendered.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const quint32 a = line[x], b = pixels[y * image.width() + x];
            for (int shift = 0; shift < 32; shift += 8)
                sum += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
        }
    }
    return sum / (4.0 * image.width() * image.height());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ICONS NAME < property\n", argv[0]);
        return 2;
    }
    const QString icons = QString::fromLocal8Bit(argv[1]), name = QString::fromLocal8Bit(argv[2]);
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
        const QImage rendered(QStringLiteral("%1/%2x%2/%3.png").arg(icons).arg(w).arg(name));
        if (w == h && rendered.width() == int(w) && rendered.height() == int(h))
            best = std::min(best, difference(rendered, values.data() + i + 2));
        i += 2 + size_t(w) * h;
    }
    std::printf("%.1f\n", best);
    // Rendered by the same library from the same drawing, they differ by rounding only.
    return best < 4 ? 0 : 1;
}
