/*
 * Paints the application icon into a transparent premultiplied image of the requested size,
 * drawing on a 64-unit grid scaled to that size: a rounded tile with a vertical gradient, a white
 * play triangle, then three rounded segments that grow more opaque from left to right.
 */
#include "app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

// A play mark over a row of three segments, on a blue tile.
QImage PaintAppIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // For size 32, one grid unit is half a pixel.
    p.scale(size / 64.0, size / 64.0);

    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(0x3a, 0x8d, 0xf0));
    tile.setColorAt(1, QColor(0x16, 0x4a, 0x96));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    QPainterPath play;
    play.moveTo(24, 12);
    play.lineTo(24, 40);
    play.lineTo(46, 26);
    play.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(play);

    const QColor shades[] = {QColor(255, 255, 255, 110), QColor(255, 255, 255, 180), Qt::white};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(shades[i]);
        p.drawRoundedRect(QRectF(10 + i * 15.5, 46, 13, 8), 2, 2);
    }
    return image;
}
