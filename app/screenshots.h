#pragma once

#include <QString>

// Writes main-dialog.png and progress.png into dir; false when one cannot be written.
bool SaveScreenshots(const QString& dir);
