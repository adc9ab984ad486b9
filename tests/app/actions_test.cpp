// The main dialog's buttons: the two choosers and a whole job from the start button.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

#include "fake_prompter.h"
#include "local_address.h"
#include "velomar.h"
#include "velomardlg.h"

namespace {

// VELOMAR_MEDIA_DIR is a string literal from the build, joined to "/" by literal concatenation.
QString Media(const char* name)
{
    return QStringLiteral(VELOMAR_MEDIA_DIR "/") + QString::fromUtf8(name);
}

// Watches for the progress window while a job runs. At its first progress step,
// with the job still running, whileRunning is called with the window.
class ProgressWatch : public QObject {
public:
    // The filter is installed on the whole application, so it sees the Show event of every widget.
    // The watch must therefore live until the job's window has been shown.
    explicit ProgressWatch(std::function<void(QWidget*)> whileRunning = {}) : m_whileRunning(std::move(whileRunning))
    {
        qApp->installEventFilter(this);
    }
    ~ProgressWatch() override { qApp->removeEventFilter(this); }

    bool shown = false;
    bool closeButton = true;
    // The highest percentage the progress bar has reached; -1 until its first step.
    int highest = -1;

    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* w = qobject_cast<QWidget*>(object);
        // The progress window is recognised only by its exact title. Its close-button hint is
        // recorded when it is shown.
        if (event->type() == QEvent::Show && w && w->isWindow() && w->windowTitle() == QStringLiteral("切片中")) {
            shown = true;
            closeButton = w->windowFlags().testFlag(Qt::WindowCloseButtonHint);
            if (auto* bar = w->findChild<QProgressBar*>())
                connect(bar, &QProgressBar::valueChanged, this, [this, bar, w](int value) {
                    // Integer percentage: a value of 50 on a maximum of 200 records 25.
                    highest = qMax(highest, value * 100 / bar->maximum());
                    // std::exchange empties m_whileRunning before calling it. The callback waits
                    // and spins the event loop, which can emit valueChanged again, and this keeps
                    // it from running twice.
                    if (m_whileRunning)
                        std::exchange(m_whileRunning, {})(w);
                });
        }
        // Returning false lets every event reach its widget as usual.
        return false;
    }

private:
    std::function<void(QWidget*)> m_whileRunning;
};

// The (description, pattern) pairs the input chooser must offer, in order. The first is the
// catch-all, which is why a name like clip.flv can be chosen at all.
const QList<QPair<QString, QString>> kInputFilters{
    {QStringLiteral("其他文件(*.*)"), "*.*"}, {"MP4(*.mp4)", "*.mp4"}, {"TS(*.ts)", "*.ts"},
    {"AVI(*.avi)", "*.avi"},                  {"MKV(*.mkv)", "*.mkv"}, {"WMV(*.wmv)", "*.wmv"},
};

// Turns fw::FileFilter values into plain pairs so QCOMPARE can compare them with kInputFilters.
QList<QPair<QString, QString>> Pairs(const QList<fw::FileFilter>& filters)
{
    QList<QPair<QString, QString>> pairs;
    for (const fw::FileFilter& f : filters)
        pairs.append({f.description, f.pattern});
    return pairs;
}

} // namespace

class ActionsTest : public QObject {
    Q_OBJECT

private:
    // Given to fw::SetPrompter in init. Tests queue its answers and read back the chooser requests
    // and message boxes it recorded.
    FakePrompter m_prompter;
    std::unique_ptr<CVelomarDlg> m_dlg;
    std::unique_ptr<QTemporaryDir> m_tmp;

    // Both helpers find a control by its dialog id through GetDlgItem. click expects that control
    // to be a push button.
    QLineEdit* edit(int id) const { return qobject_cast<QLineEdit*>(m_dlg->GetDlgItem(id)); }
    void click(int id) { qobject_cast<QPushButton*>(m_dlg->GetDlgItem(id))->click(); }

private slots:
    void initTestCase() { fw::InitFramework(); }

