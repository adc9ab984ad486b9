// The application icon, drawn from shapes so every size stays sharp.
#pragma once

#include <QImage>

QImage PaintAppIcon(int size);
