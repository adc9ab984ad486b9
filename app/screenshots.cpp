/*
 * Puts the main dialog, both progress windows and the more-options area into fixed sample states
 * and saves each one as an indexed PNG. A CVelomarDlg is built with sample settings, and each
 * window is filled and shown before it is grabbed. The area is switched to web output with
 * sharing, then shown again with a sample shared page. Every picture is attempted even when an
 * earlier save failed, and the result is true only when all five were written. If a window cannot
 * be created, the function stops at once.
 */
#include "screenshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QRadioButton>

#include "velomardlg.h"

namespace {

bool Save(QWidget& window, const QString& path)
{
    // Lets pending show, layout and paint events run, so grab captures the finished window.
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
    // The members are set before Create, so the fields open with these values.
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
    progress.hide();

    // The area of more options, for the web and shared; then the folder shared.
    CMoreOptions* area = dlg.MoreOptionsArea();
    // These lookups depend on the object names set in the CMoreOptions constructor.
    area->findChild<QRadioButton*>(QStringLiteral("webOutput"))->setChecked(true);
    area->findChild<QCheckBox*>(QStringLiteral("share"))->setChecked(true);
    dlg.ShowMoreOptions(true);
    const bool optionsSaved = Save(dlg, dir + QStringLiteral("/more-options.png"));
    // ShowSharing emits LayoutChanged, which CVelomarDlg connects to LayOutMoreOptions, so the
    // dialog resizes before the grab.
    area->ShowSharing(QStringLiteral("http://192.168.1.20:80/player.html?src=%2Fconcert%2Fmaster.m3u8"));
    const bool sharingSaved = Save(dlg, dir + QStringLiteral("/sharing.png"));

    // A ladder job's progress: speed and time left.
    fw::Dialog detail;
    if (!detail.Create(IDD_PROGRESS_DETAIL, &dlg))
        return false;
    if (auto* bar = qobject_cast<QProgressBar*>(detail.GetDlgItem(IDC_PROGRESS_BAR)))
        bar->setValue(420);
    if (auto* label = qobject_cast<QLabel*>(detail.GetDlgItem(IDC_PROGRESS_DETAIL)))
        label->setText(QCoreApplication::translate("CVelomarDlg", "%1 帧/秒，剩余 %2")
                           .arg(96)
                           .arg(QStringLiteral("00:03:12")));
    detail.CenterWindow(&dlg);
    detail.show();
    const bool detailSaved = Save(detail, dir + QStringLiteral("/ladder-progress.png"));
    return mainSaved && progressSaved && optionsSaved && sharingSaved && detailSaved;
}