    void init()
    {
        // A fresh prompter for each test, so requests and messages start empty.
        m_prompter = FakePrompter();
        fw::SetPrompter(&m_prompter);
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        m_dlg = std::make_unique<CVelomarDlg>();
        m_dlg->SetDefaultSettings();
        QVERIFY(m_dlg->Create(CVelomarDlg::IDD));
        m_dlg->show();
        // Clicks only go through once the dialog is shown and exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    }

    void cleanup()
    {
        // The dialog is destroyed first, while the prompter it uses is still set; the temporary
        // directory goes after it.
        m_dlg.reset();
        m_tmp.reset();
        fw::SetPrompter(nullptr);
    }

    // The rows show that only the file name's last dot counts and that case is ignored. Extensions
    // no filter offers (flv) are still accepted, while mov and m4v are refused; a dot in a folder
    // name is no extension.
    void chooseInput_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("mp4") << "/media/clip.mp4" << true;
        QTest::newRow("capitals") << "/media/CLIP.MP4" << true;
        QTest::newRow("mixed case") << "/media/clip.Ts" << true;
        QTest::newRow("flv, offered by no filter") << "/media/clip.flv" << true;
        QTest::newRow("last dot counts") << "/media/clip.mov.mkv" << true;
        QTest::newRow("mov") << "/media/clip.mov" << false;
        QTest::newRow("m4v") << "/media/clip.m4v" << false;
        QTest::newRow("no dot") << "/media/clip" << false;
        QTest::newRow("dot only in the folder") << "/media/v.mp4/clip" << false;
    }

    // An accepted file is shown; any other gives the Tips box and ends the program.
    void chooseInput()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        // One queued answer: the path the open chooser returns.
        m_prompter.answers = QStringList{path};

        click(IDC_CHOOSE_INPUT);

