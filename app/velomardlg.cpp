/*
 * Implements the About box and the main dialog. The dialog gathers server, segment and path
 * settings, runs one slicing job behind a blocking progress window, and reports the outcome. Field
 * edits flow into members through DoDataExchange. Start runs the classic segmenter in
 * OnStartSlicing, or, when the more-options area asks for anything beyond classic, RunOptionsJob.
 * RunOptionsJob sets the engine's global settings, may first start an HTTP server over the output
 * folder, and resets those settings afterwards. Both jobs run through fw::RunInBackground and pass
 * progress to the UI thread with queued calls.
 */
#include "velomardlg.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <cmath>

extern "C" {
#include <libavutil/log.h>
}

#include "http_server.h"
#include "ladder_job.h"
#include "local_address.h"
#include "segmenter.h"
#include "velomar.h"
#include "web_page.h"

namespace {

// Extensions the start action can take, compared without regard to case.
const char* const kAcceptedExtensions[] = {"mp4", "ts", "avi", "mkv", "wmv", "flv"};

// The URL directory: the output folder's last component, as the save chooser names
// it, also for a path typed into the field ("out", "/srv/www/out/", "./out").
QString UrlDirectoryName(const QString& outputPath)
{
    // QDir with an empty path means the working directory, so without this guard an empty field
    // would name that folder.
    if (outputPath.isEmpty())
        return QString();
    // cleanPath drops a trailing slash and dot segments, so "/srv/www/out/" and "./out" both end
    // in "out".
    return QFileInfo(QDir::cleanPath(QDir(outputPath).absolutePath())).fileName();
}

// "01:02:03"
QString ClockText(int seconds)
{
    // For example, 3723 seconds: 3723/3600 = 1, 3723/60 % 60 = 2 and 3723 % 60 = 3, giving
    // 01:02:03.
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Called on the job's thread: hand the value to the bar on the UI thread.
void ReportProgress(double fraction, void* user)
{
    auto* bar = static_cast<QProgressBar*>(user);
    // The 0..1 fraction becomes 0..1000, rounded. For example, 0.4206 gives 420.6 + 0.5, which
    // truncates to 421.
    const int value = int(fraction * 1000 + 0.5);
    // Queued with the bar as context, so setValue runs on the bar's thread rather than the job's.
    QMetaObject::invokeMethod(bar, [bar, value] { bar->setValue(value); }, Qt::QueuedConnection);
}

} // namespace

// ---------------------------------------------------------------- About box

CAboutDlg::CAboutDlg() : fw::Dialog(IDD)
{
    MapClicked(fw::IDOK, &CAboutDlg::OnClickedOK);
}

void CAboutDlg::DoDataExchange(fw::DataExchange& dx)
{
    fw::Dialog::DoDataExchange(dx);
}

void CAboutDlg::OnClickedOK()
{
    OnOK();
}

// ---------------------------------------------------------------- main dialog

CVelomarDlg::CVelomarDlg(QWidget* pParent)
    : fw::Dialog(IDD, pParent), m_nServerPort(0), m_nMaxSegments(0), m_nSegmentDuration(0)
{
    // Loaded once here. OnInitDialog and the screenshot code set it as the window icon.
    m_hAppIcon = theApp.LoadIcon(IDR_MAINFRAME);

    MapClicked(IDC_CHOOSE_INPUT, &CVelomarDlg::OnChooseInput);
    MapClicked(IDC_CHOOSE_OUTPUT, &CVelomarDlg::OnChooseOutput);
    MapClicked(IDC_START, &CVelomarDlg::OnStartSlicing);
    // Each edit runs UpdateData(true), which pulls every field into its member, so the members
    // follow the text as it is typed.
    MapChanged(IDC_SERVER_ADDRESS, &CVelomarDlg::OnServerAddressChanged);
    MapChanged(IDC_SERVER_PORT, &CVelomarDlg::OnServerPortChanged);
    MapChanged(IDC_MAX_SEGMENTS, &CVelomarDlg::OnMaxSegmentsChanged);
    MapChanged(IDC_SEGMENT_DURATION, &CVelomarDlg::OnSegmentDurationChanged);
    MapChanged(IDC_INDEX_NAME, &CVelomarDlg::OnIndexNameChanged);
    MapClicked(IDC_MORE_OPTIONS, &CVelomarDlg::OnMoreOptions);
}

CVelomarDlg::~CVelomarDlg() = default;

void CVelomarDlg::DoDataExchange(fw::DataExchange& dx)
{
    fw::Dialog::DoDataExchange(dx);
    fw::ExchangeText(dx, IDC_INPUT_PATH, m_strInputPath);
    fw::ExchangeText(dx, IDC_OUTPUT_PATH, m_strOutputPath);
    fw::ExchangeText(dx, IDC_SERVER_ADDRESS, m_strServerAddress);
    fw::ExchangeUInt(dx, IDC_SERVER_PORT, m_nServerPort);
    // Ranges: port 0 to 65535, 1 to 500 segments kept, and 5 to 14400 seconds per segment. A value
    // outside its range makes UpdateData(true) fail, and both job paths check that before
    // starting.
    fw::ValidateRange(dx, m_nServerPort, 0, 65535);
    fw::ExchangeUInt(dx, IDC_MAX_SEGMENTS, m_nMaxSegments);
    fw::ValidateRange(dx, m_nMaxSegments, 1, 500);
    fw::ExchangeUInt(dx, IDC_SEGMENT_DURATION, m_nSegmentDuration);
    fw::ValidateRange(dx, m_nSegmentDuration, 5, 14400);
    fw::ExchangeText(dx, IDC_INDEX_NAME, m_strIndexName);
}

void CVelomarDlg::SetDefaultSettings()
{
    // The address defaults to the local IPv4 address that local_ipv4_address finds.
    m_strServerAddress = GetLocalIPAddress();
    m_strIndexName = QStringLiteral("video_list");
    m_nServerPort = 80;
    m_nMaxSegments = 50;
    m_nSegmentDuration = 10;
}

QString CVelomarDlg::GetLocalIPAddress()
{
    return QString::fromStdString(local_ipv4_address());
}

bool CVelomarDlg::OnInitDialog()
{
    fw::Dialog::OnInitDialog();

    if (QMenu* pSysMenu = GetSystemMenu()) {
        const QString strAboutMenu = fw::LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.isEmpty()) {
            pSysMenu->addSeparator();
            // The action carries IDM_ABOUTBOX as its data, and OnSysCommand compares against it
            // after masking.
            pSysMenu->addAction(strAboutMenu)->setData(IDM_ABOUTBOX);
        }
    }

