#include "velomardlg.h"

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProgressBar>

#include "local_address.h"
#include "segmenter.h"
#include "velomar.h"

namespace {

// Extensions the start action can take, compared without regard to case.
const char* const kAcceptedExtensions[] = {"mp4", "ts", "avi", "mkv", "wmv", "flv"};

// Called on the job's thread: hand the value to the bar on the UI thread.
void ReportProgress(double fraction, void* user)
{
    auto* bar = static_cast<QProgressBar*>(user);
    const int value = int(fraction * 1000 + 0.5);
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
    m_hAppIcon = theApp.LoadIcon(IDR_MAINFRAME);

    MapClicked(IDC_CHOOSE_INPUT, &CVelomarDlg::OnChooseInput);
    MapClicked(IDC_CHOOSE_OUTPUT, &CVelomarDlg::OnChooseOutput);
    MapClicked(IDC_START, &CVelomarDlg::OnStartSlicing);
    MapChanged(IDC_SERVER_ADDRESS, &CVelomarDlg::OnServerAddressChanged);
    MapChanged(IDC_SERVER_PORT, &CVelomarDlg::OnServerPortChanged);
    MapChanged(IDC_MAX_SEGMENTS, &CVelomarDlg::OnMaxSegmentsChanged);
    MapChanged(IDC_SEGMENT_DURATION, &CVelomarDlg::OnSegmentDurationChanged);
    MapChanged(IDC_INDEX_NAME, &CVelomarDlg::OnIndexNameChanged);
}

CVelomarDlg::~CVelomarDlg() = default;

void CVelomarDlg::DoDataExchange(fw::DataExchange& dx)
{
    fw::Dialog::DoDataExchange(dx);
    fw::ExchangeText(dx, IDC_INPUT_PATH, m_strInputPath);
    fw::ExchangeText(dx, IDC_OUTPUT_PATH, m_strOutputPath);
    fw::ExchangeText(dx, IDC_SERVER_ADDRESS, m_strServerAddress);
    fw::ExchangeUInt(dx, IDC_SERVER_PORT, m_nServerPort);
    fw::ValidateRange(dx, m_nServerPort, 0, 65535);
    fw::ExchangeUInt(dx, IDC_MAX_SEGMENTS, m_nMaxSegments);
    fw::ValidateRange(dx, m_nMaxSegments, 1, 500);
    fw::ExchangeUInt(dx, IDC_SEGMENT_DURATION, m_nSegmentDuration);
    fw::ValidateRange(dx, m_nSegmentDuration, 5, 14400);
    fw::ExchangeText(dx, IDC_INDEX_NAME, m_strIndexName);
}

void CVelomarDlg::SetDefaultSettings()
{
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
            pSysMenu->addAction(strAboutMenu)->setData(IDM_ABOUTBOX);
        }
    }

    SetIcon(m_hAppIcon);
    return true;
}

void CVelomarDlg::OnSysCommand(unsigned nID)
{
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
    const char filter[] = "其他文件(*.*)|*.*|MP4(*.mp4)|*.mp4|TS(*.ts)|*.ts|AVI(*.avi)|*.avi|MKV(*.mkv)|*.mkv|WMV(*.wmv)|*.wmv||";
    fw::FileDialog fDlg(true, QString(), QString(), 0, filter, this);
    if (fDlg.DoModal() != fw::IDOK)
        return;

    m_strInputPath = fDlg.GetPathName();
    const QString ext = fDlg.GetFileExt();
    bool accepted = false;
    for (const char* known : kAcceptedExtensions) {
        if (ext.compare(QLatin1String(known), Qt::CaseInsensitive) == 0) {
            accepted = true;
            break;
        }
    }
    if (!accepted) {
        if (MessageBox(QStringLiteral("请选择正确的视频格式"), QStringLiteral("Tips")) == fw::IDOK)
            EndDialog(102);
    }
    UpdateData(false);
}

void CVelomarDlg::OnChooseOutput()
{
    const char filter[] = "文件夹(*.*)||";
    fw::FileDialog fDlg(false, QString(), QStringLiteral("out"), 0, filter, this);
    if (fDlg.DoModal() != fw::IDOK)
        return;

    m_strOutputPath = fDlg.GetPathName();
    m_strOutputName = fDlg.GetFileName();
    UpdateData(false);
}

void CVelomarDlg::OnStartSlicing()
{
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
        dlg.EndDialog(0);
        return;
    }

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
    fw::RunInBackground([&] { result = run_segmenter(input.constData(), output.constData(), name.constData()); });
    set_segmenter_progress(nullptr, nullptr);

    dlg.EndDialog(0);

    int answer;
    if (result == SEGMENTER_UNSUPPORTED_INPUT)
        answer = MessageBox(QStringLiteral(" 不支持的格式"), QStringLiteral("Error"), fw::Icon::Warning);
    else if (result == SEGMENTER_OUTPUT_FAILED)
        answer = MessageBox(QStringLiteral("切片失败：无法写入输出文件"), QStringLiteral("Error"), fw::Icon::Warning);
    else if (result == SEGMENTER_INPUT_FAILED)
        answer = MessageBox(QStringLiteral("切片失败：读取输入文件出错"), QStringLiteral("Error"), fw::Icon::Warning);
    else
        answer = MessageBox(QStringLiteral("  切片完成"), QStringLiteral("OK"), fw::Icon::Information);
    if (answer == fw::IDOK)
        EndDialog(102);
}
