/*
 * Encodes the text as UTF-8 with libqrencode at error-correction level M, letting the library pick
 * the smallest version, and paints each dark module as a black square on white inside a
 * four-module quiet zone.
 */
#include "qr_image.h"

#include <QPainter>

#include <qrencode.h>

QImage QrCodeImage(const QString& text, int module)
{
    const QByteArray utf8 = text.toUtf8();
    QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return {};
    constexpr int kQuiet = 4;
    const int width = code->width;
    // For example, a 25-module code at module 3 gives (25 + 8) × 3 = 99 pixels per side.
    QImage image((width + 2 * kQuiet) * module, (width + 2 * kQuiet) * module, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1)
                painter.fillRect((x + kQuiet) * module, (y + kQuiet) * module, module, module, Qt::black);
    painter.end();
    QRcode_free(code);
    return image;
}