    SetIcon(m_hAppIcon);

    // Created here rather than in the constructor, so m_pMoreOptions is null until the dialog is
    // initialised. OnStartSlicing, ShowMoreOptions and LayOutMoreOptions test for that.
    m_pMoreOptions = new CMoreOptions(this);
    m_pMoreOptions->hide();
    connect(m_pMoreOptions, &CMoreOptions::StopSharingRequested, this, &CVelomarDlg::OnStopSharing);
    // Resizes the dialog whenever the sharing panel appears or changes.
    connect(m_pMoreOptions, &CMoreOptions::LayoutChanged, this, &CVelomarDlg::LayOutMoreOptions);
    return true;
}

void CVelomarDlg::OnSysCommand(unsigned nID)
{
    // 0xFFF0 clears the low four bits, which belong to the menu; for example, 0x0013 still matches
    // 0x0010.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        fw::Dialog::OnSysCommand(nID);
    }
}

void CVelomarDlg::OnServerAddressChanged()
{
    UpdateData(true);
}

void CVelomarDlg::OnServerPortChanged()
{
    UpdateData(true);
}

void CVelomarDlg::OnMaxSegmentsChanged()
{
    UpdateData(true);
}

void CVelomarDlg::OnSegmentDurationChanged()
{
    UpdateData(true);
}

void CVelomarDlg::OnIndexNameChanged()
{
    UpdateData(true);
}

// ---------------------------------------------------------------- actions

void CVelomarDlg::OnChooseInput()
{
    const QByteArray filter =
        tr("其他文件(*.*)|*.*|MP4(*.mp4)|*.mp4|TS(*.ts)|*.ts|AVI(*.avi)|*.avi|MKV(*.mkv)|*.mkv|WMV(*.wmv)|*.wmv||")
            .toUtf8();
    fw::FileDialog fDlg(true, QString(), QString(), 0, filter.constData(), this);
    if (fDlg.DoModal() != fw::IDOK)
        return;

    m_strInputPath = fDlg.GetPathName();
    const QString ext = fDlg.GetFileExt();
    bool accepted = false;
    for (const char* known : kAcceptedExtensions) {
        // Case-insensitive, so "MP4" and "mp4" both pass.
        if (ext.compare(QLatin1String(known), Qt::CaseInsensitive) == 0) {
            accepted = true;
            break;
        }
    }
    if (!accepted) {
        if (MessageBox(tr("请选择正确的视频格式"), QStringLiteral("Tips")) == fw::IDOK)
            EndDialog(102);
    }
    // Pushes the chosen path into its field.
    UpdateData(false);
}

