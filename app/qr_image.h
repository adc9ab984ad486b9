// A QR code of a text as a picture, for a phone's camera.
#pragma once

#include <QImage>
#include <QString>

// Dark modules on white, each `module` pixels square, with a quiet zone of four
// modules; a null image when the text cannot be encoded.
QImage QrCodeImage(const QString& text, int module);
