#include "screenshots.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QProgressBar>

#include "velomardlg.h"

namespace {

bool Save(QWidget& window, const QString& path)
{
    QApplication::processEvents();
    // A palette of 256 colours keeps the pictures small enough to commit.
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    return image.save(path);
}

} // namespace

bool SaveScreenshots(const QString& dir)
{
    if (!QDir().mkpath(dir))
        return false;

    // Sample values, so the pictures do not depend on this machine.
    CVelomarDlg dlg;
    dlg.SetDefaultSettings();
    dlg.m_strServerAddress = QStringLiteral("192.168.1.20");
    dlg.m_strInputPath = QStringLiteral("/home/user/视频/concert.mp4");
    dlg.m_strOutputPath = QStringLiteral("/srv/www/hls/concert");
    if (!dlg.Create(CVelomarDlg::IDD))
        return false;
    dlg.SetIcon(dlg.m_hAppIcon);
    dlg.show();
    const bool mainSaved = Save(dlg, dir + QStringLiteral("/main-dialog.png"));

    fw::Dialog progress;
    if (!progress.Create(IDD_PROGRESS, &dlg))
        return false;
    if (auto* bar = qobject_cast<QProgressBar*>(progress.GetDlgItem(IDC_PROGRESS_BAR)))
        bar->setValue(420);
    progress.CenterWindow(&dlg);
    progress.show();
    const bool progressSaved = Save(progress, dir + QStringLiteral("/progress.png"));
    return mainSaved && progressSaved;
}