void CVelomarDlg::OnChooseOutput()
{
    const QByteArray filter = tr("文件夹(*.*)||").toUtf8();
    fw::FileDialog fDlg(false, QString(), QStringLiteral("out"), 0, filter.constData(), this);
    if (fDlg.DoModal() != fw::IDOK)
        return;

    m_strOutputPath = fDlg.GetPathName();
    // The name the chooser returns is used as the URL directory. A path typed by hand gets the
    // same treatment later through UrlDirectoryName.
    m_strOutputName = fDlg.GetFileName();
    UpdateData(false);
}

void CVelomarDlg::OnStartSlicing()
{
    if (m_pMoreOptions) {
        const MoreOptions options = m_pMoreOptions->Options();
        // Anything other than classic output without sharing goes through the options job.
        if (!options.classic()) {
            RunOptionsJob(options);
            return;
        }
    }

    fw::Dialog dlg;
    dlg.Create(IDD_PROGRESS, this);
    // The job runs on another thread; this window keeps both dialogs from taking
    // input until it is done, and it cannot be closed before then. The main dialog
    // stays active and keeps its focus.
    dlg.SetClosable(false);
    dlg.SetBlocksInput(true);
    dlg.CenterWindow(this);
    dlg.ShowWindowNoActivate();

    // A number that fails its test has been reported; the engine must not get it.
    if (!UpdateData(true)) {
        // The progress window is already showing, so this path must end it too.
        dlg.EndDialog(0);
        return;
    }

    // A path typed into the field names the URL directory as the chooser would.
    m_strOutputName = UrlDirectoryName(m_strOutputPath);

    // The engine's settings are global, so they are set right before each run.
    configure_segmenter(m_strServerAddress.toUtf8().constData(), int(m_nServerPort), m_nMaxSegments,
                        m_nSegmentDuration, m_strIndexName.toUtf8().constData());

    // Failure is left to the engine, which reports the output it cannot write.
    if (!m_strOutputPath.isEmpty())
        QDir().mkpath(m_strOutputPath);

    const QByteArray input = QFile::encodeName(m_strInputPath);
    const QByteArray output = QFile::encodeName(m_strOutputPath);
    const QByteArray name = m_strOutputName.toUtf8();
    if (auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(IDC_PROGRESS_BAR)))
        set_segmenter_progress(ReportProgress, bar);
    int result = SEGMENTER_DONE;
    // result is captured by reference and read once RunInBackground returns.
    fw::RunInBackground([&] { result = run_segmenter(input.constData(), output.constData(), name.constData()); });
    set_segmenter_progress(nullptr, nullptr);

    dlg.EndDialog(0);

    int answer;
    // Each failure status has its own message; any other value counts as success.
    if (result == SEGMENTER_UNSUPPORTED_INPUT)
        answer = MessageBox(tr(" 不支持的格式"), QStringLiteral("Error"), fw::Icon::Warning);
    else if (result == SEGMENTER_OUTPUT_FAILED)
        answer = MessageBox(tr("切片失败：无法写入输出文件"), QStringLiteral("Error"), fw::Icon::Warning);
    else if (result == SEGMENTER_INPUT_FAILED)
        answer = MessageBox(tr("切片失败：读取输入文件出错"), QStringLiteral("Error"), fw::Icon::Warning);
    else
        answer = MessageBox(tr("  切片完成"), QStringLiteral("OK"), fw::Icon::Information);
    // Confirming the message closes the main dialog with code 102, which ends the program.
    if (answer == fw::IDOK)
        EndDialog(102);
}

// ---------------------------------------------------------------- more options

void CVelomarDlg::ShowMoreOptions(bool show)
{
    if (!m_pMoreOptions)
        return;
    m_pMoreOptions->setVisible(show);
    if (auto* button = qobject_cast<QPushButton*>(GetDlgItem(IDC_MORE_OPTIONS)))
        button->setText(show ? tr("更多选项(&M) <<") : tr("更多选项(&M) >>"));
    LayOutMoreOptions();
}

