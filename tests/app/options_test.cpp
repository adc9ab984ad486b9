// The area of more options: closed by default, the choices that apply, and jobs that
// use it, a shared one fetched over 127.0.0.1 while it is served.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

#include "fake_prompter.h"
#include "http_get.h"
#include "velomardlg.h"

namespace {

QString Media(const char* name)
{
    return QStringLiteral(VELOMAR_MEDIA_DIR "/") + QString::fromUtf8(name);
}

// A file that cannot be opened gives an empty string, so comparisons fail instead of crashing.
QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Calls `whileRunning` once, at the first progress step of a job's progress window,
// with the job still running.
class ProgressWatch : public QObject {
public:
    explicit ProgressWatch(std::function<void(QWidget*)> whileRunning) : m_whileRunning(std::move(whileRunning))
    {
        // The filter is installed on the application, so it sees the Show event of every widget,
        // including the progress window the job opens.
        qApp->installEventFilter(this);
    }
    // Removing the filter on destruction keeps each watch confined to the test function that made
    // it.
    ~ProgressWatch() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* w = qobject_cast<QWidget*>(object);
        // The progress window is recognised by its Chinese title, which is the title shown in the
        // framework's default language set in initTestCase.
        if (event->type() == QEvent::Show && w && w->isWindow() && w->windowTitle() == QStringLiteral("切片中")) {
            // The callback hooks onto the progress bar, so it runs at the first progress step,
            // when the job has really started.
            if (auto* bar = w->findChild<QProgressBar*>())
                connect(bar, &QProgressBar::valueChanged, this, [this, w] {
                    // std::exchange empties the member before the call, so later steps, and events
                    // processed inside the callback while it fetches or clicks, never run it
                    // again.
                    if (m_whileRunning)
                        std::exchange(m_whileRunning, {})(w);
                });
        }
        // Events are only watched, never consumed.
        return false;
    }

private:
    std::function<void(QWidget*)> m_whileRunning;
};

} // namespace

class OptionsTest : public QObject {
    Q_OBJECT

public slots:
    // Stands in for the desktop's browser.
    void openUrl(const QUrl& url) { m_opened << url; }

private:
    // Collects messages instead of showing boxes, and records the progress state at each message.
    FakePrompter m_prompter;
    std::unique_ptr<CVelomarDlg> m_dlg;
    std::unique_ptr<QTemporaryDir> m_tmp;
    // URLs the program asked the desktop to open, in order.
    QList<QUrl> m_opened;

    CMoreOptions* area() const { return m_dlg->MoreOptionsArea(); }
    template <class W>
    W* option(const char* name) const
    {
        // Looks a control up by its object name; a wrong name or type gives null.
        return area()->findChild<W*>(QString::fromUtf8(name));
    }
    QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(id)); }
    void click(int id) { qobject_cast<QPushButton*>(m_dlg->GetDlgItem(id))->click(); }

    void setPaths(const QString& input, const QString& output)
    {
        edit(IDC_INPUT_PATH)->setText(input);
        edit(IDC_OUTPUT_PATH)->setText(output);
    }

