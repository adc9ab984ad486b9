#pragma once

#include <QString>

// Writes main-dialog.png, progress.png, more-options.png, sharing.png and
// ladder-progress.png into dir, in the language set up; false when one cannot be written.
bool SaveScreenshots(const QString& dir);