void CVelomarDlg::OnMoreOptions()
{
    // Toggles the area; does nothing while the area does not exist yet.
    ShowMoreOptions(m_pMoreOptions && !m_pMoreOptions->isVisible());
}

// Closed, the dialog has its classic size; open, the area stands at its right, as
// wide as the classic controls, and the dialog grows to hold it.
void CVelomarDlg::LayOutMoreOptions()
{
    const fw::DialogTemplate* t = fw::FindDialogTemplate(IDD);
    if (!t || !m_pMoreOptions)
        return;
    // Converts dialog units to pixels through the dialog's font, here the classic 222 × 200 box.
    const QRect classic = fw::MapDialogRect(font(), QRect(0, 0, t->cx, t->cy));
    if (!m_pMoreOptions->isVisible()) {
        setFixedSize(classic.size());
        return;
    }
    // The area starts at the classic width with a 7-unit top offset and is 208 units wide, like
    // the classic group boxes. Its height leaves 7 units above and below.
    const QRect area = fw::MapDialogRect(font(), QRect(t->cx, 7, 208, t->cy - 14));
    // The word-wrapped hints make the needed height depend on the width, so heightForWidth is
    // asked first when the layout supports it.
    const int needed = m_pMoreOptions->hasHeightForWidth() ? m_pMoreOptions->heightForWidth(area.width())
                                                           : m_pMoreOptions->sizeHint().height();
    const int height = qMax(area.height(), needed);
    m_pMoreOptions->setGeometry(area.x(), area.y(), area.width(), height);
    const int margin = fw::MapDialogRect(font(), QRect(0, 0, 7, 7)).width();
    // The width adds a 7-unit right margin. The height repeats the top offset as a bottom margin
    // and never drops below the classic height.
    setFixedSize(area.right() + 1 + margin, qMax(classic.height(), area.y() + height + area.y()));
}

bool CVelomarDlg::StartSharing(const MoreOptions& options, QString& error)
{
    std::string host = m_strServerAddress.toStdString();
    // An empty address field falls back to loopback.
    if (host.empty())
        host = "127.0.0.1";
    velomar::serve::Options serve;
    // Serves the absolute, cleaned output folder.
    serve.root = QDir::cleanPath(QDir(m_strOutputPath).absolutePath()).toStdString();
    serve.listen_address = velomar::serve::default_listen_address(host);
    serve.port = static_cast<uint16_t>(m_nServerPort);
    std::string why;
    auto server = std::make_unique<velomar::serve::HttpServer>(serve);
    // A failed start on a fixed port is retried on port 0 so the system picks a free port; if the
    // retry also fails, the first attempt's message is reported. Otherwise, any message from start
    // is treated as failure.
    if (!server->start(&why) && serve.port != 0) {
        // Port 80 wants root: any free port does, and the playlist names it.
        serve.port = 0;
        server = std::make_unique<velomar::serve::HttpServer>(serve);
        std::string again;
        if (!server->start(&again)) {
            error = QString::fromStdString(why);
            return false;
        }
    } else if (!why.empty()) {
        error = QString::fromStdString(why);
        return false;
    }
    // The actual port, which differs after a retry, goes back into the member and the field so the
    // page address names it.
    m_nServerPort = server->port();
    UpdateData(false);

    // The player page with the playlist to open, as the server's own list links it.
    const std::string playlist = options.web ? multivariant_name : m_strIndexName.toStdString() + ".m3u8";
    const std::string path = server->folder_path() + velomar::serve::url_encode(playlist);
    // The playlist path is encoded again as a whole, so it travels as the single src value of
    // player.html.
    const std::string page = "http://" + url_host(host) + ":" + std::to_string(server->port()) +
                             "/player.html?src=" + velomar::serve::url_encode(path);
    // Only a server that started is kept, and holding it marks the folder as shared.
    m_pServer = std::move(server);
    m_pMoreOptions->ShowSharing(QString::fromStdString(page));
    return true;
}

void CVelomarDlg::OnStopSharing()
{
    if (m_pServer) {
        // Stopped before release. The panel stays visible but loses its QR code and buttons.
        m_pServer->stop();
        m_pServer.reset();
    }
    m_pMoreOptions->ShowSharingStopped();
}