        QCOMPARE(m_prompter.requests.size(), 1);
        QVERIFY(m_prompter.requests[0].open);
        QCOMPARE(Pairs(m_prompter.requests[0].filters), kInputFilters);
        QCOMPARE(m_dlg->m_strInputPath, path);
        QCOMPARE(edit(IDC_INPUT_PATH)->text(), path);
        if (accepted) {
            QVERIFY(m_prompter.messages.isEmpty());
            QVERIFY(m_dlg->isVisible());
        } else {
            QCOMPARE(m_prompter.messages.size(), 1);
            QCOMPARE(m_prompter.messages[0].text, QStringLiteral("请选择正确的视频格式"));
            QCOMPARE(m_prompter.messages[0].caption, QStringLiteral("Tips"));
            QCOMPARE(m_prompter.messages[0].icon, fw::Icon::None);
            QVERIFY(!m_dlg->isVisible());
            QCOMPARE(m_dlg->result(), 102);
        }
    }

    void chooseOutput()
    {
        const QString chosen = m_tmp->path() + QStringLiteral("/site/out");
        m_prompter.answers = QStringList{chosen};

        click(IDC_CHOOSE_OUTPUT);

        QCOMPARE(m_prompter.requests.size(), 1);
        const fw::FileRequest& request = m_prompter.requests[0];
        QVERIFY(!request.open);
        // The save chooser proposes "out" whatever is chosen later. The output name kept by the
        // dialog is the chosen path's last component.
        QCOMPARE(request.fileName, QStringLiteral("out"));
        QCOMPARE(Pairs(request.filters), (QList<QPair<QString, QString>>{{QStringLiteral("文件夹(*.*)"), ""}}));
        QCOMPARE(m_dlg->m_strOutputPath, chosen);
        QCOMPARE(m_dlg->m_strOutputName, QStringLiteral("out"));
        QCOMPARE(edit(IDC_OUTPUT_PATH)->text(), chosen);
        // Choosing names the directory; only the start creates it.
        QVERIFY(!QFileInfo::exists(chosen));
    }

    void cancelledChoosersChangeNothing()
    {
        // Empty answers stand for cancelled choosers.
        m_prompter.answers = QStringList{QString(), QString()};
        click(IDC_CHOOSE_INPUT);
        click(IDC_CHOOSE_OUTPUT);
        QCOMPARE(m_prompter.requests.size(), 2);
        QVERIFY(m_prompter.messages.isEmpty());
        QVERIFY(m_dlg->m_strInputPath.isEmpty() && m_dlg->m_strOutputPath.isEmpty());
        QVERIFY(m_dlg->m_strOutputName.isEmpty());
        QVERIFY(edit(IDC_INPUT_PATH)->text().isEmpty() && edit(IDC_OUTPUT_PATH)->text().isEmpty());
        QVERIFY(m_dlg->isVisible());
    }

    void qtChoosers_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QString>("proposed");
        QStringList input;
        // The filter texts expected from Qt's chooser come from kInputFilters, so both chooser
        // tests check the same list.
        for (const auto& f : kInputFilters)
            input << f.first;
        QTest::newRow("open") << IDC_CHOOSE_INPUT << false << input << QString();
        QTest::newRow("save") << IDC_CHOOSE_OUTPUT << true << QStringList{QStringLiteral("文件夹(*.*)")} << "out";
    }

    // Without a test prompter the buttons open Qt's own chooser, set up as asked.
    void qtChoosers()
    {
        QFETCH(int, button);
        QFETCH(bool, save);
        QFETCH(QStringList, filters);
        QFETCH(QString, proposed);
        fw::SetPrompter(nullptr);
        QStringList shownFilters;
        QString selectedFilter, proposedName;
        int mode = -1;
        // click blocks in the chooser's modal loop, so this zero-delay timer runs inside it. It
        // reads the filter combo box by object name and then rejects, which lets click return. If
        // no chooser or combo is found, mode stays -1 and the comparison fails.
        QTimer::singleShot(0, this, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser)
                return;
            auto* types = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            if (!types)
                return;
            for (int i = 0; i < types->count(); ++i)
                shownFilters << types->itemText(i);
            selectedFilter = types->currentText();
            mode = chooser->acceptMode();
            if (save)
                proposedName = QFileInfo(chooser->selectedFiles().value(0)).fileName();
            chooser->reject();
        });
        click(button);
        QCOMPARE(shownFilters, filters);
        QCOMPARE(selectedFilter, filters.first());
        QCOMPARE(mode, int(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen));
        QCOMPARE(proposedName, proposed);
        QVERIFY(m_dlg->m_strInputPath.isEmpty() && m_dlg->m_strOutputPath.isEmpty());
    }

    // Qt's open chooser lists a name without a dot under its first entry, 其他文件(*.*);
    // choosing it ends in the Tips box and the end of the program.
    void nameWithoutDotFromQtChooser()
    {
        fw::SetPrompter(nullptr);
        // An empty file named "clip", with no dot anywhere in its name.
        const QString clip = m_tmp->filePath(QStringLiteral("clip"));
        QFile file(clip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        bool listed = false;
        QString tipsText, tipsTitle;
        QTimer::singleShot(0, this, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* model = chooser ? chooser->findChild<QFileSystemModel*>() : nullptr;
            if (!model)
                return;
            chooser->setDirectory(m_tmp->path());
            // The file system model fills in asynchronously, so the test waits until "clip" is
            // listed before accepting it.
            listed = QTest::qWaitFor([&] {
                const QModelIndex root = model->index(m_tmp->path());
                for (int row = 0; row < model->rowCount(root); ++row)
                    if (model->index(row, 0, root).data().toString() == QStringLiteral("clip"))
                        return true;
                return false;
            });
            // Queued before accept. It fires inside the Tips box's modal loop that follows the
            // accept, records the box and presses its first button.
            QTimer::singleShot(0, this, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    tipsText = box->text();
                    tipsTitle = box->windowTitle();
                    box->buttons().value(0)->click();
                }
            });
            if (auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(QStringLiteral("clip"));
            QMetaObject::invokeMethod(chooser, "accept");
        });
        click(IDC_CHOOSE_INPUT);
        QVERIFY(listed);
        QCOMPARE(m_dlg->m_strInputPath, clip);
        QCOMPARE(tipsText, QStringLiteral("请选择正确的视频格式"));
        QCOMPARE(tipsTitle, QStringLiteral("Tips"));
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), 102);
    }

    // The program from its entry point: choose both files, start, read the result,
    // and the program's one dialog ends.
    void wholeJobFromStartButton()
    {
        // fw::RunApplication creates the program's own dialog as theApp.m_pMainWnd, so the
        // fixture's dialog is dropped first.
        m_dlg.reset();
        const QString out = m_tmp->path() + QStringLiteral("/site/out");
        // Answers in the order the two choosers are opened: first the input file, then the output
        // path.
        m_prompter.answers = QStringList{Media("h264_aac.mp4"), out};
        // While the job runs: the main dialog stays active with its focus, and
        // neither window takes the user's clicks, keys or close requests.
        bool checkedWhileRunning = false;
        ProgressWatch watch([&](QWidget* progress) {
            auto* dlg = dynamic_cast<CVelomarDlg*>(theApp.m_pMainWnd);
            QVERIFY(dlg);
            QVERIFY(QTest::qWaitFor([&] { return QApplication::activeWindow() == dlg; }));
            QVERIFY(!progress->isActiveWindow());
            auto* address = qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_SERVER_ADDRESS));
            QCOMPARE(QApplication::focusWidget(), address);
            const QString typed = address->text();
            QTest::keyClick(address, Qt::Key_9);
            QTest::keyClick(address, Qt::Key_Escape);
            QTest::mouseClick(dlg->GetDlgItem(IDC_CHOOSE_INPUT), Qt::LeftButton);
            QCOMPARE(address->text(), typed);
            QCOMPARE(m_prompter.requests.size(), 2); // no third chooser
            QVERIFY(dlg->isVisible());
            QVERIFY(!progress->close());
            QVERIFY(progress->isVisible());
            checkedWhileRunning = true;
        });
        bool started = false;
        // Runs once the program's dialog is the active modal window. It then presses input, output
        // and start in that order, which matches the order of the queued answers.
        QTimer::singleShot(0, this, [&] {
            auto* dlg = dynamic_cast<CVelomarDlg*>(theApp.m_pMainWnd);
            if (!dlg || QApplication::activeModalWidget() != dlg || !QTest::qWaitForWindowActive(dlg))
                return;
            for (int id : {IDC_CHOOSE_INPUT, IDC_CHOOSE_OUTPUT, IDC_START})
                qobject_cast<QPushButton*>(dlg->GetDlgItem(id))->click();
            started = true;
        });

        // RunApplication returns 0 once the dialog has ended and the main window is cleared. Every
        // check after it reads what was recorded during the run.
        QCOMPARE(fw::RunApplication(), 0);
        QCOMPARE(theApp.m_pMainWnd, nullptr);

        QVERIFY(started);
        QVERIFY(watch.shown);
        QVERIFY(checkedWhileRunning);
        // The progress window offered no close button, and its bar reached its maximum.
        QVERIFY(!watch.closeButton);
        QCOMPARE(watch.highest, 100);
        QCOMPARE(m_prompter.messages.size(), 1);
        const ShownMessage& box = m_prompter.messages[0];
        QCOMPARE(box.text, QStringLiteral("  切片完成"));
        QCOMPARE(box.caption, QStringLiteral("OK"));
        QCOMPARE(box.icon, fw::Icon::Information);
        QVERIFY(!box.progressVisible);

        QFile index(out + QStringLiteral("/video_list.m3u8"));
        QVERIFY(index.open(QIODevice::ReadOnly));
        // The playlist names segments by absolute URL: the local IPv4 address, port 80 and the
        // output folder's name "out".
        const QString prefix = QStringLiteral("http://%1:80/out/").arg(QString::fromStdString(local_ipv4_address()));
        QVERIFY(QString::fromUtf8(index.readAll()).contains(prefix + QStringLiteral("video_list.ts-1.ts")));
        QVERIFY(QFileInfo::exists(out + QStringLiteral("/video_list.ts-1.ts")));
    }

    void jobResult_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("cutInHalf"); // a copy of the input's first half
        QTest::addColumn<QString>("output");  // relative to the temporary directory; empty: none
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<fw::Icon>("icon");

        // Both the empty output and an output under a plain file end in the same write failure.
        const QString failed = QStringLiteral("切片失败：无法写入输出文件");
        QTest::newRow("typed paths, no extension test") << Media("h264_aac.mkv") << false << "typed" << "  切片完成"
                                                        << "OK" << fw::Icon::Information;
        QTest::newRow("not a media file") << Media("not_media.bin") << false << "out" << " 不支持的格式" << "Error"
                                          << fw::Icon::Warning;
        QTest::newRow("output under a plain file") << Media("h264_aac.mp4") << false << "file/out" << failed
                                                   << "Error" << fw::Icon::Warning;
        QTest::newRow("no output chosen") << Media("h264_aac.mp4") << false << "" << failed << "Error"
                                          << fw::Icon::Warning;
        QTest::newRow("input cut off") << Media("h264_aac.mkv") << true << "out"
                                       << QStringLiteral("切片失败：读取输入文件出错") << "Error" << fw::Icon::Warning;
    }

    void jobResult()
    {
        QFETCH(QString, input);
        QFETCH(bool, cutInHalf);
        QFETCH(QString, output);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        QFETCH(fw::Icon, icon);

        // Created for every row. Only the "file/out" row uses it, as a path that cannot be a
        // directory.
        QFile plain(m_tmp->path() + QStringLiteral("/file"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // Copies the first half of the input's bytes, so 1000000 bytes give 500000. The copy keeps
        // the suffix, so the same format is tried and reading fails midway.
        if (cutInHalf) {
            QFile whole(input);
            QVERIFY(whole.open(QIODevice::ReadOnly));
            input = m_tmp->path() + QStringLiteral("/cut.") + QFileInfo(input).suffix();
            QFile cut(input);
            QVERIFY(cut.open(QIODevice::WriteOnly));
            cut.write(whole.read(whole.size() / 2));
        }
        // An empty output stays empty instead of becoming the temporary directory plus "/".
        const QString out = output.isEmpty() ? QString() : m_tmp->path() + '/' + output;
        edit(IDC_INPUT_PATH)->setText(input);
        edit(IDC_OUTPUT_PATH)->setText(out);

        click(IDC_START);

        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_prompter.messages[0].text, text);
        QCOMPARE(m_prompter.messages[0].caption, caption);
        QCOMPARE(m_prompter.messages[0].icon, icon);
        QVERIFY(!m_prompter.messages[0].progressVisible);
        // Every row, success or failure, ends the dialog the same way.
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(m_dlg->result(), 102);
        if (caption == QStringLiteral("OK"))
            QVERIFY(QFileInfo::exists(out + QStringLiteral("/video_list.m3u8")));
    }

    // A path typed into the output field, not chosen: its last component is the URL
    // directory, as the chooser's would be (it was empty: "http://ADDR:80//...").
    void typedOutputPathNamesUrlDirectory_data()
    {
        QTest::addColumn<QString>("typed"); // under the temporary directory
        QTest::newRow("plain") << "site/typed";
        QTest::newRow("trailing slash") << "site/typed/";
        // After "." and ".." are resolved this is site/typed, so the name is "typed" as in the
        // other rows.
        QTest::newRow("dot steps") << "site/./other/../typed";
    }

    void typedOutputPathNamesUrlDirectory()
    {
        QFETCH(QString, typed);
        edit(IDC_INPUT_PATH)->setText(Media("aac_only.mp4"));
        edit(IDC_OUTPUT_PATH)->setText(m_tmp->path() + '/' + typed);

        click(IDC_START);

        QCOMPARE(m_prompter.messages.value(0).text, QStringLiteral("  切片完成"));
        QCOMPARE(m_dlg->m_strOutputName, QStringLiteral("typed"));
        QFile index(m_tmp->path() + QStringLiteral("/site/typed/video_list.m3u8"));
        QVERIFY(index.open(QIODevice::ReadOnly));
        // Playlist lines end in CRLF. Only the lines holding URLs are kept, and each must start
        // with the typed folder's prefix.
        const QStringList entries = QString::fromUtf8(index.readAll()).split(QStringLiteral("\r\n")).filter(QStringLiteral("http://"));
        QVERIFY(!entries.isEmpty());
        const QString prefix = QStringLiteral("http://%1:80/typed/video_list.ts-").arg(QString::fromStdString(local_ipv4_address()));
        for (const QString& entry : entries)
            QVERIFY2(entry.startsWith(prefix), qPrintable(entry));
    }

    // A number that fails at the start is reported, and no job runs.
    void invalidNumberAtStart()
    {
        const QString out = m_tmp->path() + QStringLiteral("/out");
        {
            // The blocker keeps the field from reacting while "0" is set, so the value is first
            // checked when start is pressed.
            QSignalBlocker block(edit(IDC_MAX_SEGMENTS));
            edit(IDC_MAX_SEGMENTS)->setText(QStringLiteral("0"));
        }
        edit(IDC_INPUT_PATH)->setText(Media("h264_aac.mp4"));
        edit(IDC_OUTPUT_PATH)->setText(out);

        click(IDC_START);

        QCOMPARE(m_prompter.messages.size(), 1);
        QCOMPARE(m_prompter.messages[0].text, QStringLiteral("请输入一个 1 至 500 之间的整数。"));
        QVERIFY(!ProgressWindowVisible());
        QVERIFY(!QFileInfo::exists(out));
        QVERIFY(m_dlg->isVisible());
        // After the refusal the dialog stays open and focus goes back to the field with the bad
        // number.
        QCOMPARE(m_dlg->focusWidget(), edit(IDC_MAX_SEGMENTS));
    }
};

QTEST_MAIN(ActionsTest)
#include "actions_test.moc"