private slots:
    void initTestCase()
    {
        // Default language, so the expected messages below are the Chinese ones.
        fw::InitFramework();
        // http URLs go to openUrl instead of a browser; the slot is found by name, so it has to
        // stay a slot called openUrl.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    void init()
    {
        m_prompter = FakePrompter();
        fw::SetPrompter(&m_prompter);
        m_opened.clear();
        // A fresh temporary folder for each test, removed in cleanup after the dialog is gone.
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_dlg = std::make_unique<CVelomarDlg>();
        m_dlg->SetDefaultSettings();
        QVERIFY(m_dlg->Create(CVelomarDlg::IDD));
        m_dlg->show();
        // Waits until the window is really shown, so sizes and visibility checks see real values.
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    }

    void cleanup()
    {
        m_dlg.reset();
        m_tmp.reset();
        fw::SetPrompter(nullptr);
    }

    // Closed, the dialog is the classic one in size and controls; the button opens the
    // area beside it and closes it again.
    void closedByDefault()
    {
        const fw::DialogTemplate* t = fw::FindDialogTemplate(IDD_VELOMAR_DIALOG);
        // The classic size is the template's size in dialog units, mapped to pixels with the
        // dialog's font.
        const QSize classic = fw::MapDialogRect(m_dlg->font(), QRect(0, 0, t->cx, t->cy)).size();
        QVERIFY(!area()->isVisible());
        QCOMPARE(m_dlg->size(), classic);
        QVERIFY(area()->Options().classic());

        click(IDC_MORE_OPTIONS);
        QVERIFY(area()->isVisible());
        QVERIFY(m_dlg->width() > classic.width());
        // When open, the area lies wholly inside the widened dialog.
        QVERIFY(m_dlg->rect().contains(area()->geometry()));
        click(IDC_MORE_OPTIONS);
        QVERIFY(!area()->isVisible());
        QCOMPARE(m_dlg->size(), classic);
    }

    // The modes of standards mode wait for the web output; the ladder's job neither
    // encrypts nor keeps several audio tracks.
    void choicesThatApply()
    {
        auto* format = option<QComboBox>("segmentFormat");
        auto* ladder = option<QComboBox>("ladder");
        auto* encrypt = option<QCheckBox>("encrypt");
        auto* tracks = option<QCheckBox>("allTracks");
        // With the classic output chosen by default, only sharing applies; the web options stay
        // disabled.
        QVERIFY(!format->isEnabled() && !ladder->isEnabled() && !encrypt->isEnabled() && !tracks->isEnabled());
        QVERIFY(option<QCheckBox>("share")->isEnabled());

        option<QRadioButton>("webOutput")->setChecked(true);
        QVERIFY(format->isEnabled() && ladder->isEnabled() && encrypt->isEnabled() && tracks->isEnabled());
        encrypt->setChecked(true);
        tracks->setChecked(true);
        // Index 1 of the segment format is fMP4, as the flags read back show.
        format->setCurrentIndex(1);
        MoreOptions o = area()->Options();
        QVERIFY(o.web && o.fmp4 && o.encrypt && o.allTracks && !o.ladder && !o.classic());

        // Choosing a ladder disables encryption and all tracks, and the options then report both
        // as off even though their boxes stay checked.
        ladder->setCurrentIndex(1);
        QVERIFY(!encrypt->isEnabled() && !tracks->isEnabled());
        o = area()->Options();
        QVERIFY(o.ladder && o.fmp4 && !o.encrypt && !o.allTracks);

        option<QRadioButton>("classicOutput")->setChecked(true);
        o = area()->Options();
        // Going back to the classic output clears every web flag.
        QVERIFY(!o.web && !o.ladder && !o.fmp4 && !o.encrypt && o.classic());
    }

    // For the web, encrypted, every track, shared: the page, playlists, key and segments
    // come from the program's server at 127.0.0.1 while it cuts and after, on another
    // port when the one asked for is taken; then sharing stops.
    void sharedWebJob()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        // Output under .../site/shared/, so the files are served under /shared/.
        const QString out = m_tmp->path() + QStringLiteral("/site/shared/");
        setPaths(Media("two_audio_sub.mkv"), out);
        edit(IDC_SERVER_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
        edit(IDC_SERVER_PORT)->setText(QString::number(taken.serverPort()));
        m_dlg->ShowMoreOptions(true);
        option<QRadioButton>("webOutput")->setChecked(true);
        option<QCheckBox>("encrypt")->setChecked(true);
        option<QCheckBox>("allTracks")->setChecked(true);
        option<QCheckBox>("share")->setChecked(true);

        HttpAnswer listWhileCutting;
        bool clickedWhileCutting = false;
        // Runs during the job: fetches "/" while cutting, then tries both buttons.
        ProgressWatch watch([&](QWidget*) {
            // At this point m_nServerPort holds the port actually served.
            listWhileCutting = HttpGet(QStringLiteral("127.0.0.1"), quint16(m_dlg->m_nServerPort), "/");
            // The start button takes no click now; the browser button does.
            QTest::mouseClick(m_dlg->GetDlgItem(IDC_START), Qt::LeftButton);
            QTest::mouseClick(option<QPushButton>("openPage"), Qt::LeftButton);
            clickedWhileCutting = true;
        });
        // The job runs inside this click, so the checks below see it finished.
        click(IDC_START);

        QVERIFY(clickedWhileCutting);
        QCOMPARE(listWhileCutting.status, 200);
        const quint16 port = quint16(m_dlg->m_nServerPort);
        QVERIFY(port != 0 && port != taken.serverPort());
        const QString page = area()->SharedPage();
        // Only %1 is replaced, as the lowest marker; "%2F" stays and is the URL-encoded "/", so
        // src reads /shared/master.m3u8.
        QCOMPARE(page, QStringLiteral("http://127.0.0.1:%1/player.html?src=%2Fshared%2Fmaster.m3u8").arg(port));
        // The click on openPage during the job opened the page exactly once.
        QCOMPARE(m_opened, QList<QUrl>{QUrl(page)});
        QCOMPARE(option<QLineEdit>("shareAddress")->text(), page);
        // A real reader takes the QR code for the page's address.
        const QString picture = m_tmp->filePath(QStringLiteral("qr.png"));
        // The QR code is saved as a picture and decoded by zbarimg; --raw prints only the code's
        // content.
        QVERIFY(option<QLabel>("shareQrCode")->pixmap().save(picture));
        QProcess reader;
        reader.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), picture});
        // The 30-second wait also catches zbarimg missing from the machine.
        QVERIFY2(reader.waitForFinished(30000), "zbarimg (zbar-tools, scripts/deps.sh test) did not run");
        QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), page);

        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_prompter.messages[0].text,
                 QStringLiteral("切片完成。请用播放器打开：\n%1\n\n共享网址：\n%2")
                     .arg(QDir(out).filePath(QStringLiteral("master.m3u8")), page));
        // The end box is shown with the progress window already closed.
        QVERIFY(!m_prompter.messages[0].progressVisible);
        // Still serving: the window stays, and one job per launch.
        QVERIFY(m_dlg->isVisible());
        QVERIFY(!m_dlg->GetDlgItem(IDC_START)->isEnabled());

        const QString host = QStringLiteral("127.0.0.1");
        // The target path starts at "/player.html", with its query kept.
        QCOMPARE(HttpGet(host, port, page.mid(page.indexOf(QStringLiteral("/player.html"))).toUtf8()).status, 200);
        const HttpAnswer master = HttpGet(host, port, "/shared/master.m3u8");
        QCOMPARE(master.status, 200);
        QCOMPARE(QString::fromUtf8(master.body), ReadText(QDir(out).filePath(QStringLiteral("master.m3u8"))));
        // The input has two audio tracks and a subtitle track, and all of them are listed; the
        // master names no absolute URL.
        QCOMPARE(master.body.count("#EXT-X-MEDIA:TYPE=AUDIO"), 2);
        QVERIFY(master.body.contains("#EXT-X-MEDIA:TYPE=SUBTITLES"));
        QVERIFY(!master.body.contains("http://"));
        // The video's playlist, its key and first segment, by the relative names listed.
        const QString video = QString::fromUtf8(master.body)
                                  .split(QLatin1Char('\n'))
                                  .filter(QRegularExpression(QStringLiteral("^video_list.*m3u8\\r?$")))
                                  .value(0)
                                  .trimmed();
        QVERIFY(!video.isEmpty());
        const HttpAnswer media = HttpGet(host, port, "/shared/" + video.toUtf8());
        QCOMPARE(media.status, 200);
        const QString text = QString::fromUtf8(media.body);
        QVERIFY(!text.contains(QStringLiteral("http://")));
        QVERIFY(text.contains(QStringLiteral("#EXT-X-ENDLIST")));
        // The first URI="..." in the playlist is its key, fetched by that relative name; an
        // AES-128 key has 16 bytes.
        const QRegularExpressionMatch key = QRegularExpression(QStringLiteral("URI=\"([^\"]+)\"")).match(text);
        QVERIFY(key.hasMatch());
        const HttpAnswer keyFile = HttpGet(host, port, "/shared/" + key.captured(1).toUtf8());
        QCOMPARE(keyFile.status, 200);
        QCOMPARE(keyFile.body.size(), 16);
        // The first line that is not a tag and names a .ts file is the first segment.
        const QString first =
            text.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^[^#].*\\.ts"))).value(0).trimmed();
        const HttpAnswer segment = HttpGet(host, port, "/shared/" + first.toUtf8());
        QCOMPARE(segment.status, 200);
        QVERIFY(segment.body.size() > 1000);

        QTest::mouseClick(option<QPushButton>("stopSharing"), Qt::LeftButton);
        // Status 0 means no connection: the server is closed, while the window stays open.
        QCOMPARE(HttpGet(host, port, "/").status, 0);
        QVERIFY(!option<QPushButton>("openPage")->isEnabled());
        QVERIFY(m_dlg->isVisible());
    }

    // The classic output shared: when the port asked for is taken, the playlist names
    // the port served, and every URL it lists answers.
    void sharedClassicJob()
    {
        // The classic output lists absolute URLs, so they must carry the port really served.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        const QString out = m_tmp->path() + QStringLiteral("/hls");
        setPaths(Media("aac_only.mp4"), out);
        edit(IDC_SERVER_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
        edit(IDC_SERVER_PORT)->setText(QString::number(taken.serverPort()));
        edit(IDC_SEGMENT_DURATION)->setText(QStringLiteral("5"));
        option<QCheckBox>("share")->setChecked(true);

        click(IDC_START);

        const quint16 port = quint16(m_dlg->m_nServerPort);
        QVERIFY(port != taken.serverPort());
        // The port field is rewritten to the port served.
        QCOMPARE(edit(IDC_SERVER_PORT)->text(), QString::number(port));
        QCOMPARE(area()->SharedPage(),
                 QStringLiteral("http://127.0.0.1:%1/player.html?src=%2Fhls%2Fvideo_list.m3u8").arg(port));
        QVERIFY(m_prompter.messages.value(0).text.startsWith(QStringLiteral("切片完成。请用播放器打开：\n%1\n")
                                                                 .arg(QDir(out).filePath(QStringLiteral("video_list.m3u8")))));
        const HttpAnswer playlist = HttpGet(QStringLiteral("127.0.0.1"), port, "/hls/video_list.m3u8");
        QCOMPARE(playlist.status, 200);
        // The classic playlist uses CRLF line ends; its absolute lines are the two segment URLs.
        const QStringList urls = QString::fromUtf8(playlist.body).split(QStringLiteral("\r\n")).filter(QStringLiteral("http://"));
        QCOMPARE(urls.size(), 2);
        const QString prefix = QStringLiteral("http://127.0.0.1:%1").arg(port);
        for (const QString& url : urls) {
            QVERIFY2(url.startsWith(prefix + QStringLiteral("/hls/video_list.ts-")), qPrintable(url));
            QCOMPARE(HttpGet(QStringLiteral("127.0.0.1"), port, url.mid(prefix.size()).toUtf8()).status, 200);
        }
    }

    // An adaptive ladder: the progress window shows the speed and the time left, and its
    // stop button ends the job with a playable folder.
    void ladderJobShowsSpeedAndStops()
    {
        const QString out = m_tmp->path() + QStringLiteral("/abr");
        setPaths(Media("h264_aac.mov"), out);
        m_dlg->ShowMoreOptions(true);
        option<QRadioButton>("webOutput")->setChecked(true);
        option<QComboBox>("ladder")->setCurrentIndex(1);

        QString detail;
        ProgressWatch watch([&](QWidget* progress) {
            // At the first progress step the speed text is read, then the job is stopped with the
            // progress window's stop button.
            detail = qobject_cast<QLabel*>(static_cast<fw::Dialog*>(progress)->GetDlgItem(IDC_PROGRESS_DETAIL))->text();
            QTest::mouseClick(static_cast<fw::Dialog*>(progress)->GetDlgItem(IDC_STOP), Qt::LeftButton);
        });
        click(IDC_START);

        // The detail is a whole number of frames per second, optionally followed by the time left
        // as hh:mm:ss, for example "25 帧/秒，剩余 00:00:07".
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+ 帧/秒(，剩余 \\d\\d:\\d\\d:\\d\\d)?$")).match(detail).hasMatch(),
                 qPrintable(detail));
        QCOMPARE(m_prompter.messages.size(), 1);
        QVERIFY2(m_prompter.messages[0].text.startsWith(QStringLiteral("切片已停止")),
                 qPrintable(m_prompter.messages[0].text));
        // Stopped early, the folder still has a master playlist with variant streams and relative
        // URLs.
        QVERIFY(m_prompter.messages[0].text.endsWith(QDir(out).filePath(QStringLiteral("master.m3u8"))));
        const QString master = ReadText(QDir(out).filePath(QStringLiteral("master.m3u8")));
        QVERIFY(master.contains(QStringLiteral("#EXT-X-STREAM-INF")));
        QVERIFY(!master.contains(QStringLiteral("http://")));
        // After the stop, the dialog has closed with the result 102.
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), 102);
    }
};

QTEST_MAIN(OptionsTest)
#include "options_test.moc"