// A job with the modes of the area, through the engine's entry points that the command
// line uses. It runs on a worker thread; the progress window keeps the dialogs from
// taking input, but for its stop button and the sharing buttons.
void CVelomarDlg::RunOptionsJob(const MoreOptions& options)
{
    fw::Dialog dlg;
    dlg.Create(IDD_PROGRESS_DETAIL, this);
    dlg.SetClosable(false);
    dlg.SetBlocksInput(true);
    auto* stop = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_STOP));
    // The stop button and the sharing controls are the only widgets the blocking window lets
    // through.
    dlg.AllowInput(stop);
    for (QWidget* w : m_pMoreOptions->SharingControls())
        dlg.AllowInput(w);
    auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(IDC_PROGRESS_BAR));
    auto* detail = qobject_cast<QLabel*>(dlg.GetDlgItem(IDC_PROGRESS_DETAIL));
    bool stopped = false;
    // Runs on the UI thread. Disabling the button makes the request happen once, and stopped picks
    // the wording of the final message.
    connect(stop, &QPushButton::clicked, &dlg, [&stopped, stop] {
        stopped = true;
        stop->setEnabled(false);
        request_segmenter_stop();
    });
    dlg.CenterWindow(this);
    dlg.ShowWindowNoActivate();

    // Fields are read and checked only after the window is up, as in the classic job, so a failure
    // here has to end the window.
    if (!UpdateData(true)) {
        dlg.EndDialog(0);
        return;
    }
    m_strOutputName = UrlDirectoryName(m_strOutputPath);
    if (!m_strOutputPath.isEmpty())
        QDir().mkpath(m_strOutputPath);

    if (options.share && !m_pServer) {
        QString error;
        // Sharing starts before the job, so the folder is served while cutting; if the server
        // cannot start, the job is abandoned with its message.
        if (!StartSharing(options, error)) {
            dlg.EndDialog(0);
            MessageBox(tr("无法共享：%1").arg(error), QStringLiteral("Error"), fw::Icon::Warning);
            return;
        }
    }
    // Locks the choices for the run; they are released after it, before the result message.
    m_pMoreOptions->SetJobRunning(true);

    const QByteArray address = m_strServerAddress.toUtf8();
    const QByteArray index = m_strIndexName.toUtf8();
    // Web and phones: every segment kept, as a page or a download expects.
    configure_segmenter(address.constData(), int(m_nServerPort), options.web ? 0 : m_nMaxSegments,
                        m_nSegmentDuration, index.constData());
    // Standard mode and fMP4 follow the area, while single-file and realtime are forced off.
    set_segmenter_standard(options.web);
    set_segmenter_fmp4(options.fmp4);
    set_segmenter_single_file(false);
    set_segmenter_realtime(false);
    // Players of a served or standards-mode playlist may still fetch a segment that has
    // just left the window.
    set_segmenter_deferred_removal(options.share || options.web);
    // An empty base URL for web output, which gives relative URLs; null for classic output.
    set_segmenter_base_url(options.web ? "" : nullptr);
    TrackSettings tracks;
    tracks.encrypt = options.encrypt;
    tracks.all_audio = options.allTracks;
    set_segmenter_tracks(tracks);

    const std::string input = QFile::encodeName(m_strInputPath).toStdString();
    const std::string output = QFile::encodeName(m_strOutputPath).toStdString();
    const std::string name = m_strOutputName.toStdString();
    // QPointers let queued updates skip widgets that are gone by the time the updates run.
    QPointer<QProgressBar> barOnUi = bar;
    QPointer<QLabel> detailOnUi = detail;
    // The ladder reports through its own callback below, so this callback is set only for plain
    // jobs. The lambda captures nothing, so it converts to the plain function pointer the engine
    // takes.
    if (bar && !options.ladder)
        set_segmenter_progress(
            [](double fraction, void* user) {
                auto* target = static_cast<QProgressBar*>(user);
                const int value = int(fraction * 1000 + 0.5);
                QMetaObject::invokeMethod(target, [target, value] { target->setValue(value); }, Qt::QueuedConnection);
            },
            bar);

    int result = SEGMENTER_DONE;
    std::string failure;
    if (options.ladder) {
        LadderJobOptions job;
        job.ladder.request.automatic = true;
        job.segment_duration = m_nSegmentDuration;
        // 0 keeps every segment, as for web output.
        job.max_segments = 0;
        job.index_name = m_strIndexName.toStdString();
        job.fmp4 = options.fmp4;
        job.deferred_removal = true;
        job.url_prefix = "";
        const auto started = std::chrono::steady_clock::now();
        // Called on the job's threads: how far, frames per second and the time left at
        // that speed, handed to the window on this thread.
        LadderProgressFn progress = [started, barOnUi, detailOnUi, &dlg](const transcode::Ladder& ladder,
                                                                          bool done) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // Guards the divisions by elapsed below.
            if (elapsed <= 0)
                return;
            const double total = ladder.duration();
            // Once done, the bar shows the full duration even if the last position reported fell
            // short of it.
            const double at = done && total > 0 ? total : ladder.position();
            const double fraction = total > 0 ? std::fmin(at / total, 1.0) : 0.0;
            const double fps = double(ladder.frames_decoded()) / elapsed;
            const double speed = at / elapsed;
            // For example, total 600 s and at 120 s after 40 s: speed is 3, and left = 480 / 3 =
            // 160 s, shown as 00:02:40, with the bar at 200. Without a duration or a speed, left
            // is -1 and only the frame rate shows.
            const int left = total > 0 && speed > 0 ? int(std::fmax(total - at, 0.0) / speed + 0.5) : -1;
            QMetaObject::invokeMethod(
                &dlg,
                [barOnUi, detailOnUi, fraction, fps, left] {
                    if (detailOnUi)
                        detailOnUi->setText(left < 0 ? tr("%1 帧/秒").arg(fps, 0, 'f', 0)
                                                     : tr("%1 帧/秒，剩余 %2").arg(fps, 0, 'f', 0).arg(ClockText(left)));
                    if (barOnUi)
                        barOnUi->setValue(int(fraction * 1000 + 0.5));
                },
                Qt::QueuedConnection);
        };
        // The encoders' own summaries are not for the user.
        const int level = av_log_get_level();
        // The level is saved and restored around the run, so later logging is unchanged.
        av_log_set_level(AV_LOG_ERROR);
        fw::RunInBackground([&] {
            const LadderJobResult r =
                run_ladder_job(input, output, job, [] { return segmenter_stop_requested(); }, progress);
            result = r.status;
            failure = r.failure;
        });
        av_log_set_level(level);
    } else {
        fw::RunInBackground([&] {
            result = run_segmenter(input.c_str(), output.c_str(), name.c_str());
            // The failure text is copied on the worker right after the run.
            failure = segmenter_state.failure_text;
        });
    }
    set_segmenter_progress(nullptr, nullptr);
    // Copied before the settings are reset below.
    const std::string multivariant = segmenter_state.multivariant_filename;
    // Back to the classic settings, for a later job in this process.
    set_segmenter_standard(false);
    set_segmenter_fmp4(false);
    set_segmenter_deferred_removal(false);
    set_segmenter_base_url(nullptr);
    set_segmenter_tracks(TrackSettings());
    m_pMoreOptions->SetJobRunning(false);

    dlg.EndDialog(0);

    const QString reason = failure.empty() ? QString() : QStringLiteral("\n\n") + QString::fromStdString(failure);
    if (result == SEGMENTER_UNSUPPORTED_INPUT) {
        MessageBox(tr(" 不支持的格式") + reason, QStringLiteral("Error"), fw::Icon::Warning);
    } else if (result == SEGMENTER_OUTPUT_FAILED) {
        MessageBox(tr("切片失败：无法写入输出文件") + reason, QStringLiteral("Error"), fw::Icon::Warning);
    } else if (result == SEGMENTER_INPUT_FAILED) {
        MessageBox(tr("切片失败：读取输入文件出错") + reason, QStringLiteral("Error"), fw::Icon::Warning);
    } else {
        // The file to give a player: the multivariant playlist of the web output.
        const QString open = options.ladder         ? QString::fromUtf8(multivariant_name)
                             : !multivariant.empty() ? QString::fromStdString(multivariant)
                                                     : m_strIndexName + QStringLiteral(".m3u8");
        const QString playlist = QDir(m_strOutputPath).filePath(open);
        QString text = stopped ? tr("切片已停止，播放列表列出已切好的部分：\n%1").arg(playlist)
                               : tr("切片完成。请用播放器打开：\n%1").arg(playlist);
        // While the folder is shared, the page address is added to the message.
        if (m_pServer)
            text += QStringLiteral("\n\n") + tr("共享网址：\n%1").arg(m_pMoreOptions->SharedPage());
        MessageBox(text, QStringLiteral("OK"), fw::Icon::Information);
    }

    // One job per launch. While the folder is shared, the window stays, with its
    // address, until it is closed.
    if (m_pServer) {
        if (auto* start = GetDlgItem(IDC_START))
            start->setEnabled(false);
        return;
    }
    EndDialog(102);
}
